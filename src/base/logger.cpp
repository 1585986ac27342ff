#include "base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tolvdl::base {
namespace {

// Log lines may carry device ids and service answers; other users have no business reading them.
constexpr mode_t kLogFileMode = 0600;
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr int kNoLogger = -1;

struct LogFile {
  std::filesystem::path path;
  int fd = -1;
  std::size_t size = 0;
  // Only regular files are kept under the limit: a device or pipe (say /dev/stderr) must never
  // be deleted.
  bool regular = false;
};

struct Logger {
  std::mutex mutex;
  bool to_stdout = false;
  std::size_t file_limit = kLogFileLimit;
  std::vector<LogFile> files;
  // Read without the mutex so that a dropped record costs no lock.
  std::atomic<int> minimum{kNoLogger};
};

// Never destroyed: threads that are still running at exit may log while statics go away.
Logger& logger() {
  static Logger& instance = *new Logger;
  return instance;
}

int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, kLogFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_file(LogFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.size = 0;
}

// Reads size and kind of the open file; false with errno set when fstat fails.
bool read_state(LogFile& file) {
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  file.regular = S_ISREG(st.st_mode);
  file.size = file.regular ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

// Deletes the file and starts an empty one under the same name. The old descriptor is closed
// only after the new file exists, so the new file cannot reuse the old one's inode. When the
// folder forbids deleting, the truncating open still leaves an empty file behind.
bool start_afresh(LogFile& file) {
  ::unlink(file.path.c_str());
  const int fd = open_retrying(file.path, kOpenFlags | O_TRUNC);
  const int saved = errno;
  close_file(file);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  file.fd = fd;
  file.size = 0;
  return true;
}

std::expected<LogFile, std::string> open_log_file(const std::filesystem::path& path,
                                                  std::size_t limit) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return std::unexpected("cannot create the log folder " + folder.string() + ": " +
                             ec.message());
    }
  }
  LogFile file{.path = path};
  file.fd = open_retrying(path, kOpenFlags);
  if (file.fd < 0 || !read_state(file)) {
    const std::string text =
        "cannot open the log file " + path.string() + ": " + system_error_text(errno);
    close_file(file);
    return std::unexpected(text);
  }
  if (file.regular && file.size >= limit && !start_afresh(file)) {
    return std::unexpected("cannot start the log file " + path.string() +
                           " afresh: " + system_error_text(errno));
  }
  return file;
}

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// One write() per line: with O_APPEND the kernel then places the line whole, never split.
void write_line(LogFile& file, std::string_view line, std::size_t limit) {
  if (file.fd < 0) {
    // A file lost in an earlier rotation (its folder was gone, say) is tried again.
    file.fd = open_retrying(file.path, kOpenFlags);
    if (file.fd < 0) return;
    if (!read_state(file)) {
      close_file(file);
      return;
    }
  }
  if (file.regular && file.size > 0 && file.size + line.size() > limit && !start_afresh(file)) {
    return;
  }
  ssize_t written;
  do {
    written = ::write(file.fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written > 0) file.size += static_cast<std::size_t>(written);
}

void append_number(std::string& out, long long value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int pad = count; pad < width; ++pad) out += '0';
  while (count > 0) out += digits[--count];
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u{";
      append_hex(out, byte);
      out += '}';
    } else {
      out += c;  // UTF-8 sequences pass through as they are
    }
  }
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) noexcept {
  using namespace std::chrono;
  try {
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    std::string out;
    out.reserve(32 + target.size() + message.size());
    out += '[';
    append_number(out, static_cast<int>(date.year()), 4);
    out += '-';
    append_number(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_number(out, static_cast<unsigned>(date.day()), 2);
    out += "][";
    append_number(out, time.hours().count(), 2);
    out += ':';
    append_number(out, time.minutes().count(), 2);
    out += ':';
    append_number(out, time.seconds().count(), 2);
    out += "][";
    append_escaped(out, target);
    out += "][";
    out += log_level_name(level);
    out += "] ";
    append_escaped(out, message);
    return out;
  } catch (...) {
    return {};
  }
}

std::expected<void, std::string> init_logger(const LogConfig& config) {
  try {
    Logger& state = logger();
    // Opened under the lock: the earlier logger may be writing to the same files, and the sizes
    // read here must not go stale before the swap.
    std::lock_guard lock(state.mutex);
    std::vector<LogFile> files;
    for (const auto& path : config.files) {
      auto opened = open_log_file(path, config.file_limit);
      if (!opened) {
        for (auto& file : files) close_file(file);
        return std::unexpected(std::move(opened.error()));
      }
      bool duplicate = false;
      for (const auto& file : files) duplicate = duplicate || same_file(file.fd, opened->fd);
      if (duplicate) {
        close_file(*opened);  // one record, one line, even when a file is named twice
      } else {
        files.push_back(std::move(*opened));
      }
    }
    for (auto& file : state.files) close_file(file);
    state.files = std::move(files);
    state.to_stdout = config.to_stdout;
    state.file_limit = config.file_limit;
    state.minimum.store(static_cast<int>(config.minimum));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot set up the logger: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("cannot set up the logger"));
  }
}

void shutdown_logger() noexcept {
  try {
    Logger& state = logger();
    std::lock_guard lock(state.mutex);
    state.minimum.store(kNoLogger);
    for (auto& file : state.files) close_file(file);
    state.files.clear();
    state.to_stdout = false;
  } catch (...) {
  }
}

bool log_enabled(LogLevel level) noexcept {
  return static_cast<int>(level) <= logger().minimum.load(std::memory_order_relaxed);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (!log_enabled(level)) return;
  try {
    Logger& state = logger();
    std::lock_guard lock(state.mutex);
    // Checked again: shutdown or a stricter logger may have come in while waiting for the lock.
    if (static_cast<int>(level) > state.minimum.load()) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
    if (line.empty()) return;
    line += '\n';
    if (state.to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    for (auto& file : state.files) write_line(file, line, state.file_limit);
  } catch (...) {
  }
}

}  // namespace tolvdl::base
