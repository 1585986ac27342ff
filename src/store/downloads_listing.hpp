#pragma once
// What lies in the downloads folder: the walk, the sorted listing with its short-lived cache,
// and the summary. The page lists often (at start, for the local-files sheet, before each
// deletion), so a listing of the same folder within 30 s answers the cached copy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/downloads_index.hpp"

namespace tolvdl::store {

inline constexpr std::chrono::seconds kListCacheLifetime{30};

struct DownloadItem {
  std::string id;  // the full path below the folder as resolved, or an index entry's id
  std::string name;
  std::uint64_t bytes = 0;
  bool done = true;      // false for a ".part" file
  std::string rel_path;  // below the downloads folder, "/" between the names; JSON "relPath"

  bool operator==(const DownloadItem&) const = default;
};

struct DownloadsSummary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const DownloadsSummary&) const = default;
};

// The id of a walked file: its path as text. Each byte of a path that is not UTF-8 is written as
// U+0000 and two hex digits, which no path can hold: such an id never equals the id of a UTF-8
// path nor that of another path, and it leads back to exactly its file.
std::string path_id(std::string path);
// The path an id names: its text, with those escapes turned back into their bytes. An id with a
// U+0000 that is no such escape keeps it, and no check lets such a path through.
std::filesystem::path id_path(std::string_view id);

// Records go to the page with their keys in field order.
nlohmann::ordered_json download_item_json(DownloadItem item);
nlohmann::ordered_json downloads_summary_json(const DownloadsSummary& summary);

// Every file below the folder, in walk order. Links are neither listed nor entered, names
// beginning with "." are not listed (their folders are walked), and folders or entries that
// cannot be read are skipped. Never fails.
std::vector<DownloadItem> scan_save_dir(const std::filesystem::path& folder);

// Partial files first; then by name, byte by byte.
bool download_item_less(const DownloadItem& a, const DownloadItem& b);

// The same folder by components: repeated or trailing "/" and inner "." do not count.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A duration written with its unit, as "12.5ms" or "1.25s".
std::string duration_text(std::chrono::nanoseconds duration);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// The walk and the index entries, sorted; from the cache when it holds this folder and is
// younger than 30 s. `now` is read once before the look-up and once before the store; the
// walk's own duration for the log comes from the steady clock. A listing that began before an
// invalidate_list_cache never stores its result.
std::vector<DownloadItem> list_downloads_blocking(const std::filesystem::path& folder,
                                                  const std::filesystem::path& index_path,
                                                  const MonotonicClock& now = steady_now);

// Files and bytes of the walk plus the index; no cache, no sort.
DownloadsSummary downloads_summary_blocking(const std::filesystem::path& folder,
                                            const std::filesystem::path& index_path);

// Drops the cached listing; listings already running will not store theirs.
void invalidate_list_cache();

}  // namespace tolvdl::store
