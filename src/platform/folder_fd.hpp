#pragma once
// Folder walks by descriptor. Below the folder a walk starts from, every step goes through the
// descriptor of the folder above it and never follows a link, so a folder that is swapped for a
// link while the walk runs leads nowhere instead of out of the tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace tolvdl::platform {

// An open folder; none when the walk led nowhere.
using FolderFd = base::unique_fd;

// The folder a walk starts from. A link here is followed: it is the folder the user chose.
FolderFd open_folder(const std::filesystem::path& path);

// The sub-folder `name` of `parent`; nothing when it is a link or no folder.
FolderFd open_subfolder(int parent, const std::string& name);

// The folder reached from `start` through the names, each step as open_subfolder.
FolderFd open_below(int start, const std::vector<std::string>& names);

// The names in the folder without "." and ".."; empty when it cannot be listed.
std::vector<std::string> entry_names(int folder);

enum class EntryKind { Folder, Link, Other };

struct EntryStatus {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The entry's own attributes, a link not followed; nothing when they cannot be read.
std::optional<EntryStatus> entry_status(int folder, const std::string& name);
// The attributes of an open folder.
std::optional<EntryStatus> folder_status(int folder);
// The attributes of what the path names, links followed.
std::optional<EntryStatus> path_status(const std::filesystem::path& path);

// Removes a file or link `name` of the folder (never a folder). False on failure.
bool remove_entry(int folder, const std::string& name);
// Removes the empty folder `name` of the folder. False on failure (also when it is not empty).
bool remove_empty_folder(int folder, const std::string& name);

}  // namespace tolvdl::platform
