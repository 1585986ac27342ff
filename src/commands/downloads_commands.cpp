/*
 * Carries out the commands on the local downloads: choosing the save folder, then listing, summing
 * up, opening, revealing, deleting and clearing what is in it. Each command resolves the save
 * folder from the profile when it runs instead of keeping it. A path from the page is first
 * checked against that folder, and only the path the check returns is used afterwards. Deleting
 * and clearing deal with two stores, the files on disk and the downloads index, and answer with
 * the files and bytes removed from both.
 */
#include "commands/downloads_commands.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/logger.hpp"
#include "base/text.hpp"
#include "download/file_place.hpp"
#include "platform/file_manager.hpp"
#include "platform/folder_fd.hpp"
#include "store/downloads_files.hpp"
#include "store/downloads_index.hpp"
#include "store/downloads_listing.hpp"
#include "store/save_dir.hpp"

namespace tolvdl::commands {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kListFailed = "读取本地文件失败: {}";
constexpr std::string_view kSummaryFailed = "统计下载目录失败: {}";
constexpr std::string_view kOpenFailed = "打开目录失败: {}";
constexpr std::string_view kRevealFailed = "定位文件失败: {}";
constexpr std::string_view kRefusedDelete = "拒绝删除保存目录之外的文件：{}";
constexpr std::string_view kRemovedFolder = "清理空目录：{}";
constexpr std::string_view kDeleted = "删除本地文件：{} 个，{} 字节";
constexpr std::string_view kCleared = "已清空下载目录：{} 个文件，{} 字节";
constexpr std::string_view kContentPrefix = "content://";
constexpr std::string_view kUnknownFailure = "未知错误";

// Path bytes need not be valid UTF-8, whereas nlohmann::json by default throws on invalid UTF-8
// when it writes a string out.
std::string text_of(const fs::path& path) {
  return base::utf8_lossy(path.native());
}

// The listing and the summary walk the disk; anything thrown on the way (memory) becomes the
// command's own rejection rather than the dispatcher's generic one.
template <typename Body>
CommandResult guarded(std::string_view failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    return reject(base::fill(failure, {error.what()}));
  } catch (...) {
    return reject(base::fill(failure, {kUnknownFailure}));
  }
}

store::ClearGuards clear_guards(const store::Profile& profile) {
  return store::ClearGuards{.home = profile.folders.home, .data_dir = profile.data_dir};
}

CommandResult summary_answer(const store::DownloadsSummary& summary) {
  return store::downloads_summary_json(summary);
}

}  // namespace

// Blocks the calling thread until the picker answers, then saves the folder and answers its path.
// A cancelled picker answers null and leaves the settings alone.
CommandResult choose_save_dir(base::Shell& shell, store::Profile& profile) {
  const fs::path start = store::resolve_save_dir(profile);
  // A promise cannot be copied; holding it through a shared pointer keeps the callback copyable.
  auto chosen = std::make_shared<std::promise<std::optional<fs::path>>>();
  std::future<std::optional<fs::path>> answer = chosen->get_future();
  shell.pick_folder(std::string(kPickSaveDirTitle), start,
                    [chosen](std::optional<fs::path> folder) {
                      try {
                        chosen->set_value(std::move(folder));
                      } catch (const std::future_error&) {
                        // answered twice: the first answer stands
                      }
                    });
  std::optional<fs::path> folder;
  try {
    folder = answer.get();
  } catch (const std::future_error&) {
    // The shell dropped the picker without an answer (shutting down): as if cancelled.
  }
  if (!folder) return nullptr;

  const std::string text = text_of(*folder);
  // The path is answered only after the change has been accepted, so the page does not show a
  // folder that was not saved.
  if (auto saved =
          profile.settings.change([&](store::Settings& settings) { settings.save_dir = text; });
      !saved) {
    return reject(saved.error());
  }
  return text;
}

CommandResult list_downloads(const store::Profile& profile) {
  return guarded(kListFailed, [&]() -> CommandResult {
    auto items = store::list_downloads_blocking(store::resolve_save_dir(profile),
                                                store::downloads_index_path(profile.data_dir));
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    // The number of items is known, so the array is allocated once instead of growing with each
    // push_back.
    answer.get_ref<nlohmann::ordered_json::array_t&>().reserve(items.size());
    for (store::DownloadItem& item : items) {
      answer.push_back(store::download_item_json(std::move(item)));
    }
    return answer;
  });
}

CommandResult downloads_summary(const store::Profile& profile) {
  return guarded(kSummaryFailed, [&]() -> CommandResult {
    return summary_answer(store::downloads_summary_blocking(
        store::resolve_save_dir(profile), store::downloads_index_path(profile.data_dir)));
  });
}

CommandResult open_path(base::Shell& shell, const store::Profile& profile, std::string_view path) {
  // The check comes before any use of the path; what follows works on the approved path, not on
  // the page's text.
  auto approved = store::ensure_in_save_dir(store::resolve_save_dir(profile), store::id_path(path));
  if (!approved) return reject(approved.error());
  auto uri = platform::file_uri(*approved);
  if (!uri) return reject(base::fill(kOpenFailed, {uri.error()}));
  if (auto opened = shell.open_uri(*uri); !opened) {
    return reject(base::fill(kOpenFailed, {opened.error()}));
  }
  return nullptr;
}

CommandResult show_item(base::Shell& shell, const store::Profile& profile, std::string_view path) {
  auto approved = store::ensure_in_save_dir(store::resolve_save_dir(profile), store::id_path(path));
  if (!approved) return reject(approved.error());
  if (auto revealed = shell.reveal_file(*approved); !revealed) {
    return reject(base::fill(kRevealFailed, {revealed.error()}));
  }
  return nullptr;
}

// Works through the ids one at a time: content ids are only counted, other ids are removed from
// disk at once. A refused or failed id is skipped, so the answer may cover fewer files than were
// asked for.
CommandResult delete_downloads(const store::Profile& profile, const std::vector<std::string>& ids) {
  const fs::path save_dir = store::resolve_save_dir(profile);
  const fs::path index_path = store::downloads_index_path(profile.data_dir);
  store::LoadedIndex index = store::load_download_index(index_path);
  store::DownloadsSummary removed;

  // Content ids only leave the index; each one asked for takes the first entry of that id still
  // there, so all of them are matched in one pass over the index afterwards.
  std::unordered_map<std::string_view, std::size_t> content_ids;
  for (const std::string& raw : ids) {
    // content_ids keeps these views as its keys, so the strings in ids must stay unchanged until
    // the pass over the index is done.
    const std::string_view id = base::trim_white_space(raw);
    if (id.empty()) continue;
    if (id.starts_with(kContentPrefix)) {
      // Counts repeats: an id sent twice can take two index entries, but no more.
      ++content_ids[id];
      continue;
    }
    auto approved = store::ensure_entry_in_save_dir(save_dir, store::id_path(id));
    if (!approved) {
      base::log_warn(base::kLogCommands, base::fill(kRefusedDelete, {base::utf8_lossy(id)}));
      continue;
    }
    auto file = store::remove_download_file(save_dir, *approved, download::remove_orphaned_records);
    // Nothing was removed, so nothing is counted; the remaining ids still get their turn.
    if (!file) continue;
    ++removed.files;
    removed.bytes += file->bytes;
    for (const fs::path& folder : file->removed_folders) {
      base::log_info(base::kLogCommands, base::fill(kRemovedFolder, {text_of(folder)}));
    }
  }
  std::vector<store::IndexEntry>& entries = index.entries;
  // Compacts the index in place, keeping its order. With entries a, b, a, a and a asked for twice,
  // the first two a are dropped, b moves to position 0, the last a to position 1, and kept ends at
  // 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto wanted = content_ids.find(entries[i].id);
    if (wanted != content_ids.end() && wanted->second > 0) {
      --wanted->second;
      ++removed.files;
      removed.bytes += entries[i].bytes;
      continue;
    }
    // Skipped while nothing has been dropped yet, which avoids moving an entry onto itself.
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);

  // An index we could not read holds something we do not understand: leave it as it is.
  if (index.writable) (void)store::write_download_index(index_path, index.entries);
  base::log_info(base::kLogCommands, base::fill(kDeleted, {std::to_string(removed.files),
                                                           std::to_string(removed.bytes)}));
  // Comes after files and index have changed, so that a later listing does not reuse what was
  // cached before.
  store::invalidate_list_cache();
  return summary_answer(removed);
}

// Checks the folder twice before touching anything: first by path, then, once opened, by
// descriptor. A refusal at either point leaves index and files as they were.
CommandResult clear_downloads(const store::Profile& profile) {
  const fs::path save_dir = store::resolve_save_dir(profile);
  const store::ClearGuards guards = clear_guards(profile);
  if (auto allowed = store::check_clear_target(save_dir, guards); !allowed) {
    return reject(allowed.error());
  }
  // Opened once and walked from this descriptor: what was checked is what gets emptied.
  const platform::FolderFd folder = platform::open_folder(save_dir);
  if (folder) {
    if (auto allowed = store::check_clear_folder(folder.get(), guards); !allowed) {
      return reject(allowed.error());
    }
  }

  const fs::path index_path = store::downloads_index_path(profile.data_dir);
  const std::vector<store::IndexEntry> entries = store::read_download_index(index_path);
  store::DownloadsSummary removed;
  // Counted before the index is emptied, as the entries' sizes are needed for the answer.
  for (const store::IndexEntry& entry : entries) {
    ++removed.files;
    removed.bytes += entry.bytes;
  }
  if (!entries.empty()) (void)store::write_download_index(index_path, {});
  // With no folder to walk, the answer covers the index entries alone.
  if (!folder) return summary_answer(removed);

  // The records beside downloads are no files of the user's, which the listing never showed.
  const store::DownloadsSummary files =
      store::remove_folder_contents(folder.get(), download::is_engine_record);
  // Adds the files removed from the folder to the index entries counted above: 2 entries and 3
  // files answer 5.
  removed.files += files.files;
  removed.bytes += files.bytes;
  base::log_info(base::kLogCommands, base::fill(kCleared, {std::to_string(removed.files),
                                                           std::to_string(removed.bytes)}));
  store::invalidate_list_cache();
  return summary_answer(removed);
}

}  // namespace tolvdl::commands
