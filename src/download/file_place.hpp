#pragma once
// Where one file of a job is written: its target folder, opened by descriptor below the save
// folder, and the file, its partial file and the records beside it, all reached through that
// descriptor. The save folder is the user's choice and may be reached through a link; below it a
// link is refused, never followed, so no write lands outside the save folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "platform/folder_fd.hpp"

namespace tolvdl::download {

// Shown when a file under a name the engine uses was not made by it.
inline constexpr std::string_view kNotOurs =
    "保存目录中已有同名文件“{}”，它不是本程序留下的下载缓存，为免覆盖已停止，请移走它后重试";

// Shown when a folder or file below the save folder turns out to be a link.
inline constexpr std::string_view kLinkRefused = "保存目录中的“{}”是一个链接，为安全起见拒绝写入";

// Every name made beside a file is its name with one of these added ("." before it for the hidden
// records); the longest decides how long a file name may be within the 255 bytes of a name.
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::size_t kLongestAddedBytes =
    std::string_view(".").size() + kPartialSuffix.size() + std::string_view(".plan").size() +
    base::kTemporarySuffix.size();

// What the record beside a partial file says. The record is written before the partial file's
// first byte, so a partial file without one was not made here and is never touched.
struct PartialRecord {
  // The answer's validators, kept so that a resume continues the same version of the file.
  bool ours = true;    // false: a file of another's under the record's name
  bool known = false;  // false: a record cut short, which proves only that the file is ours
  std::string etag;
  std::string last_modified;
  std::optional<std::uint64_t> whole;  // the partial file held the whole of an answer this long
};

// What names the file that leftover segment files were fetched for.
struct SegmentPlanKey {
  std::string file_id;
  std::uint64_t expected_bytes = 0;
  std::uint64_t total = 0;
  std::size_t count = 0;
  std::string etag;           // empty when the host sent none
  std::string last_modified;  // likewise
};

// The record beside a partial file.
std::filesystem::path partial_record_path(const std::filesystem::path& partial_path);

class FilePlace {
 public:
  // Creates the folders missing between the save folder and the target folder (the save folder
  // itself with its parents). The final and partial paths name files of the target folder.
  static std::expected<FilePlace, std::string> open(const std::filesystem::path& save_folder,
                                                    const std::filesystem::path& target_folder,
                                                    const std::filesystem::path& final_path,
                                                    const std::filesystem::path& partial_path);

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::string& final_name() const { return final_name_; }
  const std::string& partial_name() const { return partial_name_; }
  std::string segment_name(std::size_t index) const;
  std::string plan_name() const;
  std::string record_name() const;

  // The entry's own attributes (a link is not followed); nothing when it is missing.
  std::optional<platform::EntryStatus> status(const std::string& name) const;
  // The size of a plain file; 0 when missing, a link or a folder.
  std::uint64_t file_size(const std::string& name) const;

  // Opens a file of the folder with O_NOFOLLOW and O_CLOEXEC added; the error is the link text
  // for a link, else the operating system's text.
  std::expected<base::unique_fd, std::string> open_file(const std::string& name, int flags) const;
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) const;
  void remove(const std::string& name) const;

  // The partial file's record; absent when there is none, so the partial file is not ours; not
  // `ours` when a file that is no record of ours holds the name.
  std::optional<PartialRecord> partial_record() const;
  // Before anything changes the partial file; `whole` is not written.
  std::expected<void, std::string> write_partial_record(const PartialRecord& record) const;
  // That the partial file holds the whole of an answer; only after its bytes were written out.
  void mark_partial_whole(std::uint64_t partial_size) const;
  // The partial file and its record go: what a later attempt finds there is no longer ours.
  void forget_partial() const;

  // Keeps the segment files only when they were fetched for this key, and records the key; false
  // when the record cannot be written. The error names a segment file that is in the way
  // without a plan of ours: it is not touched.
  std::expected<bool, std::string> adopt_segment_plan(const SegmentPlanKey& key) const;
  // Segment files and their plan belong to one partial file; they go when it is taken over or
  // the file is complete. Only the segment files a plan of ours names: without one, nothing.
  void discard_segments() const;

 private:
  platform::FolderFd folder_;
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string partial_name_;
};

}  // namespace tolvdl::download
