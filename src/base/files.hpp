#pragma once
// The program's one layer over POSIX files: an owning descriptor, whole reads and writes, and
// the atomic replacement of a file. Errors are errno values or the operating system's text.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvdl::base {

// The operating system's text for an errno value ("No such file or directory").
std::string system_error_text(int error);

// An open descriptor, closed exactly once: when its owner goes, on reset() or on close().
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this owner holds none afterwards.
  int release() noexcept;
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now, for callers that must know whether the close failed (a write that the kernel
  // reports only then): 0, or -1 with errno set. 0 when nothing is held.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The bytes of an open file from where it stands to its end.
std::expected<std::string, std::string> read_all(int fd);
// Writes all of the bytes to an open file, however many writes that takes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

enum class Links { Follow, Refuse };

// The bytes of a regular file, or the errno of the failure: EISDIR for a folder, EINVAL for
// anything else that is not a regular file (a FIFO in its place never hangs the reader), ELOOP
// for a link when links are refused.
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          Links links = Links::Follow);

// The calls whose order decides what a crash leaves behind. Tests replace them to watch that
// order; everyone else keeps the defaults.
struct SyncCalls {
  std::function<int(int fd)> fsync;
  // renameat2(2): flags 0 replaces the target, RENAME_NOREPLACE does not.
  std::function<int(int folder, const char* from, const char* to, unsigned flags)> rename;
};
SyncCalls system_sync_calls();

// What a replacing atomic write adds to the target's name for its temporary sibling.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

struct AtomicWrite {
  unsigned mode = 0600;
  // False lets the process's umask narrow the mode, as for any other file the program creates.
  bool exact_mode = true;
  // False keeps an existing target: the write then fails with EEXIST at the placing step. Writers
  // that race to create the target each write a temporary file of their own, and one wins.
  bool replace = true;
  // The written temporary file stays when it cannot be put in place, instead of being removed.
  bool keep_unplaced = false;
  SyncCalls calls = system_sync_calls();
};

struct AtomicWriteError {
  bool placing = false;        // false: the temporary file failed; true: putting it in place did
  std::filesystem::path path;  // the temporary file, or the target when placing failed
  int error = 0;               // errno
};

// Replaces the target in one step, so that a reader (or a crash) sees the old bytes or all of
// the new ones: writes them to a fresh temporary sibling ("<target>.tmp" when it replaces) with
// the mode, flushes it to the disk, renames it over the target, then flushes the folder so that
// the rename itself survives a crash.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWrite& how = {});
// The same for the entry `name` of an open folder; the error's path is the entry's name.
std::expected<void, AtomicWriteError> write_file_atomic_at(int folder, const std::string& name,
                                                           std::string_view bytes,
                                                           const AtomicWrite& how = {});

// Flushes a folder's entries (a rename or removal in it) to the disk; failures are of no
// consequence.
void sync_dir(const std::filesystem::path& dir);

// Removes a file if it is there; a failure is of no consequence to the caller.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tolvdl::base
