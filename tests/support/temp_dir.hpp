#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures. A failure fails the running test with the path and lets the
// program go on, so the other tests still run and every TempDir is still removed; read_text then
// gives "".
void write_text(const std::filesystem::path& path, std::string_view bytes);
std::string read_text(const std::filesystem::path& path);
// The file's bytes, or none while it cannot be read: for a file that may rightly be missing,
// such as one a test is waiting for.
std::optional<std::string> read_text_if_any(const std::filesystem::path& path);
// How many bytes the file holds; 0 while it does not exist.
std::uintmax_t bytes_in(const std::filesystem::path& path);
// The names of the entries of a folder, sorted by byte; none when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// The lines of a file (a log, say) that contain `part`; none when the file does not exist.
std::vector<std::string> lines_with(const std::filesystem::path& path, std::string_view part);

}  // namespace tolvdl::testing
