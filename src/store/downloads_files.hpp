#pragma once
// Acting on files of the downloads folder for the page, which is trusted with no path: a path is
// used only once it is shown to lie inside the folder, and removals walk by descriptor without
// ever following a link, so that nothing outside the folder is touched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/downloads_listing.hpp"

namespace tolvdl::store {

inline constexpr std::string_view kOutsideSaveDir = "路径不在下载目录内";
inline constexpr std::string_view kSaveDirEmpty = "保存目录为空";
inline constexpr std::string_view kRefuseRoot = "拒绝清空磁盘根目录";
inline constexpr std::string_view kRefuseHome = "拒绝清空用户主目录";

// The path made absolute, "." and ".." taken out by the letters alone and links resolved, when
// that lies inside the downloads folder (also resolved) or is the folder itself; else
// kOutsideSaveDir. The answer is what may be opened: never the path as the page wrote it.
std::expected<std::filesystem::path, std::string> ensure_in_save_dir(
    const std::filesystem::path& save_dir, const std::filesystem::path& path);

// As ensure_in_save_dir, but the last name stays as it is, so that a link there is seen as the
// link it is rather than as its target.
std::expected<std::filesystem::path, std::string> ensure_entry_in_save_dir(
    const std::filesystem::path& save_dir, const std::filesystem::path& path);

struct RemovedFile {
  std::uint64_t bytes = 0;
  // Folders left empty by the removal and removed after it, deepest first.
  std::vector<std::filesystem::path> removed_folders;
};

// Called with the open folder and the name of a file just removed, before emptied folders go:
// the hidden files that belonged to it go with it.
using AfterRemoval = std::function<void(int folder, const std::string& name)>;

// Removes one file approved by ensure_entry_in_save_dir, then every folder above it that the
// removal left empty, up to but not including the downloads folder. Nothing when the entry is a
// folder or a link, is gone, or a folder on the way is a link.
std::optional<RemovedFile> remove_download_file(const std::filesystem::path& save_dir,
                                                const std::filesystem::path& approved,
                                                const AfterRemoval& after_removal = {});

// What must never be emptied as a downloads folder.
struct ClearGuards {
  std::optional<std::filesystem::path> home;  // absent: the home test is skipped
  std::filesystem::path data_dir;             // the program's own files
};

// Refuses, before anything is opened: an empty path (kSaveDirEmpty), the file-system root
// (kRefuseRoot), the home folder or a folder above it, and a folder that holds the data folder
// (kRefuseHome). Both the path as written and with links resolved are tested.
std::expected<void, std::string> check_clear_target(const std::filesystem::path& save_dir,
                                                    const ClearGuards& guards);

// The same refusals for the folder that was actually opened, by its identity on disk, so that a
// link swapped in after check_clear_target cannot lead the walk elsewhere.
std::expected<void, std::string> check_clear_folder(int folder, const ClearGuards& guards);

// Whether a file is none of the user's files (a record beside a download), so not counted.
using Uncounted = std::function<bool(int folder, const std::string& name)>;

// Deletes everything below the open folder, leaving the folder itself: links as links (their
// targets untouched, not counted), files counted with their sizes unless `uncounted` says
// otherwise, then every folder that is empty once its contents are gone. Failures skip the entry.
DownloadsSummary remove_folder_contents(int folder, const Uncounted& uncounted = {});

}  // namespace tolvdl::store
