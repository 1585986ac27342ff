/*
 * Tests the form of a log line and the logger that writes such lines to standard output and files.
 * The line tests call format_log_line with given times; the others install a configuration with
 * init_logger, log records and take the outputs apart with lines_of and parse_line. The installed
 * logger is shared by the whole process: a successful init_logger replaces it, a failed one leaves
 * it as it was, and after shutdown_logger records are dropped. Tests that install one use the
 * LoggerFiles fixture, which shuts it down after each test.
 */
#include "base/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include "support/temp_dir.hpp"

namespace tolvdl::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using tolvdl::testing::read_text;
using tolvdl::testing::write_text;

// Month, day, hour, minute and second all differ and have one digit, so swapped fields and missing
// leading zeros show in the stamp.
const sys_seconds kFixedTime = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;

// One parsed line of a log output; nullopt when the text is not one whole line of the form.
struct ParsedLine {
  std::string target;
  std::string level;
  std::string message;
};

// By hand rather than with std::regex, which recurses per character and overflows the stack on
// the long lines these tests write.
std::optional<ParsedLine> parse_line(const std::string& line) {
  // Each d stands for a digit, the other characters for themselves. The pattern is 23 characters
  // long and ends with the bracket that opens the target, so the target starts at index 23.
  const std::string_view stamp = "[dddd-dd-dd][dd:dd:dd][";
  if (line.size() < stamp.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return std::nullopt;
  }
  for (const char c : line) {
    // char may be signed; UTF-8 bytes from 0x80 up would then be negative and wrongly count as
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;  // an escape was missed
  }
  // In "[2026-01-02][03:04:05][t][INFO] m" target_end is 24, the level starts at 26, level_end is
  // 30 and the message starts at 32. The first "][" ends the target, so a target holding that pair
  // itself would be split too early.
  const std::size_t target_end = line.find("][", stamp.size());
  if (target_end == std::string::npos) return std::nullopt;
  const std::size_t level_end = line.find("] ", target_end + 2);
  if (level_end == std::string::npos) return std::nullopt;
  ParsedLine parsed{line.substr(stamp.size(), target_end - stamp.size()),
                    line.substr(target_end + 2, level_end - target_end - 2),
                    line.substr(level_end + 2)};
  for (const char* name : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}) {
    if (parsed.level == name) return parsed;
  }
  return std::nullopt;
}

// Splits an output into its lines; every record must end with its line break.
std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "output ends inside a line";
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line break is not returned; the check above has already reported it. Two
  // breaks in a row give an empty line, which parse_line refuses.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The length a record takes in a file, line break included; it does not depend on the time.
std::size_t line_length(std::string_view target, LogLevel level, std::string_view message) {
  return format_log_line(kFixedTime, target, level, message).size() + 1;
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied, since setenv may overwrite or free the text that getenv points to. An unset TZ
    // leaves saved_ without a value, which the destructor tells apart from a TZ set to empty text.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Points standard output at a file. The file is read without flushing stdio first, so a record
// that the logger left in the stream's buffer does not show.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file) : file_(std::move(file)) {
    // Sends out what stdio still holds, so that earlier output reaches the real standard output
    // and not the file.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    // Flushed while standard output still points at the file; after the dup2 the leftover text
    // would land in the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  std::string text() const { return read_text(file_); }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST(LogLine, HasTheFormForEachLevel) {
  const struct {
    LogLevel level;
    std::string expected;
  } cases[] = {
      {LogLevel::Error, "[2026-01-02][03:04:05][tolvdl_lib::api][ERROR] request failed"},
      {LogLevel::Warn, "[2026-01-02][03:04:05][tolvdl_lib::api][WARN] request failed"},
      {LogLevel::Info, "[2026-01-02][03:04:05][tolvdl_lib::api][INFO] request failed"},
      {LogLevel::Debug, "[2026-01-02][03:04:05][tolvdl_lib::api][DEBUG] request failed"},
      {LogLevel::Trace, "[2026-01-02][03:04:05][tolvdl_lib::api][TRACE] request failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(kFixedTime, kLogApi, c.level, "request failed"), c.expected);
  }
}

TEST(LogLine, StampsUtcCutToTheSecond) {
  // A zone far from UTC, so that local time would show.
  const ScopedTimeZone zone("XST-8");
  const struct {
    system_clock::time_point when;
    std::string stamp;
  } cases[] = {
      {kFixedTime + 999ms, "[2026-01-02][03:04:05]"},
      {sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms, "[1999-12-31][23:59:59]"},
      {sys_days{2024y / 2 / 29} + 16h + 30min, "[2024-02-29][16:30:00]"},
      {system_clock::time_point{}, "[1970-01-01][00:00:00]"},
      // Before the epoch the second is floored, not cut towards zero.
      {system_clock::time_point{} - 500ms, "[1969-12-31][23:59:59]"},
  };
  for (const auto& c : cases) {
    // For 500 ms before the epoch, flooring gives second -1, the last second of 1969; cutting
    // towards zero would give second 0 and the stamp of 1970-01-01.
    EXPECT_EQ(format_log_line(c.when, "t", LogLevel::Info, "m"), c.stamp + "[t][INFO] m");
  }
}

TEST(LogLine, EscapesControlCharactersInTargetAndMessage) {
  const struct {
    // The case with a NUL passes its length of 7, because a string built from the bare literal
    // would end after the first three characters.
    std::string raw;
    std::string shown;
  } cases[] = {
      {"line one\nline two", R"(line one\nline two)"},
      {"crlf\r\n", R"(crlf\r\n)"},
      {"a\tb", R"(a\tb)"},
      {"\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {std::string("nul\0end", 7), R"(nul\u{00}end)"},
      {"\x01\x1f\x7f", R"(\u{01}\u{1f}\u{7f})"},
      // Backslashes stay, so an escaped form in the text is not told apart from an escape.
      {R"(C:\dir\n)", R"(C:\dir\n)"},
      // UTF-8, and bytes that are not, pass through unchanged.
      {"下载完成 ✓ é", "下载完成 ✓ é"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    // The same text goes in as target and as message, so both must be escaped alike: a raw line
    // break in either would split the record.
    EXPECT_EQ(format_log_line(kFixedTime, c.raw, LogLevel::Warn, c.raw),
              "[2026-01-02][03:04:05][" + c.shown + "][WARN] " + c.shown)
        << "raw: " << c.raw;
  }
}

// Each test gets a folder of its own; the logger is shut down before the folder goes.
class LoggerFiles : public ::testing::Test {
 protected:
  void TearDown() override { shutdown_logger(); }

  LogConfig files_config(std::vector<fs::path> files, std::size_t limit = kLogFileLimit) const {
    LogConfig config;
    config.to_stdout = false;
    config.files = std::move(files);
    config.file_limit = limit;
    return config;
  }

  void init(const LogConfig& config) {
    const auto installed = init_logger(config);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }

  // Descriptors of this process that point into the test folder, deleted files included.
  std::vector<std::string> open_files_in_dir() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      // The link of a deleted file reads as its old path with " (deleted)" added, so the prefix
      // still matches. The iterator's own descriptor points into /proc and does not.
      if (!ec && target.string().starts_with(dir_.string())) found.push_back(target.string());
    }
    return found;
  }

  tolvdl::testing::TempDir temp_;
  // Must be declared after temp_: members are set up in declaration order, and this one reads
  // temp_.
  const fs::path dir_ = temp_.path();
};

TEST_F(LoggerFiles, WritesOnlyRecordsAtOrAboveTheMinimum) {
  const struct {
    std::optional<LogLevel> minimum;  // nullopt: the default
    std::vector<std::string> written;
  } cases[] = {
      {std::nullopt, {"ERROR", "WARN", "INFO"}},
      {LogLevel::Error, {"ERROR"}},
      {LogLevel::Trace, {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    const fs::path file = dir_ / ("round" + std::to_string(round++) + ".log");
    LogConfig config = files_config({file});
    if (c.minimum) config.minimum = *c.minimum;
    init(config);
    std::vector<std::string> enabled;
    for (const LogLevel level :
         {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
      if (log_enabled(level)) enabled.emplace_back(log_level_name(level));
    }
    // The same list is expected from log_enabled and from the file, so asking first and simply
    // logging must agree.
    EXPECT_EQ(enabled, c.written);
    log_error(kLogDownload, "at ERROR");
    log_warn(kLogDownload, "at WARN");
    log_info(kLogDownload, "at INFO");
    log_debug(kLogDownload, "at DEBUG");
    log_trace(kLogDownload, "at TRACE");

    std::vector<std::string> levels;
    for (const auto& line : lines_of(read_text(file))) {
      const auto parsed = parse_line(line);
      ASSERT_TRUE(parsed) << line;
      EXPECT_EQ(parsed->target, kLogDownload);
      EXPECT_EQ(parsed->message, "at " + parsed->level);
      levels.push_back(parsed->level);
    }
    EXPECT_EQ(levels, c.written);
  }
}

TEST_F(LoggerFiles, WritesEachRecordToEveryOutputAndCreatesFolders) {
  const fs::path deep = dir_ / "a" / "b" / "c" / "deep.log";
  const fs::path flat = dir_ / "flat.log";
  LogConfig config = files_config({deep, flat});
  config.to_stdout = true;
  init(config);
  std::string out;
  {
    const StdoutCapture capture(dir_ / "stdout");
    log_warn(kLogStore, "settings saved\tto disk");
    // Read while the capture is still in place. Its destructor flushes stdio, so reading later
    // would hide a record left in the buffer.
    out = capture.text();
  }

  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  const auto parsed = parse_line(lines[0]);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ(parsed->level, "WARN");
  EXPECT_EQ(parsed->message, R"(settings saved\tto disk)");
  // The whole text is compared, stamp included, so formatting the record with a fresh time for
  // each output could fail here when the second changes.
  EXPECT_EQ(read_text(deep), out);
  EXPECT_EQ(read_text(flat), out);

  config.to_stdout = false;
  init(config);
  {
    const StdoutCapture capture(dir_ / "stdout");
    log_info(kLogStore, "quiet");
    EXPECT_EQ(capture.text(), "");
  }
  // One record from each set-up: installing a logger again on a short file appends to it.
  EXPECT_EQ(lines_of(read_text(flat)).size(), 2u);
}

TEST_F(LoggerFiles, AppendsOrStartsAfreshBeforeEachLine) {
  const std::string short_message = "twenty-byte message.";
  // A line takes 23 bytes up to the target, 8 for "][INFO] ", 20 for the message and 1 for the
  // break, so 52 plus the target's length. An existing 39,990 bytes and one such line together
  // pass 40,000.
  const std::size_t short_line = line_length(kLogApp, LogLevel::Info, short_message);
  enum class Outcome { Appended, Afresh };
  // A line starts the file afresh when it and the existing bytes together pass the limit; reaching
  // the limit exactly is allowed. An empty file takes even the 50,000-byte message, as starting
  // afresh would gain no room.
  const struct {
    const char* name;
    std::size_t existing;
    std::size_t message_size;
    Outcome outcome;
  } cases[] = {
      {"39,990 bytes", 39'990, short_message.size(), Outcome::Afresh},
      {"39,000 bytes", 39'000, short_message.size(), Outcome::Appended},
      {"line ends exactly at the limit", kLogFileLimit - short_line, short_message.size(),
       Outcome::Appended},
      {"line ends one byte past the limit", kLogFileLimit - short_line + 1, short_message.size(),
       Outcome::Afresh},
      {"oversized line into an empty file", 0, 50'000, Outcome::Appended},
      {"oversized line after one record", 40, 50'000, Outcome::Afresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = dir_ / c.name / "logs";
    const fs::path file = logs / "app.log";
    const fs::path held = dir_ / c.name / "held";  // a second name keeps the old file readable
    fs::create_directories(logs);
    const std::string before(c.existing, 'x');
    write_text(file, before);
    fs::create_hard_link(file, held);

    init(files_config({file}));
    const std::string message =
        c.message_size == short_message.size() ? short_message : std::string(c.message_size, 'm');
    log_info(kLogApp, message);
    shutdown_logger();

    const std::string after = read_text(file);
    if (c.outcome == Outcome::Appended) {
      ASSERT_EQ(after.size(), c.existing + line_length(kLogApp, LogLevel::Info, message));
      EXPECT_EQ(after.substr(0, c.existing), before);
    } else {
      // Deleted, not cut: the old file lives on under its second name, untouched.
      EXPECT_EQ(read_text(held), before);
      ASSERT_EQ(after.size(), line_length(kLogApp, LogLevel::Info, message));
    }
    // The x bytes have no line break and run straight into the appended line, so they are cut off
    // before parsing.
    const auto lines = lines_of(after.substr(c.outcome == Outcome::Appended ? c.existing : 0));
    ASSERT_EQ(lines.size(), 1u);
    const auto parsed = parse_line(lines[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message, message);
    // No earlier generation is kept beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator{}), 1);
  }
}

// Set-up judges the existing size alone, as no line is waiting yet: 39,999 bytes stay, but exactly
// 40,000 are already too many. A write, by contrast, may fill the file up to the limit itself.
TEST_F(LoggerFiles, StartsAFileAtTheLimitAfreshWhenSetUp) {
  const struct {
    std::size_t existing;
    std::size_t after_init;
  } cases[] = {{39'999, 39'999}, {40'000, 0}, {45'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const fs::path file = dir_ / (std::to_string(c.existing) + ".log");
    const fs::path held = dir_ / (std::to_string(c.existing) + ".held");
    write_text(file, std::string(c.existing, 'x'));
    fs::create_hard_link(file, held);
    init(files_config({file}));
    EXPECT_EQ(fs::file_size(file), c.after_init);
    EXPECT_EQ(fs::file_size(held), c.existing);
    shutdown_logger();
  }
}

TEST_F(LoggerFiles, KeepsStartingAfreshUnderASmallLimit) {
  // Equal lines, three to a file: after eight records the file holds the seventh and eighth.
  const std::size_t length = line_length(kLogApp, LogLevel::Info, "record 0");
  const fs::path file = dir_ / "small.log";
  init(files_config({file}, 3 * length));
  // Records 1 to 3 fill the file exactly, 4 starts it afresh, 7 does so again, and 8 is added
  // after it.
  for (int i = 1; i <= 8; ++i) log_info(kLogApp, "record " + std::to_string(i));

  std::vector<std::string> messages;
  for (const auto& line : lines_of(read_text(file)))
    messages.push_back(parse_line(line).value().message);
  EXPECT_EQ(messages, (std::vector<std::string>{"record 7", "record 8"}));
}

TEST_F(LoggerFiles, FailedSetUpKeepsTheEarlierLogger) {
  const fs::path plain = dir_ / "plain";
  write_text(plain, "not a folder");
  const fs::path folder = dir_ / "folder.log";
  fs::create_directories(folder);
  const struct {
    const char* name;
    fs::path bad;
    // In the first case this is plain/sub, the folder that cannot be made, and not the log file
    // asked for.
    fs::path named;  // the path the text must name
    int error;
  } cases[] = {
      {"folder under a regular file", plain / "sub" / "app.log", plain / "sub", ENOTDIR},
      {"file under a regular file", plain / "app.log", plain, ENOTDIR},
      {"a folder where the file should be", folder, folder, EISDIR},
  };
  const fs::path earlier = dir_ / "earlier.log";
  const fs::path other = dir_ / "other.log";
  init(files_config({earlier}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // other comes before the path that fails, and minimum and to_stdout differ from the earlier
    // logger's. A set-up applied in part would show as a line in other, a debug record or text on
    // standard output.
    LogConfig config = files_config({other, c.bad});
    config.minimum = LogLevel::Trace;
    config.to_stdout = true;
    const auto installed = init_logger(config);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.named.string()), std::string::npos) << installed.error();
    EXPECT_NE(installed.error().find(std::system_category().message(c.error)), std::string::npos)
        << installed.error();

    {
      const StdoutCapture capture(dir_ / "stdout");
      log_info(kLogApp, c.name);
      log_debug(kLogApp, "dropped by the earlier minimum");
      std::fflush(stdout);
      EXPECT_EQ(capture.text(), "");
    }
    const auto lines = lines_of(read_text(earlier));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(parse_line(lines.back()).value().message, c.name);
    EXPECT_EQ(read_text(other), "");
  }
  EXPECT_EQ(lines_of(read_text(earlier)).size(), std::size(cases));
}

TEST_F(LoggerFiles, IgnoresAFileThatCannotBeWritten) {
  // /dev/full opens normally but fails writes with ENOSPC, so the error comes while logging and
  // not during set-up.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const fs::path file = dir_ / "app.log";
  init(files_config({"/dev/full", file}));
  log_error(kLogApp, "first");
  log_error(kLogApp, "second");
  const auto lines = lines_of(read_text(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[1]).value().message, "second");
  // Starting a file afresh deletes it; the device must not be lost that way after a failed write.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(LoggerFiles, WritesOneLineWhenAFileIsNamedTwice) {
  const fs::path file = dir_ / "app.log";
  // Both paths lead to one file, but the second has a dot folder in it, so comparing them as plain
  // text would miss that.
  init(files_config({file, dir_ / "." / "app.log"}));
  log_info(kLogApp, "once");
  EXPECT_EQ(lines_of(read_text(file)).size(), 1u);
}

TEST_F(LoggerFiles, ShutdownClosesFilesAndDropsRecords) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  init(files_config({first}));
  log_info(kLogApp, "one");
  init(files_config({second}));
  EXPECT_EQ(open_files_in_dir(), std::vector<std::string>{second.string()});
  log_info(kLogApp, "two");
  shutdown_logger();
  EXPECT_TRUE(open_files_in_dir().empty());
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  // Logging after shutdown is allowed. The line counts below show that this record reached neither
  // file.
  log_error(kLogApp, "three");

  const auto first_lines = lines_of(read_text(first));
  const auto second_lines = lines_of(read_text(second));
  ASSERT_EQ(first_lines.size(), 1u);
  ASSERT_EQ(second_lines.size(), 1u);
  EXPECT_EQ(parse_line(first_lines[0]).value().message, "one");
  EXPECT_EQ(parse_line(second_lines[0]).value().message, "two");
}

TEST_F(LoggerFiles, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  constexpr std::size_t kSmallLimit = 2'000;  // a few dozen lines: the file restarts often
  // Lengths differ per record, so a torn or merged line cannot look whole.
  const auto padding = [](int thread, int record) {
    // Between 1 and 40 characters: thread 2 with record 30 gives (14 + 30) % 40 + 1 = 5.
    return std::string(static_cast<std::size_t>((thread * 7 + record) % 40 + 1), 'p');
  };
  const std::regex body(R"(worker (\d+) record (\d+) (p+))");
  const auto check_message = [&](const std::string& message) -> std::optional<std::pair<int, int>> {
    std::smatch m;
    if (!std::regex_match(message, m, body)) return std::nullopt;
    const int thread = std::stoi(m[1]);
    const int record = std::stoi(m[2]);
    // The padding is worked out again from the two numbers, so a line whose tail came from another
    // record is caught unless both lengths happen to agree.
    if (m[3] != padding(thread, record)) return std::nullopt;
    return std::pair{thread, record};
  };

  const fs::path file = dir_ / "busy.log";
  LogConfig config = files_config({file}, kSmallLimit);
  config.to_stdout = true;
  init(config);
  std::string out;
  {
    const StdoutCapture capture(dir_ / "stdout");
    std::latch start(kThreads);
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the thread runs. What is taken by reference
      // is declared before workers and so outlives the threads.
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kRecords; ++n) {
          log_info(kLogDownload, "worker " + std::to_string(t) + " record " + std::to_string(n) +
                                     " " + padding(t, n));
        }
      });
    }
    workers.clear();  // joins
    out = capture.text();
  }

  // Standard output has every record, whole, once, and each worker's in its order.
  std::map<int, int> next;
  for (const auto& line : lines_of(out)) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed) << line;
    const auto id = check_message(parsed->message);
    ASSERT_TRUE(id) << line;
    // A new map entry starts at 0, so each worker must begin with record 0 and go up by one; a
    // lost, doubled or swapped record fails here.
    ASSERT_EQ(id->second, next[id->first]) << line;
    ++next[id->first];
  }
  // A worker whose records were all lost would have no entry, and the loop below would pass it
  // over.
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kRecords) << "worker " << thread;

  // The file restarted many times; what it holds now is whole lines within the limit.
  const std::string kept = read_text(file);
  EXPECT_LE(kept.size(), kSmallLimit);
  const auto lines = lines_of(kept);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed) << line;
    // Only whole lines are checked, not their number: earlier records went with the deleted files,
    // and how many remain depends on how the threads interleaved.
    EXPECT_TRUE(check_message(parsed->message)) << line;
  }
}

}  // namespace
}  // namespace tolvdl::base
