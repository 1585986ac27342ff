#include "download/file_place.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "download/record_text.hpp"
#include "download/segments.hpp"

namespace tolvdl::download {
namespace fs = std::filesystem;
namespace {

// The records' first lines. A record of the earlier format (its heading without a number) did
// not name its partial file, so it proves nothing.
constexpr std::string_view kPartialHeading = "tolvdl partial 2\n";
constexpr std::string_view kOldPartialHeading = "tolvdl partial\n";
constexpr std::string_view kPlanHeading = "tolvdl plan 2\n";

constexpr std::array<std::string_view, 9> kPartialKeys = {
    "file", "bytes", "etag", "last-modified", "device", "inode", "born", "written", "whole"};
constexpr std::array<std::string_view, 6> kPlanKeys = {"file",     "bytes", "total",
                                                       "segments", "etag",  "last-modified"};

std::string link_refused(const std::string& name) {
  return base::fill(kLinkRefused, {name});
}
std::string not_ours(const std::string& name) {
  return base::fill(kNotOurs, {name});
}
std::string not_regular(const std::string& name) {
  return base::fill(kNotRegular, {name});
}

std::string partial_text(const PartialRecord& r) {
  const std::array<std::string, kPartialKeys.size()> values = {
      r.made_for.file,
      std::to_string(r.made_for.bytes),
      r.etag,
      r.last_modified,
      std::to_string(r.partial.device),
      std::to_string(r.partial.inode),
      r.partial.born,
      std::to_string(r.written),
      r.whole ? std::to_string(*r.whole) : std::string()};
  return record_text(kPartialHeading, kPartialKeys, values);
}

std::optional<PartialRecord> parse_partial(std::string_view text) {
  const auto values = record_values(text, kPartialHeading, kPartialKeys);
  if (!values) return std::nullopt;
  const auto& v = *values;
  const auto bytes = base::parse_decimal(v[1]);
  const auto device = base::parse_decimal(v[4]);
  const auto inode = base::parse_decimal(v[5]);
  const auto written = base::parse_decimal(v[7]);
  const auto whole = v[8].empty() ? std::optional<std::uint64_t>() : base::parse_decimal(v[8]);
  if (!bytes || !device || !inode || !written || (!v[8].empty() && !whole)) return std::nullopt;
  return PartialRecord{.made_for = {v[0], *bytes},
                       .etag = v[2],
                       .last_modified = v[3],
                       .partial = {*device, *inode, v[6]},
                       .written = *written,
                       .whole = whole};
}

std::string plan_text(const SegmentPlanKey& key) {
  const std::array<std::string, kPlanKeys.size()> values = {key.made_for.file,
                                                            std::to_string(key.made_for.bytes),
                                                            std::to_string(key.total),
                                                            std::to_string(key.count),
                                                            key.etag,
                                                            key.last_modified};
  return record_text(kPlanHeading, kPlanKeys, values);
}

// How many segment files a plan of ours names; 0 for a file that is no such plan.
std::size_t planned_segments(std::string_view plan) {
  const auto values = record_values(plan, kPlanHeading, kPlanKeys);
  const auto count = values ? base::parse_decimal((*values)[3]) : std::nullopt;
  return count && *count <= kMaxSegments ? static_cast<std::size_t>(*count) : 0;
}

// Opens `name` of the folder as a regular file; see FilePlace::open_file.
std::expected<base::unique_fd, std::string> open_checked(int folder, const std::string& name,
                                                         int flags) {
  const int opening = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  base::unique_fd fd(::openat(folder, name.c_str(), opening, 0644));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(link_refused(name));
    if (errno == ENXIO || errno == EISDIR) return std::unexpected(not_regular(name));
    return std::unexpected(base::system_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(base::system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(name));
  // A hard link would carry the writes to a file elsewhere just as a symbolic one.
  if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1) {
    return std::unexpected(link_refused(name));
  }
  if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(base::system_error_text(errno));
  }
  return fd;
}

DiskIdentity disk_identity(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return {};
  DiskIdentity identity{.device = ::makedev(info.stx_dev_major, info.stx_dev_minor),
                        .inode = info.stx_ino};
  // The birth and the inode's generation tell a file apart from a later one that was given the
  // same inode (the birth alone may be the same clock tick), where the file system keeps them.
  if (info.stx_mask & STATX_BTIME) {
    identity.born =
        std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
  }
  unsigned int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    identity.born += "/" + std::to_string(generation);
  }
  return identity;
}

std::uint64_t size_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// What lies under a record's name.
struct RecordFile {
  enum class Kind { Missing, Text, Refused } kind = Kind::Missing;
  std::string text;   // Text: at most kRecordCap bytes
  std::string error;  // Refused: why
};

RecordFile read_record_file(int folder, const std::string& name) {
  const auto found = platform::entry_status(folder, name);
  if (!found) return {};
  auto fd = open_checked(folder, name, O_RDONLY);
  if (!fd) return {.kind = RecordFile::Kind::Refused, .error = fd.error()};
  // One byte past the cap tells a file too large to be a record.
  std::string text(kRecordCap + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd->get(), text.data() + got, text.size() - got, got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {.kind = RecordFile::Kind::Refused, .error = base::system_error_text(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > kRecordCap) return {.kind = RecordFile::Kind::Refused, .error = not_ours(name)};
  text.resize(got);
  return {.kind = RecordFile::Kind::Text, .text = std::move(text)};
}

// Whether a record's text is one the engine wrote: of either format, or cut short (a kill of the
// earlier format's writer could leave its record empty or with its heading only).
bool is_engine_text(std::string_view text) {
  for (const std::string_view heading : {kPartialHeading, kOldPartialHeading, kPlanHeading}) {
    if (text.starts_with(heading) || heading.starts_with(text)) return true;
  }
  return false;
}

// Writes a record whole under a temporary name, then puts it in place: a reader (or a kill) sees
// the old record or the new one. The temporary name is cleared only of a record of ours.
std::expected<void, std::string> write_record(int folder, const std::string& name,
                                              const std::string& temporary,
                                              const std::string& text) {
  if (text.size() > kRecordCap) return std::unexpected(std::string("记录过长"));
  base::unique_fd fd;
  for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
    fd.reset(::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (fd) break;
    if (errno != EEXIST) return std::unexpected(base::system_error_text(errno));
    if (attempt > 0 || !is_engine_record(folder, temporary)) {
      return std::unexpected(not_ours(temporary));
    }
    platform::remove_entry(folder, temporary);  // a leftover of a kill
  }
  if (auto written = base::write_all(fd.get(), text); !written) {
    platform::remove_entry(folder, temporary);
    return std::unexpected(written.error());
  }
  if (fd.close() != 0 || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    platform::remove_entry(folder, temporary);
    return std::unexpected(base::system_error_text(error));
  }
  return {};
}

// The hidden names beside a partial file.
std::string record_name_of(const std::string& partial) {
  return partial_record_path(partial).string();
}
std::string plan_name_of(const std::string& partial) {
  return segment_plan_path(partial).string();
}
// The partial file's record goes through this name; the plan through its own name with ".tmp".
std::string temporary_name_of(const std::string& partial) {
  return "." + partial + std::string(base::kTemporarySuffix);
}

// The record beside `partial` when it is one of ours (proven or not) and vouches for no file
// that is there now.
bool record_is_stale(int folder, const std::string& partial, const RecordFile& record) {
  if (record.kind != RecordFile::Kind::Text || !is_engine_text(record.text)) return false;
  const auto found = platform::entry_status(folder, partial);
  if (!found) return true;
  const auto parsed = parse_partial(record.text);
  if (!parsed) return false;
  auto fd = open_checked(folder, partial, O_RDONLY);
  return fd && disk_identity(fd->get()) != parsed->partial;
}

// The plan beside `partial` when it is ours and none of the segment files it names is left.
bool plan_is_orphaned(int folder, const std::string& partial) {
  const RecordFile plan = read_record_file(folder, plan_name_of(partial));
  if (plan.kind != RecordFile::Kind::Text) return false;
  const std::size_t count = planned_segments(plan.text);
  if (count == 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (platform::entry_status(folder, segment_path(partial, i).string())) return false;
  }
  return true;
}

}  // namespace

fs::path partial_record_path(const fs::path& partial_path) {
  return partial_path.parent_path() / ("." + partial_path.filename().string() + ".state");
}

std::expected<FilePlace, std::string> FilePlace::open(const fs::path& save_folder,
                                                      const fs::path& target_folder,
                                                      const fs::path& final_path,
                                                      const fs::path& partial_path,
                                                      DiskStep on_step) {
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
  place.on_step_ = std::move(on_step);
  return place;
}

void FilePlace::step(std::string_view name) const {
  if (on_step_) on_step_(name);
}

std::string FilePlace::segment_name(std::size_t index) const {
  return segment_path(partial_name_, index).string();
}

std::string FilePlace::plan_name() const {
  return plan_name_of(partial_name_);
}

std::string FilePlace::record_name() const {
  return record_name_of(partial_name_);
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
  auto opened = open_checked(folder_.get(), name, flags);
  if (opened && (flags & (O_CREAT | O_TRUNC))) step("open");
  return opened;
}

std::expected<void, std::string> FilePlace::rename(const std::string& from,
                                                   const std::string& to) const {
  if (::renameat(folder_.get(), from.c_str(), folder_.get(), to.c_str()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  step("rename");
  return {};
}

void FilePlace::remove(const std::string& name) const {
  if (platform::remove_entry(folder_.get(), name)) step("remove");
}

std::expected<std::optional<FoundPartial>, std::string> FilePlace::find_partial(
    const FileIdentity& file) const {
  const RecordFile record = read_record_file(folder_.get(), record_name());
  if (record.kind == RecordFile::Kind::Refused) return std::unexpected(record.error);
  if (record.kind == RecordFile::Kind::Text && !is_engine_text(record.text)) {
    return std::unexpected(not_ours(record_name()));
  }
  const bool has_record = record.kind == RecordFile::Kind::Text;
  if (!status(partial_name())) {
    // A record without its partial file vouches for nothing.
    if (has_record) remove(record_name());
    return std::nullopt;
  }
  const auto parsed = has_record ? parse_partial(record.text) : std::nullopt;
  // Only a record that names the partial file proves it ours.
  if (!parsed) return std::unexpected(not_ours(partial_name()));
  auto fd = open_checked(folder_.get(), partial_name(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) == 0 && info.st_nlink > 1) {
    return std::unexpected(link_refused(partial_name()));
  }
  if (disk_identity(fd->get()) != parsed->partial) {
    remove(record_name());
    return std::unexpected(not_ours(partial_name()));
  }
  const std::uint64_t size = size_of(fd->get());
  // Ours, but of another file, or cut short since: its bytes are of no use here.
  if (parsed->made_for != file || size < parsed->written) {
    forget_partial();
    return std::nullopt;
  }
  return FoundPartial{*parsed, size};
}

void FilePlace::drop_stale_record() const {
  if (record_is_stale(folder_.get(), partial_name(),
                      read_record_file(folder_.get(), record_name()))) {
    remove(record_name());
  }
}

std::expected<base::unique_fd, std::string> FilePlace::create_partial(PartialRecord& record) const {
  record.written = 0;
  record.whole.reset();
  const std::string temporary = temporary_name_of(partial_name_);
  // Unnamed until its record names it, so no kill leaves a partial file without a record.
  base::unique_fd fd(::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd) {
    record.partial = disk_identity(fd.get());
    if (auto written = write_record(folder_.get(), record_name(), temporary, partial_text(record));
        !written) {
      return std::unexpected(written.error());
    }
    step("record");
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), partial_name_.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      step("partial");
      return fd;
    }
    const int error = errno;
    remove(record_name());
    if (error == EEXIST) return std::unexpected(not_ours(partial_name_));
  }
  // A file system without unnamed files: the name comes first, so a kill right here leaves an
  // empty partial file that no record proves, which a later attempt refuses.
  fd.reset(::openat(folder_.get(), partial_name_.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) {
    if (errno == EEXIST) return std::unexpected(not_ours(partial_name_));
    return std::unexpected(base::system_error_text(errno));
  }
  step("partial");
  record.partial = disk_identity(fd.get());
  if (auto written = write_record(folder_.get(), record_name(), temporary, partial_text(record));
      !written) {
    remove(partial_name_);
    return std::unexpected(written.error());
  }
  step("record");
  return fd;
}

std::expected<base::unique_fd, std::string> FilePlace::open_partial_to_append(
    const FoundPartial& found) const {
  auto fd = open_checked(folder_.get(), partial_name_, O_WRONLY | O_APPEND);
  if (!fd) return fd;
  if (disk_identity(fd->get()) != found.record.partial) {
    return std::unexpected(not_ours(partial_name_));
  }
  if (found.record.whole) {
    PartialRecord record = found.record;
    record.whole.reset();
    record.written = found.size;
    if (auto written = write_record(folder_.get(), record_name(), temporary_name_of(partial_name_),
                                    partial_text(record));
        !written) {
      return std::unexpected(written.error());
    }
    step("record");
  }
  return fd;
}

std::expected<base::unique_fd, std::string> FilePlace::adopt_as_partial(
    const std::string& segment, PartialRecord& record) const {
  auto fd = open_checked(folder_.get(), segment, O_WRONLY);
  if (!fd) return fd;
  record.partial = disk_identity(fd->get());
  record.written = size_of(fd->get());
  record.whole.reset();
  if (auto written = write_record(folder_.get(), record_name(), temporary_name_of(partial_name_),
                                  partial_text(record));
      !written) {
    return std::unexpected(written.error());
  }
  step("record");
  // Never over a file that appeared under the partial file's name meanwhile.
  if (base::system_sync_calls().rename(folder_.get(), segment.c_str(), partial_name_.c_str(),
                                       RENAME_NOREPLACE) != 0) {
    const int error = errno;
    remove(record_name());
    if (error == EEXIST) return std::unexpected(not_ours(partial_name_));
    return std::unexpected(base::system_error_text(error));
  }
  step("rename");
  return fd;
}

void FilePlace::mark_partial_whole(PartialRecord record, std::uint64_t partial_size) const {
  record.whole = partial_size;
  record.written = partial_size;
  if (write_record(folder_.get(), record_name(), temporary_name_of(partial_name_),
                   partial_text(record))) {
    step("record");
  }
}

void FilePlace::forget_partial() const {
  remove(partial_name());
  remove(record_name());
}

std::expected<bool, std::string> FilePlace::adopt_segment_plan(const SegmentPlanKey& key) const {
  const std::string wanted = plan_text(key);
  const RecordFile plan = read_record_file(folder_.get(), plan_name());
  if (plan.kind == RecordFile::Kind::Refused) return std::unexpected(plan.error);
  if (plan.kind == RecordFile::Kind::Text) {
    if (plan.text == wanted) return true;
    if (planned_segments(plan.text) == 0) return std::unexpected(not_ours(plan_name()));
    discard_segments();
  }
  // Segment files that no plan of ours names are someone else's.
  for (std::size_t i = 0; i < key.count; ++i) {
    if (status(segment_name(i))) return std::unexpected(not_ours(segment_name(i)));
  }
  // The plan is in place before any segment is fetched under it. Without it no segment file
  // could be shown to be ours, so the single stream is used.
  if (!write_record(folder_.get(), plan_name(), plan_name() + std::string(base::kTemporarySuffix),
                    wanted)) {
    return false;
  }
  step("plan");
  return true;
}

void FilePlace::discard_segments() const {
  const RecordFile plan = read_record_file(folder_.get(), plan_name());
  if (plan.kind != RecordFile::Kind::Text) return;
  const std::size_t count = planned_segments(plan.text);
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) remove(segment_name(i));
  remove(plan_name());
}

void remove_orphaned_records(int folder, const std::string& removed_name) {
  std::string partial;
  if (removed_name.ends_with(kPartialSuffix)) {
    partial = removed_name;
  } else if (const std::size_t at = removed_name.rfind(std::string(kPartialSuffix) + ".seg");
             at != std::string::npos &&
             base::parse_decimal(std::string_view(removed_name).substr(at + 9))) {
    partial = removed_name.substr(0, at + kPartialSuffix.size());
  } else {
    return;
  }
  const std::string record = record_name_of(partial);
  if (record_is_stale(folder, partial, read_record_file(folder, record))) {
    platform::remove_entry(folder, record);
  }
  if (plan_is_orphaned(folder, partial)) platform::remove_entry(folder, plan_name_of(partial));
}

bool is_engine_record(int folder, const std::string& name) {
  const bool made_here =
      name.starts_with('.') && (name.ends_with(".part.state") || name.ends_with(".part.plan") ||
                                name.ends_with(".part.tmp") || name.ends_with(".part.plan.tmp"));
  if (!made_here) return false;
  const RecordFile found = read_record_file(folder, name);
  return found.kind == RecordFile::Kind::Text && is_engine_text(found.text);
}

}  // namespace tolvdl::download
