/*
 * Gives tests a temporary folder that is deleted with its TempDir object, and small helpers to
 * write, read and list files. A failure in write_text or read_text is reported as a non-fatal test
 * failure; bytes_in and names_in return zero or nothing instead.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tolvdl::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvdl-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests take write access away to provoke failures; give it back so everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Runs before the iterator moves on, because that step is what enters the folder. Symlinks are
    // skipped: chmod would follow them and change their target.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::string read_text(const std::filesystem::path& path) {
  auto text = read_text_if_any(path);
  if (!text) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::move(*text);
}

// An empty file gives an empty string; only a failed open gives nullopt.
std::optional<std::string> read_text_if_any(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

std::uintmax_t bytes_in(const std::filesystem::path& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path, missing);
  // On an error file_size returns the largest possible value, so it is replaced by 0.
  return missing ? 0 : size;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       it != std::filesystem::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_with(const std::filesystem::path& path, std::string_view part) {
  std::vector<std::string> found;
  // A file that does not exist yields no lines and no test failure.
  if (!std::filesystem::exists(path)) return found;
  const std::string text = read_text(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline: "a\nb" gives "a" and "b", while "a\n" gives just "a".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(std::move(line));
    start = end + 1;
  }
  return found;
}

}  // namespace tolvdl::testing
