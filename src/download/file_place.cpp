#include "download/file_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "download/segments.hpp"

namespace tolvdl::download {
namespace fs = std::filesystem;
namespace {

std::string link_refused(const std::string& name) {
  return base::fill(kLinkRefused, {name});
}

std::string plan_text(const SegmentPlanKey& key) {
  return "file=" + key.file_id + "\nbytes=" + std::to_string(key.expected_bytes) +
         "\ntotal=" + std::to_string(key.total) + "\nsegments=" + std::to_string(key.count) +
         "\netag=" + key.etag + "\nlast-modified=" + key.last_modified + "\n";
}

}  // namespace

fs::path whole_record_path(const fs::path& partial_path) {
  return partial_path.parent_path() / ("." + partial_path.filename().string() + ".whole");
}

std::expected<FilePlace, std::string> FilePlace::open(const fs::path& save_folder,
                                                      const fs::path& target_folder,
                                                      const fs::path& final_path,
                                                      const fs::path& partial_path) {
  const auto cannot_create = [](const std::string& why) {
    return std::unexpected(base::fill("无法创建保存目录: {}", {why}));
  };
  std::error_code error;
  fs::create_directories(save_folder, error);
  if (error) return cannot_create(error.message());
  platform::FolderFd folder = platform::open_folder(save_folder);
  if (!folder) return cannot_create(std::strerror(errno));

  for (const fs::path& part : target_folder.lexically_relative(save_folder)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(std::string("路径包含非法层级"));
    if (::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return cannot_create(std::strerror(errno));
    }
    platform::FolderFd below = platform::open_subfolder(folder.get(), name);
    if (!below) {
      const int why = errno;
      const auto kind = platform::entry_status(folder.get(), name);
      if (kind && kind->kind == platform::EntryKind::Link)
        return std::unexpected(link_refused(name));
      return cannot_create(std::strerror(why));
    }
    folder = std::move(below);
  }

  FilePlace place;
  place.folder_ = std::move(folder);
  place.final_path_ = final_path;
  place.final_name_ = final_path.filename().string();
  place.partial_name_ = partial_path.filename().string();
  return place;
}

std::string FilePlace::segment_name(std::size_t index) const {
  return segment_path(partial_name_, index).string();
}

std::string FilePlace::plan_name() const {
  return segment_plan_path(partial_name_).string();
}

std::string FilePlace::whole_name() const {
  return whole_record_path(partial_name_).string();
}

std::optional<platform::EntryStatus> FilePlace::status(const std::string& name) const {
  return platform::entry_status(folder_.get(), name);
}

std::uint64_t FilePlace::file_size(const std::string& name) const {
  const auto found = status(name);
  return found && found->kind == platform::EntryKind::Other ? found->size : 0;
}

std::expected<base::unique_fd, std::string> FilePlace::open_file(const std::string& name,
                                                                 int flags) const {
  base::unique_fd fd(::openat(folder_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(link_refused(name));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // A hard link would carry the writes to a file elsewhere just as a symbolic one.
  struct stat info {};
  if ((flags & O_ACCMODE) != O_RDONLY && (::fstat(fd.get(), &info) != 0 || info.st_nlink > 1)) {
    return std::unexpected(link_refused(name));
  }
  return fd;
}

std::expected<void, std::string> FilePlace::rename(const std::string& from,
                                                   const std::string& to) const {
  if (::renameat(folder_.get(), from.c_str(), folder_.get(), to.c_str()) == 0) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

void FilePlace::remove(const std::string& name) const {
  (void)platform::remove_entry(folder_.get(), name);
}

bool FilePlace::partial_is_whole(std::uint64_t partial_size) const {
  const auto fd = open_file(whole_name(), O_RDONLY);
  if (!fd) return false;
  return base::read_all(fd->get()).value_or("") == std::to_string(partial_size) + "\n";
}

void FilePlace::mark_partial_whole(std::uint64_t partial_size) const {
  const auto fd = open_file(whole_name(), O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return;
  if (!base::write_all(fd->get(), std::to_string(partial_size) + "\n")) unmark_partial();
}

void FilePlace::adopt_segment_plan(const SegmentPlanKey& key) const {
  const std::string wanted = plan_text(key);
  if (const auto fd = open_file(plan_name(), O_RDONLY)) {
    if (base::read_all(fd->get()).value_or("") == wanted) return;
  }
  discard_segments();
  // The record goes to the disk before any segment is fetched under it. Like the files beside
  // it, it takes the umask. When it cannot be written there is none, so the segments fetched
  // now are fetched afresh next time.
  (void)base::write_file_atomic_at(folder_.get(), plan_name(), wanted,
                                   {.mode = 0644, .exact_mode = false});
}

void FilePlace::discard_segments() const {
  for (std::size_t i = 0; i < kMaxSegments; ++i) remove(segment_name(i));
  remove(plan_name());
}

}  // namespace tolvdl::download
