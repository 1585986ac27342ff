#pragma once
// A large file over several connections: a one-byte probe, up to 16 byte ranges fetched at the
// same time into segment files, then one merge into the partial file.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "download/transfer.hpp"

namespace tolvdl::download {

inline constexpr std::uint64_t kDefaultSegmentMinMiB = 8;
inline constexpr std::uint64_t kDefaultSegments = 4;
inline constexpr std::uint64_t kMaxSegments = 16;

struct SegmentSettings {
  std::uint64_t threshold_bytes = kDefaultSegmentMinMiB << 20;
  std::uint64_t count = kDefaultSegments;
};

// TOLV_SEGMENT_MIN_MB and TOLV_SEGMENTS from the given values (absent: unset).
SegmentSettings segment_settings(std::optional<std::string_view> min_mb,
                                 std::optional<std::string_view> segments);
// The same from the environment, read anew for each file.
SegmentSettings segment_settings_from_environment();

struct SegmentRange {
  std::size_t index = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

std::vector<SegmentRange> plan_segments(std::uint64_t total, std::uint64_t count);

// The segment file of a range: the partial path followed by ".seg" and the index.
std::filesystem::path segment_path(const std::filesystem::path& partial_path, std::size_t index);
// The hidden record of the plan that the segment files beside a partial file belong to.
std::filesystem::path segment_plan_path(const std::filesystem::path& partial_path);

// Joins the segment files, in range order, into the partial file, whose record (given the
// partial file's identity here) is in place first; the failure text when a segment cannot be
// read or copied. The partial file then holds the ranges merged before the failure, and the
// segment files of the others stay.
std::optional<std::string> merge_segments(const FilePlace& place,
                                          const std::vector<SegmentRange>& ranges,
                                          std::uint64_t total, PartialRecord& record);

// Absent when the single stream is to be used instead.
std::optional<TransferOutcome> download_segmented(const FileTransfer& transfer,
                                                  const FilePlace& place);

}  // namespace tolvdl::download
