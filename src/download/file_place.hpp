#pragma once
// Where one file of a job is written: its target folder, opened by descriptor below the save
// folder, and the file, its partial file and the records beside it, all reached through that
// descriptor. The save folder is the user's choice and may be reached through a link; below it a
// link is refused, never followed, so no write lands outside the save folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "platform/folder_fd.hpp"

namespace tolvdl::download {

// Shown when a folder or file below the save folder turns out to be a link.
inline constexpr std::string_view kLinkRefused = "保存目录中的“{}”是一个链接，为安全起见拒绝写入";

// What names the file that leftover segment files were fetched for.
struct SegmentPlanKey {
  std::string file_id;
  std::uint64_t expected_bytes = 0;
  std::uint64_t total = 0;
  std::size_t count = 0;
  std::string etag;           // empty when the host sent none
  std::string last_modified;  // likewise
};

// The record beside a partial file that says the partial file holds the whole of an answer.
std::filesystem::path whole_record_path(const std::filesystem::path& partial_path);

class FilePlace {
 public:
  // Creates the folders missing between the save folder and the target folder (the save folder
  // itself with its parents). The final and partial paths name files of the target folder.
  static std::expected<FilePlace, std::string> open(const std::filesystem::path& save_folder,
                                                    const std::filesystem::path& target_folder,
                                                    const std::filesystem::path& final_path,
                                                    const std::filesystem::path& partial_path);

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::string& final_name() const { return final_name_; }
  const std::string& partial_name() const { return partial_name_; }
  std::string segment_name(std::size_t index) const;
  std::string plan_name() const;
  // The record that the partial file holds the whole of an answer.
  std::string whole_name() const;

  // The entry's own attributes (a link is not followed); nothing when it is missing.
  std::optional<platform::EntryStatus> status(const std::string& name) const;
  // The size of a plain file; 0 when missing, a link or a folder.
  std::uint64_t file_size(const std::string& name) const;

  // Opens a file of the folder with O_NOFOLLOW and O_CLOEXEC added; the error is the link text
  // for a link, else the operating system's text.
  std::expected<base::unique_fd, std::string> open_file(const std::string& name, int flags) const;
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) const;
  void remove(const std::string& name) const;

  // The partial file holds the whole of an answer and nothing changed it since.
  bool partial_is_whole(std::uint64_t partial_size) const;
  // Records that; only after the partial file's bytes were written out.
  void mark_partial_whole(std::uint64_t partial_size) const;
  // Before anything changes the partial file.
  void unmark_partial() const { remove(whole_name()); }

  // Keeps the segment files only when they were fetched for this key; records the key.
  void adopt_segment_plan(const SegmentPlanKey& key) const;
  // Segment files and their plan belong to one partial file; they go when it is taken over or
  // the file is complete.
  void discard_segments() const;

 private:
  platform::FolderFd folder_;
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string partial_name_;
};

}  // namespace tolvdl::download
