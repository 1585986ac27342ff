/*
 * Works on folders through open descriptors, so that later steps stay with the folder that was
 * opened even if its path is renamed or replaced. A caller opens a starting folder by path,
 * descends by single names without following links, then lists, examines or removes entries
 * relative to the descriptor. Failures come back as an empty descriptor, no value, false or an
 * empty list.
 */
#include "platform/folder_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvdl::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Link can only result from a status call that does not follow links. Device and inode together
// identify the file, whatever its name.
EntryStatus status_of(const struct stat& info) {
  EntryStatus status;
  status.kind = S_ISDIR(info.st_mode)   ? EntryKind::Folder
                : S_ISLNK(info.st_mode) ? EntryKind::Link
                                        : EntryKind::Other;
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  return status;
}

}  // namespace

// Links in this path are followed, unlike in open_subfolder.
FolderFd open_folder(const std::filesystem::path& path) {
  if (path.empty()) return {};
  return FolderFd(::open(path.c_str(), kFolderFlags));
}

// The name must be a single component: "..", "a/b" or an absolute path could lead out of `parent`.
// A link under that name is refused by O_NOFOLLOW.
FolderFd open_subfolder(int parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return {};
  }
  return FolderFd(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
}

// For {"a", "b"} it opens the start, then a, then b within a, checking each step for links. An
// empty list gives a new descriptor of the start.
FolderFd open_below(int start, const std::vector<std::string>& names) {
  // A fresh descriptor of the start itself, so that the caller keeps its own.
  FolderFd current(::openat(start, ".", kFolderFlags));
  for (const std::string& name : names) {
    if (!current) return {};
    current = open_subfolder(current.get(), name);
  }
  return current;
}

// An unreadable folder and an empty one both give an empty list.
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  // Its own open file description: reading moves the offset, which the caller's descriptor
  // must not share.
  base::unique_fd own(::openat(folder, ".", kFolderFlags));
  if (!own) return names;
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return names;
  // Released only after fdopendir succeeded; on failure `own` still closes the descriptor.
  own.release();  // the stream closes it
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  return names;
}

// Describes a link itself, not its target.
std::optional<EntryStatus> entry_status(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status_of(info);
}

std::optional<EntryStatus> folder_status(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return std::nullopt;
  return status_of(info);
}

// Follows links, so a link to a folder is reported as Folder and a dangling one as no value.
std::optional<EntryStatus> path_status(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return status_of(info);
}

// Without AT_REMOVEDIR folders are refused, and a link is removed without touching its target.
bool remove_entry(int folder, const std::string& name) {
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

// The system refuses a folder that still has entries, so no content is lost.
bool remove_empty_folder(int folder, const std::string& name) {
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace tolvdl::platform
