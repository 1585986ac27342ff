#include "base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tolvdl::base {
namespace fs = std::filesystem;
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The temporary entry for `name`. A write that replaces the target always uses the same one, so
// that a crash leaves one leftover, which the next write clears; writers racing to create a
// target must not clear each other's.
std::string temporary_name(const std::string& name, const AtomicWrite& how) {
  if (how.replace) return name + std::string(kTemporarySuffix);
  static std::atomic<unsigned> counter{0};
  return name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         std::string(kTemporarySuffix);
}

// Writes all of the bytes; 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The atomic write of the entry `name` of the folder through the entry `temporary`; the paths
// are what an error names.
std::expected<void, AtomicWriteError> write_atomic(int folder, const std::string& name,
                                                   const std::string& temporary,
                                                   const fs::path& name_shown,
                                                   const fs::path& temporary_shown,
                                                   std::string_view bytes, const AtomicWrite& how) {
  const auto failed = [&](bool placing, int error) {
    if (!placing || !how.keep_unplaced) ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(AtomicWriteError{
        .placing = placing, .path = placing ? name_shown : temporary_shown, .error = error});
  };
  // A leftover (or a link someone planted) never receives the bytes: the name is made afresh,
  // and unlink never follows a link.
  if (how.replace) ::unlinkat(folder, temporary.c_str(), 0);
  unique_fd file(::openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!file) {
    // Whatever still holds the name is not ours to remove.
    return std::unexpected(
        AtomicWriteError{.placing = false, .path = temporary_shown, .error = errno});
  }
  if (how.exact_mode && ::fchmod(file.get(), how.mode) != 0) return failed(false, errno);
  if (const int error = write_fully(file.get(), bytes); error != 0) return failed(false, error);
  // The bytes reach the disk before the name does: a crash after the rename must not leave the
  // target empty or cut short.
  if (how.calls.fsync(file.get()) != 0) return failed(false, errno);
  if (file.close() != 0) return failed(false, errno);
  const unsigned flags = how.replace ? 0 : RENAME_NOREPLACE;
  if (how.calls.rename(folder, temporary.c_str(), name.c_str(), flags) != 0) {
    return failed(true, errno);
  }
  how.calls.fsync(folder);
  return {};
}

}  // namespace

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

int unique_fd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int unique_fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release());
}

std::expected<std::string, std::string> read_all(int fd) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (const int error = write_fully(fd, bytes); error != 0) {
    return std::unexpected(system_error_text(error));
  }
  return {};
}

std::expected<std::string, int> read_file(const fs::path& path, Links links) {
  // Non-blocking, so that opening a FIFO in the file's place does not wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  unique_fd file(::open(path.c_str(), flags));
  if (!file) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

SyncCalls system_sync_calls() {
  return SyncCalls{
      .fsync = [](int fd) { return ::fsync(fd); },
      .rename =
          [](int folder, const char* from, const char* to, unsigned flags) {
            if (::renameat2(folder, from, folder, to, flags) == 0) return 0;
            // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
            if (flags == 0 || errno != EINVAL) return -1;
            if (::linkat(folder, from, folder, to, 0) != 0) return -1;
            ::unlinkat(folder, from, 0);
            return 0;
          },
  };
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWrite& how) {
  const fs::path temporary = target.parent_path() / temporary_name(target.filename().native(), how);
  fs::path folder_path = target.parent_path();
  if (folder_path.empty()) folder_path = ".";
  unique_fd folder(::open(folder_path.c_str(), kFolderFlags));
  if (!folder) {
    return std::unexpected(AtomicWriteError{.placing = false, .path = temporary, .error = errno});
  }
  return write_atomic(folder.get(), target.filename().native(), temporary.filename().native(),
                      target, temporary, bytes, how);
}

std::expected<void, AtomicWriteError> write_file_atomic_at(int folder, const std::string& name,
                                                           std::string_view bytes,
                                                           const AtomicWrite& how) {
  const std::string temporary = temporary_name(name, how);
  return write_atomic(folder, name, temporary, name, temporary, bytes, how);
}

void sync_dir(const fs::path& dir) {
  unique_fd folder(::open(dir.c_str(), kFolderFlags));
  if (folder) ::fsync(folder.get());
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace tolvdl::base
