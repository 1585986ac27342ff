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

constexpr std::string_view kRecordHeading = "tolvdl partial\n";

std::string plan_text(const SegmentPlanKey& key) {
  return "file=" + key.file_id + "\nbytes=" + std::to_string(key.expected_bytes) +
         "\ntotal=" + std::to_string(key.total) + "\nsegments=" + std::to_string(key.count) +
         "\netag=" + key.etag + "\nlast-modified=" + key.last_modified + "\n";
}

// The value of "key=" on a whole line of a record; absent when no whole line has it.
std::optional<std::string_view> record_value(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // a line cut short says nothing
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// How many segment files a plan record of ours names; 0 for a file that is no such record.
std::size_t planned_segments(std::string_view plan) {
  const auto count = record_value(plan, "segments");
  const auto parsed = count ? base::parse_decimal(*count) : std::nullopt;
  return parsed && *parsed <= kMaxSegments ? static_cast<std::size_t>(*parsed) : 0;
}

}  // namespace

fs::path partial_record_path(const fs::path& partial_path) {
  return partial_path.parent_path() / ("." + partial_path.filename().string() + ".state");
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

std::string FilePlace::record_name() const {
  return partial_record_path(partial_name_).string();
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

std::optional<PartialRecord> FilePlace::partial_record() const {
  const auto found = status(record_name());
  if (!found || found->kind != platform::EntryKind::Other) return std::nullopt;
  PartialRecord record;
  const auto fd = open_file(record_name(), O_RDONLY);
  const std::string text = fd ? base::read_all(fd->get()).value_or("") : std::string();
  if (!text.starts_with(kRecordHeading)) {
    // A record cut short within its heading is still ours; anything else is not.
    record.ours = kRecordHeading.starts_with(text);
    return record;
  }
  const auto etag = record_value(text, "etag");
  const auto last_modified = record_value(text, "last-modified");
  if (!etag || !last_modified) return record;
  record.known = true;
  record.etag = *etag;
  record.last_modified = *last_modified;
  if (const auto whole = record_value(text, "whole")) record.whole = base::parse_decimal(*whole);
  return record;
}

std::expected<void, std::string> FilePlace::write_partial_record(
    const PartialRecord& record) const {
  // In place and without a flush: a record cut short by a crash still says the partial file is
  // ours, and a partial file of unknown version is started afresh.
  auto fd = open_file(record_name(), O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  return base::write_all(fd->get(), std::string(kRecordHeading) + "etag=" + record.etag +
                                        "\nlast-modified=" + record.last_modified + "\n");
}

void FilePlace::mark_partial_whole(std::uint64_t partial_size) const {
  const auto fd = open_file(record_name(), O_WRONLY | O_APPEND);
  if (fd) (void)base::write_all(fd->get(), "whole=" + std::to_string(partial_size) + "\n");
}

void FilePlace::forget_partial() const {
  remove(partial_name());
  remove(record_name());
}

std::expected<bool, std::string> FilePlace::adopt_segment_plan(const SegmentPlanKey& key) const {
  const std::string wanted = plan_text(key);
  if (const auto plan = open_file(plan_name(), O_RDONLY)) {
    const std::string found = base::read_all(plan->get()).value_or("");
    if (found == wanted) return true;
    if (planned_segments(found) == 0) return std::unexpected(base::fill(kNotOurs, {plan_name()}));
    discard_segments();
  } else if (status(plan_name())) {
    return std::unexpected(base::fill(kNotOurs, {plan_name()}));
  } else {
    // Segment files without a plan of ours are someone else's.
    for (std::size_t i = 0; i < key.count; ++i) {
      if (status(segment_name(i))) return std::unexpected(base::fill(kNotOurs, {segment_name(i)}));
    }
  }
  // The record goes to the disk before any segment is fetched under it, and like the files
  // beside it takes the umask. Without it no segment file could be shown to be ours.
  return base::write_file_atomic_at(folder_.get(), plan_name(), wanted,
                                    {.mode = 0644, .exact_mode = false})
      .has_value();
}

void FilePlace::discard_segments() const {
  const auto plan = open_file(plan_name(), O_RDONLY);
  if (!plan) return;
  const std::size_t count = planned_segments(base::read_all(plan->get()).value_or(""));
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) remove(segment_name(i));
  remove(plan_name());
}

}  // namespace tolvdl::download
