#pragma once
// Commands on the downloads folder: choosing it, listing and summing it up, and opening,
// revealing, deleting and clearing its files.
#include <string>
#include <string_view>
#include <vector>

#include "base/shell.hpp"
#include "commands/command.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

inline constexpr std::string_view kPickSaveDirTitle = "选择下载保存位置";

// Shows the folder picker, opened in the current downloads folder, and waits for the user (on a
// worker thread). Answers the chosen folder as text, saved as the setting save_dir, or null when
// cancelled; a failed save rejects with its text (the setting stays changed in memory).
CommandResult choose_save_dir(base::Shell& shell, store::Profile& profile);

// The sorted listing of the downloads folder and the index; "读取本地文件失败: {}" when the
// listing itself fails unexpectedly.
CommandResult list_downloads(const store::Profile& profile);

// {"files", "bytes"} of the folder and the index; "统计下载目录失败: {}" likewise.
CommandResult downloads_summary(const store::Profile& profile);

// Opens a file or folder inside the downloads folder with the default handler. Answers null, or
// "路径不在下载目录内" / "打开目录失败: {}".
CommandResult open_path(base::Shell& shell, const store::Profile& profile, std::string_view path);

// Shows a file inside the downloads folder in the file manager. Answers null, or
// "路径不在下载目录内" / "定位文件失败: {}".
CommandResult show_item(base::Shell& shell, const store::Profile& profile, std::string_view path);

// Deletes the listed files and index entries named by the ids; answers what was removed
// ({"files", "bytes"}). Never rejects.
CommandResult delete_downloads(const store::Profile& profile, const std::vector<std::string>& ids);

// Empties the downloads folder and the index; answers what was removed. Rejects with
// "保存目录为空", "拒绝清空磁盘根目录" or "拒绝清空用户主目录" and then changes nothing.
CommandResult clear_downloads(const store::Profile& profile);

}  // namespace tolvdl::commands
