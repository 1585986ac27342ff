#pragma once
// The native folder picker.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvdl::shell {

using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;

// Shows the picker modal for `parent` (may be null) without a nested loop, on the main thread;
// `done` is called once, with the folder or nothing when the user cancels.
void show_folder_picker(GtkWindow* parent, const std::string& title,
                        const std::optional<std::filesystem::path>& start, FolderChosen done);

}  // namespace tolvdl::shell
