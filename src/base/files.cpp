#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvdl::base {
namespace {

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error() {
  return std::strerror(errno);
}

}  // namespace

std::expected<std::string, std::string> read_all(int fd) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(os_error());
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error());
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return std::unexpected(os_error());
  }
  return read_all(file.fd);
}

std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode) {
  FileDescriptor file{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (file.fd < 0 || ::fchmod(file.fd, mode) != 0) return std::unexpected(os_error());
  if (auto written = write_all(file.fd, bytes); !written) return written;
  if (::fsync(file.fd) != 0) return std::unexpected(os_error());
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  FileDescriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
}

}  // namespace tolvdl::base
