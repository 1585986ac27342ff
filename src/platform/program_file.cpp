/*
 * Reads the kernel's link to the running executable and returns its path, with a flag telling
 * whether that path still leads to the same file by device and inode.
 */
#include "platform/program_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tolvdl::platform {
namespace {

constexpr const char* kSelfLink = "/proc/self/exe";
constexpr std::string_view kDeletedMark = " (deleted)";

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<ProgramFile, std::string> program_file() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelfLink, path.data(), path.size());
    if (n < 0) {
      const int error = errno;
      return std::unexpected(std::string(std::strerror(error)) + " (os error " +
                             std::to_string(error) + ")");
    }
    // readlink does not report a cut result, so one that fills the buffer counts as cut: a
    // 256-byte path is read again with 512 bytes.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // The link itself still leads to the running file, whatever happened to its name.
  struct stat running {};
  const bool known = ::stat(kSelfLink, &running) == 0;
  // Tested before the mark is cut, since a file's real name may end in " (deleted)".
  if (known && same_file(running, path)) return ProgramFile{path, true};
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return ProgramFile{path, known && same_file(running, path)};
}

}  // namespace tolvdl::platform
