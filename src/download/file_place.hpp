#pragma once
// Where one file of a job is written: its target folder, opened by descriptor below the save
// folder, and the file, its partial file and the records beside it, all reached through that
// descriptor. The save folder is the user's choice and may be reached through a link; below it a
// link is refused, never followed, so no write lands outside the save folder.
//
// A file beside a download is the engine's only when a record proves it: the partial file's
// record names the file it was made for and the partial file itself (device, inode, birth), and
// the plan names the segment files. Every step is ordered so that a kill anywhere leaves a
// record that matches its bytes, or none.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "platform/folder_fd.hpp"

namespace tolvdl::download {

// Shown when a file under a name the engine uses was not made by it.
inline constexpr std::string_view kNotOurs =
    "保存目录中已有同名文件“{}”，它不是本程序留下的下载缓存，为免覆盖已停止，请移走它后重试";

// Shown when a folder or file below the save folder turns out to be a link.
inline constexpr std::string_view kLinkRefused = "保存目录中的“{}”是一个链接，为安全起见拒绝写入";

// Shown when a name the engine uses holds no regular file (a FIFO, a device, a socket).
inline constexpr std::string_view kNotRegular =
    "保存目录中的“{}”不是普通文件，为安全起见拒绝使用，请移走它后重试";

// A record is a few hundred bytes; a file under its name that is larger is not one of ours.
inline constexpr std::size_t kRecordCap = 4096;

// Every name made beside a file is its name with one of these added ("." before it for the hidden
// records); the longest decides how long a file name may be within the 255 bytes of a name.
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::size_t kLongestAddedBytes =
    std::string_view(".").size() + kPartialSuffix.size() + std::string_view(".plan").size() +
    base::kTemporarySuffix.size();
static_assert(kLongestAddedBytes >= std::string_view("..part.state").size());

// The file a partial file or a plan was made for: the service's file id (the address when there
// is none) and the stated size.
struct FileIdentity {
  std::string file;
  std::uint64_t bytes = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Which file on disk a record vouches for.
struct DiskIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string born;  // the birth time and inode generation, as far as the file system tells them
  bool operator==(const DiskIdentity&) const = default;
};

// What the record beside a partial file says.
struct PartialRecord {
  FileIdentity made_for;
  // The answer's validators, kept so that a resume continues the same version of the file.
  std::string etag;
  std::string last_modified;
  DiskIdentity partial;
  std::uint64_t written = 0;           // the partial file held at least this many bytes
  std::optional<std::uint64_t> whole;  // the partial file held the whole of an answer this long
};

// A partial file of ours, made for the file asked for.
struct FoundPartial {
  PartialRecord record;
  std::uint64_t size = 0;
};

// What names the file that leftover segment files were fetched for.
struct SegmentPlanKey {
  FileIdentity made_for;
  std::uint64_t total = 0;
  std::size_t count = 0;
  std::string etag;           // empty when the host sent none
  std::string last_modified;  // likewise
};

// Called after each step that changes what lies beside the file; tests stop the process there.
using DiskStep = std::function<void(std::string_view step)>;

// The record beside a partial file.
std::filesystem::path partial_record_path(const std::filesystem::path& partial_path);

class FilePlace {
 public:
  // Creates the folders missing between the save folder and the target folder (the save folder
  // itself with its parents). The final and partial paths name files of the target folder.
  static std::expected<FilePlace, std::string> open(const std::filesystem::path& save_folder,
                                                    const std::filesystem::path& target_folder,
                                                    const std::filesystem::path& final_path,
                                                    const std::filesystem::path& partial_path,
                                                    DiskStep on_step = {});

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::string& final_name() const { return final_name_; }
  const std::string& partial_name() const { return partial_name_; }
  std::string segment_name(std::size_t index) const;
  std::string plan_name() const;
  std::string record_name() const;

  // The entry's own attributes (a link is not followed); nothing when it is missing.
  std::optional<platform::EntryStatus> status(const std::string& name) const;
  // The size of a plain file; 0 when missing, a link or a folder.
  std::uint64_t file_size(const std::string& name) const;

  // Opens a regular file of the folder without following a link and without waiting (a FIFO is
  // refused, never opened for good); a file with another name elsewhere (a hard link) is refused
  // for writing. O_TRUNC takes effect only after these checks.
  std::expected<base::unique_fd, std::string> open_file(const std::string& name, int flags) const;
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) const;
  void remove(const std::string& name) const;

  // The partial file when it is ours and made for `file`. Nothing when there is none; a partial
  // file of ours made for another file, or shorter than its record says, goes with its record
  // first, and a record that vouches for no partial file goes. The error names a file under one
  // of the names that is not ours: it is not touched.
  std::expected<std::optional<FoundPartial>, std::string> find_partial(
      const FileIdentity& file) const;
  // Only the record that vouches for nothing goes (the file is already complete).
  void drop_stale_record() const;
  // A new empty partial file: the record that names it is in place before the name is. The
  // record is given the partial file's identity.
  std::expected<base::unique_fd, std::string> create_partial(PartialRecord& record) const;
  // The partial file of `found` opened for appending, when it is still the one its record names;
  // a record that says "whole" is rewritten first, as appending ends that.
  std::expected<base::unique_fd, std::string> open_partial_to_append(
      const FoundPartial& found) const;
  // Makes the segment file the partial file, its record (given the file's identity) first.
  std::expected<base::unique_fd, std::string> adopt_as_partial(const std::string& segment,
                                                               PartialRecord& record) const;
  // That the partial file holds the whole of an answer; only after its bytes were written out.
  void mark_partial_whole(PartialRecord record, std::uint64_t partial_size) const;
  // The partial file, then its record: a kill between leaves a record that vouches for nothing.
  void forget_partial() const;

  // Keeps the segment files only when they were fetched for this key, and records the key; false
  // when the record cannot be written. The error names a segment file that is in the way
  // without a plan of ours: it is not touched.
  std::expected<bool, std::string> adopt_segment_plan(const SegmentPlanKey& key) const;
  // Segment files and their plan belong to one partial file; they go when it is taken over or
  // the file is complete. Only the segment files a plan of ours names: without one, nothing.
  void discard_segments() const;

 private:
  void step(std::string_view name) const;

  platform::FolderFd folder_;
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string partial_name_;
  DiskStep on_step_;
};

// After the user deleted `removed_name` from the open folder: the records beside it that now
// vouch for nothing go too (the partial file's record, a plan none of whose segments is left).
void remove_orphaned_records(int folder, const std::string& removed_name);

// Whether the entry is a record the engine wrote (a partial file's record or a plan, or the
// temporary file of one), which is no file of the user's.
bool is_engine_record(int folder, const std::string& name);

}  // namespace tolvdl::download
