#include "store/downloads_listing.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/logger.hpp"
#include "base/text.hpp"
#include "platform/folder_fd.hpp"

namespace tolvdl::store {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace {

constexpr std::string_view kCacheHit = "本地文件命中缓存：{} 项";
constexpr std::string_view kScanned = "扫描保存目录：{} 项，耗时 {}";
constexpr std::string_view kPartSuffix = ".part";

struct ListCacheRecord {
  fs::path folder;
  std::vector<DownloadItem> items;
  std::chrono::steady_clock::time_point stored_at;
};

// The last uncached listing. The generation counts invalidations, so that a listing that began
// before one cannot store a result that may hold files deleted since.
struct ListCache {
  std::mutex lock;
  std::optional<ListCacheRecord> record;
  std::uint64_t generation = 0;
};

ListCache& list_cache() {
  static ListCache cache;
  return cache;
}

// A folder waiting in the walk: its name in the folder above, whose descriptor stays open only
// as long as some sub-folder of it still waits.
struct PendingFolder {
  std::shared_ptr<const platform::FolderFd> parent;
  std::string name;
  std::string rel_path;  // the bytes of the names below the downloads folder, "/" between
};

// The names of a path, "." inside it and empty trailing names left out.
std::vector<fs::path> folder_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

// The fraction of `value / unit` without trailing zeros, "" when it has none.
std::string fraction_text(std::uint64_t remainder, std::uint64_t unit) {
  std::string digits;
  for (std::uint64_t step = unit / 10; step > 0 && remainder > 0; step /= 10) {
    digits.push_back(static_cast<char>('0' + remainder / step));
    remainder %= step;
  }
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

ordered_json download_item_json(const DownloadItem& item) {
  ordered_json object = ordered_json::object();
  object["id"] = item.id;
  object["name"] = item.name;
  object["bytes"] = item.bytes;
  object["done"] = item.done;
  object["relPath"] = item.rel_path;
  return object;
}

ordered_json downloads_summary_json(const DownloadsSummary& summary) {
  ordered_json object = ordered_json::object();
  object["files"] = summary.files;
  object["bytes"] = summary.bytes;
  return object;
}

std::vector<DownloadItem> scan_save_dir(const fs::path& folder) {
  std::vector<DownloadItem> items;
  std::vector<PendingFolder> stack;
  stack.push_back({});
  while (!stack.empty()) {
    PendingFolder next = std::move(stack.back());
    stack.pop_back();
    auto current = std::make_shared<const platform::FolderFd>(
        next.parent ? platform::open_subfolder(next.parent->get(), next.name)
                    : platform::open_folder(folder));
    next.parent.reset();
    if (!*current) continue;
    for (const std::string& name : platform::entry_names(current->get())) {
      const auto status = platform::entry_status(current->get(), name);
      if (!status || status->kind == platform::EntryKind::Link) continue;
      std::string rel_path = next.rel_path.empty() ? name : next.rel_path + "/" + name;
      if (status->kind == platform::EntryKind::Folder) {
        stack.push_back({current, name, std::move(rel_path)});
        continue;
      }
      if (name.starts_with('.')) continue;
      items.push_back(DownloadItem{
          .id = base::utf8_lossy((folder / rel_path).native()),
          .name = base::utf8_lossy(name),
          .bytes = status->size,
          .done = !name.ends_with(kPartSuffix),
          // "\" is an ordinary character of a name here, not a separator to rewrite.
          .rel_path = base::utf8_lossy(rel_path),
      });
    }
  }
  return items;
}

bool download_item_less(const DownloadItem& a, const DownloadItem& b) {
  if (a.done != b.done) return !a.done;
  return a.name < b.name;  // char_traits<char> compares as unsigned bytes
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return folder_components(a) == folder_components(b);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const std::uint64_t nanos =
      duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kMicro = 1'000;
  if (nanos >= kSecond) {
    return std::to_string(nanos / kSecond) + fraction_text(nanos % kSecond, kSecond) + "s";
  }
  if (nanos >= kMilli) {
    return std::to_string(nanos / kMilli) + fraction_text(nanos % kMilli, kMilli) + "ms";
  }
  if (nanos >= kMicro) {
    return std::to_string(nanos / kMicro) + fraction_text(nanos % kMicro, kMicro) + "µs";
  }
  return std::to_string(nanos) + "ns";
}

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

std::vector<DownloadItem> list_downloads_blocking(const fs::path& folder,
                                                  const fs::path& index_path,
                                                  const MonotonicClock& now) {
  ListCache& cache = list_cache();
  const auto looked_up_at = now();
  std::uint64_t generation = 0;
  {
    std::unique_lock guard(cache.lock);
    if (cache.record && same_folder(cache.record->folder, folder) &&
        std::chrono::duration_cast<std::chrono::seconds>(looked_up_at - cache.record->stored_at) <
            kListCacheLifetime) {
      std::vector<DownloadItem> items = cache.record->items;
      guard.unlock();
      base::log_debug(base::kLogCommands, base::fill(kCacheHit, {std::to_string(items.size())}));
      return items;
    }
    generation = cache.generation;
  }

  const auto walk_started = std::chrono::steady_clock::now();
  std::vector<DownloadItem> items = scan_save_dir(folder);
  const auto walk_took = std::chrono::steady_clock::now() - walk_started;
  base::log_info(base::kLogCommands,
                 base::fill(kScanned, {std::to_string(items.size()), duration_text(walk_took)}));

  for (IndexEntry& entry : read_download_index(index_path)) {
    items.push_back(DownloadItem{.id = std::move(entry.id),
                                 .name = std::move(entry.name),
                                 .bytes = entry.bytes,
                                 .done = true,
                                 .rel_path = std::move(entry.rel_path)});
  }
  std::stable_sort(items.begin(), items.end(), download_item_less);

  const auto stored_at = now();
  {
    std::lock_guard guard(cache.lock);
    if (cache.generation == generation) cache.record = ListCacheRecord{folder, items, stored_at};
  }
  return items;
}

DownloadsSummary downloads_summary_blocking(const fs::path& folder, const fs::path& index_path) {
  DownloadsSummary summary;
  for (const DownloadItem& item : scan_save_dir(folder)) {
    ++summary.files;
    summary.bytes += item.bytes;
  }
  for (const IndexEntry& entry : read_download_index(index_path)) {
    ++summary.files;
    summary.bytes += entry.bytes;
  }
  return summary;
}

void invalidate_list_cache() {
  ListCache& cache = list_cache();
  std::lock_guard guard(cache.lock);
  cache.record.reset();
  ++cache.generation;
}

}  // namespace tolvdl::store
