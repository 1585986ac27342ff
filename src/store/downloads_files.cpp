#include "store/downloads_files.hpp"

#include <system_error>

#include "platform/folder_fd.hpp"

namespace tolvdl::store {
namespace fs = std::filesystem;
namespace {

// "a/b/" -> "a/b": a trailing separator names the same folder.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Absolute, with "." and ".." resolved by the letters alone: "<save>/missing/../../x" must mean
// "<save>/../x" even though "missing" does not exist.
fs::path lexical_form(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  return without_trailing_separator(absolute.lexically_normal());
}

// Links resolved for the part that exists, the rest appended. Nothing when the file system
// cannot answer (a loop, a folder we may not look into): such a path is approved by nothing.
std::optional<fs::path> resolved_form(const fs::path& lexical) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(lexical, error);
  if (error) return std::nullopt;
  return without_trailing_separator(resolved);
}

fs::path resolved_or_lexical(const fs::path& path) {
  const fs::path lexical = lexical_form(path);
  return resolved_form(lexical).value_or(lexical);
}

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Whether `inner` is `outer` or lies below it, name by name.
bool is_within(const fs::path& outer, const fs::path& inner) {
  const auto outer_parts = components(outer);
  const auto inner_parts = components(inner);
  if (outer_parts.size() > inner_parts.size()) return false;
  for (std::size_t i = 0; i < outer_parts.size(); ++i) {
    if (outer_parts[i] != inner_parts[i]) return false;
  }
  return true;
}

bool is_file_system_root(const fs::path& path) {
  return path.has_root_directory() && !path.has_relative_path();
}

// A page path with a NUL byte would be checked in full but used only up to the NUL.
bool is_usable(const fs::path& path) {
  return !path.empty() && path.native().find('\0') == std::string::npos;
}

std::expected<fs::path, std::string> approve(const fs::path& save_dir, const fs::path& path,
                                             bool keep_last_name) {
  if (!is_usable(path)) return std::unexpected(std::string(kOutsideSaveDir));
  const fs::path root = resolved_or_lexical(save_dir);
  const fs::path lexical = lexical_form(path);
  std::optional<fs::path> target;
  if (keep_last_name && lexical.has_relative_path()) {
    if (auto parent = resolved_form(lexical.parent_path())) target = *parent / lexical.filename();
  } else {
    target = resolved_form(lexical);
  }
  if (!target || !is_within(root, *target)) return std::unexpected(std::string(kOutsideSaveDir));
  return *target;
}

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  auto status = platform::path_status(path);
  if (!status) return std::nullopt;
  return Identity{status->device, status->inode};
}

// The folder and every folder above it, by identity.
std::vector<Identity> identities_up_from(const fs::path& folder) {
  std::vector<Identity> found;
  fs::path current = resolved_or_lexical(folder);
  for (;;) {
    if (auto identity = identity_of(current)) found.push_back(*identity);
    if (!current.has_relative_path()) break;
    current = current.parent_path();
  }
  return found;
}

// A folder being emptied: its descriptor, the names still to visit, its name in the folder
// above.
struct Frame {
  platform::FolderFd fd;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string name;
};

}  // namespace

std::expected<fs::path, std::string> ensure_in_save_dir(const fs::path& save_dir,
                                                        const fs::path& path) {
  return approve(save_dir, path, false);
}

std::expected<fs::path, std::string> ensure_entry_in_save_dir(const fs::path& save_dir,
                                                              const fs::path& path) {
  return approve(save_dir, path, true);
}

std::optional<RemovedFile> remove_download_file(const fs::path& save_dir, const fs::path& approved,
                                                const AfterRemoval& after_removal) {
  const fs::path root = resolved_or_lexical(save_dir);
  std::vector<std::string> names;
  for (const fs::path& part : approved.lexically_relative(root)) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    names.push_back(part.native());
  }
  if (names.empty()) return std::nullopt;  // the downloads folder itself

  // One descriptor per folder on the way, each opened from the one above without following a
  // link, and kept for removing emptied folders afterwards.
  std::vector<platform::FolderFd> folders;
  folders.push_back(platform::open_folder(root));
  if (!folders.back()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folders.push_back(platform::open_subfolder(folders.back().get(), names[i]));
    if (!folders.back()) return std::nullopt;
  }

  const auto status = platform::entry_status(folders.back().get(), names.back());
  if (!status || status->kind != platform::EntryKind::Other) return std::nullopt;
  if (!platform::remove_entry(folders.back().get(), names.back())) return std::nullopt;
  if (after_removal) after_removal(folders.back().get(), names.back());

  RemovedFile removed{.bytes = status->size};
  for (std::size_t depth = names.size() - 1; depth > 0; --depth) {
    // names[depth - 1] is the folder that held the last removal; its parent is folders[depth - 1].
    if (!platform::remove_empty_folder(folders[depth - 1].get(), names[depth - 1])) break;
    fs::path folder = root;
    for (std::size_t i = 0; i < depth; ++i) folder /= names[i];
    removed.removed_folders.push_back(std::move(folder));
  }
  return removed;
}

std::expected<void, std::string> check_clear_target(const fs::path& save_dir,
                                                    const ClearGuards& guards) {
  if (save_dir.empty()) return std::unexpected(std::string(kSaveDirEmpty));
  const fs::path lexical = lexical_form(save_dir);
  std::vector<fs::path> forms = {lexical};
  if (auto resolved = resolved_form(lexical)) forms.push_back(*resolved);

  for (const fs::path& form : forms) {
    if (is_file_system_root(form)) return std::unexpected(std::string(kRefuseRoot));
  }
  std::vector<fs::path> guarded;
  for (const auto& guard : {guards.home, std::optional<fs::path>(guards.data_dir)}) {
    if (!guard || guard->empty()) continue;
    guarded.push_back(lexical_form(*guard));
    if (auto resolved = resolved_form(guarded.back())) guarded.push_back(*resolved);
  }
  for (const fs::path& form : forms) {
    for (const fs::path& inner : guarded) {
      if (is_within(form, inner)) return std::unexpected(std::string(kRefuseHome));
    }
  }
  return {};
}

std::expected<void, std::string> check_clear_folder(int folder, const ClearGuards& guards) {
  const auto status = platform::folder_status(folder);
  if (!status) return {};  // the walk will find nothing to remove either
  const Identity opened{status->device, status->inode};
  if (identity_of("/") == opened) return std::unexpected(std::string(kRefuseRoot));
  for (const auto& guard : {guards.home, std::optional<fs::path>(guards.data_dir)}) {
    if (!guard || guard->empty()) continue;
    for (const Identity& above : identities_up_from(*guard)) {
      if (above == opened) return std::unexpected(std::string(kRefuseHome));
    }
  }
  return {};
}

DownloadsSummary remove_folder_contents(int folder, const Uncounted& uncounted) {
  DownloadsSummary removed;
  // Depth first, each folder removed once everything in it was handled; only one descriptor
  // per level stays open, however wide the tree.
  std::vector<Frame> stack;
  platform::FolderFd top = platform::open_below(folder, {});
  if (!top) return removed;
  std::vector<std::string> names = platform::entry_names(top.get());
  stack.push_back(Frame{std::move(top), std::move(names), 0, {}});
  while (!stack.empty()) {
    Frame& current = stack.back();
    if (current.next == current.names.size()) {
      const std::string name = std::move(current.name);
      stack.pop_back();
      // A folder that still holds something fails here and stays.
      if (!stack.empty()) platform::remove_empty_folder(stack.back().fd.get(), name);
      continue;
    }
    const std::string name = current.names[current.next++];
    const int at = current.fd.get();
    const auto status = platform::entry_status(at, name);
    if (!status) continue;
    switch (status->kind) {
      case platform::EntryKind::Link:
        platform::remove_entry(at, name);  // the link, never its target
        break;
      case platform::EntryKind::Folder:
        // Opened without following: a folder swapped for a link since the status is skipped.
        if (platform::FolderFd sub = platform::open_subfolder(at, name)) {
          std::vector<std::string> inner = platform::entry_names(sub.get());
          stack.push_back(Frame{std::move(sub), std::move(inner), 0, name});
        }
        break;
      case platform::EntryKind::Other:
        if (uncounted && uncounted(at, name)) {
          platform::remove_entry(at, name);
        } else if (platform::remove_entry(at, name)) {
          ++removed.files;
          removed.bytes += status->size;
        }
        break;
    }
  }
  return removed;
}

}  // namespace tolvdl::store
