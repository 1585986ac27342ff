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
constexpr char kIdEscape = '\0';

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

// The listing order as a comparison: below zero when a comes first. Partial files first; then
// by name, byte by byte (char_traits<char> compares as unsigned bytes).
int listing_order(bool a_done, std::string_view a_name, bool b_done, std::string_view b_name) {
  if (a_done != b_done) return a_done ? 1 : -1;
  return a_name.compare(b_name);
}

// The items stably sorted by download_item_less. Short keys are sorted rather than the items,
// whose moves cost several times a comparison; the position breaks ties, as a stable sort would.
std::vector<DownloadItem> sorted_items(std::vector<DownloadItem> items) {
  struct Key {
    std::string_view name;
    std::uint32_t at = 0;
    bool done = true;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t at = 0; at < items.size(); ++at) {
    keys.push_back({items[at].name, static_cast<std::uint32_t>(at), items[at].done});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const int order = listing_order(a.done, a.name, b.done, b.name);
    return order != 0 ? order < 0 : a.at < b.at;
  });
  std::vector<DownloadItem> sorted;
  sorted.reserve(items.size());
  for (const Key& key : keys) sorted.push_back(std::move(items[key.at]));
  return sorted;
}

}  // namespace

std::string path_id(std::string path) {
  std::size_t invalid = base::first_invalid_utf8(path);
  if (invalid == path.size()) return path;
  std::string id;
  id.reserve(path.size() + 8);
  std::size_t at = 0;
  while (invalid < path.size()) {
    id.append(path, at, invalid - at);
    id.push_back(kIdEscape);
    base::append_hex(id, static_cast<unsigned char>(path[invalid]), base::HexCase::Upper);
    at = invalid + 1;
    invalid = base::first_invalid_utf8(path, at);
  }
  id.append(path, at);
  return id;
}

fs::path id_path(std::string_view id) {
  std::string path;
  path.reserve(id.size());
  for (std::size_t at = 0; at < id.size(); ++at) {
    if (id[at] == kIdEscape && at + 2 < id.size()) {
      const int high = base::hex_value(id[at + 1]);
      const int low = base::hex_value(id[at + 2]);
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high << 4 | low));
        at += 2;
        continue;
      }
    }
    path.push_back(id[at]);
  }
  return fs::path(std::move(path));
}

ordered_json download_item_json(DownloadItem item) {
  // Members appended in place: one allocation for them instead of a growing list per record.
  ordered_json object = ordered_json::object();
  auto& members = object.get_ref<ordered_json::object_t&>();
  members.reserve(5);
  members.emplace_back("id", std::move(item.id));
  members.emplace_back("name", std::move(item.name));
  members.emplace_back("bytes", item.bytes);
  members.emplace_back("done", item.done);
  members.emplace_back("relPath", std::move(item.rel_path));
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
  // Each id is this prefix and the names below, joined as `folder / rel_path` would join them,
  // without building a path per file.
  std::string prefix = folder.native();
  if (!prefix.empty() && !prefix.ends_with('/')) prefix.push_back('/');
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
    for (std::string& name : platform::entry_names(current->get())) {
      const auto status = platform::entry_status(current->get(), name);
      if (!status || status->kind == platform::EntryKind::Link) continue;
      std::string rel_path = next.rel_path.empty() ? name : next.rel_path + "/" + name;
      if (status->kind == platform::EntryKind::Folder) {
        stack.push_back({current, std::move(name), std::move(rel_path)});
        continue;
      }
      if (name.starts_with('.')) continue;
      const bool done = !name.ends_with(kPartSuffix);
      items.push_back(DownloadItem{
          .id = path_id(prefix + rel_path),
          .name = base::utf8_lossy(std::move(name)),
          .bytes = status->size,
          .done = done,
          // "\" is an ordinary character of a name here, not a separator to rewrite.
          .rel_path = base::utf8_lossy(std::move(rel_path)),
      });
    }
  }
  return items;
}

bool download_item_less(const DownloadItem& a, const DownloadItem& b) {
  return listing_order(a.done, a.name, b.done, b.name) < 0;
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

  std::vector<IndexEntry> entries = read_download_index(index_path);
  items.reserve(items.size() + entries.size());
  for (IndexEntry& entry : entries) {
    items.push_back(DownloadItem{.id = std::move(entry.id),
                                 .name = std::move(entry.name),
                                 .bytes = entry.bytes,
                                 .done = true,
                                 .rel_path = std::move(entry.rel_path)});
  }
  items = sorted_items(std::move(items));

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
