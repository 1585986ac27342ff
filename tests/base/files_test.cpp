/*
 * Tests the ownership of file descriptors and the reading and atomic replacing of whole files,
 * using real files in temporary folders. The write tests pass a target, bytes and options, then
 * look at the target's contents and mode, at the temporary name beside it (the target's name with
 * .tmp added) and, after a failure, at the reported step, path and errno value. The order of
 * flushes and rename leaves no trace on disk, so the last write tests pass in their own sync calls
 * that record it.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvdl::base {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

bool is_open(int fd) {
  // F_GETFD changes nothing and fails for a number that is not open. Freed numbers are handed out
  // again, so a file opened between a close and this check could make the closed descriptor look
  // open.
  return ::fcntl(fd, F_GETFD) != -1;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100644 becomes 0644.
  return info.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call sets the new mask and saves the old. The mask
  // belongs to the whole process.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UniqueFd, ClosesExactlyOnceWhateverTheRoad) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    // Of the three owners in this block only third still holds a descriptor at its end, so b is
    // closed once.
    unique_fd first(a);
    unique_fd second(std::move(first));
    EXPECT_FALSE(first) << "a moved-from owner holds nothing";
    EXPECT_EQ(second.get(), a);
    second.reset(b);
    EXPECT_FALSE(is_open(a)) << "reset closes the old descriptor";
    EXPECT_TRUE(is_open(b));
    unique_fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), b);
    EXPECT_TRUE(is_open(b));
  }
  EXPECT_FALSE(is_open(b)) << "the last owner closes it";

  const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c, 0);
  {
    unique_fd owner(c);
    EXPECT_EQ(owner.release(), c);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(c)) << "a released descriptor is the caller's";
  unique_fd closing(c);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(closing);
  EXPECT_FALSE(is_open(c));
  EXPECT_EQ(closing.close(), 0) << "nothing held, nothing closed";
}

TEST(ReadFile, ReadsRegularFilesOnlyAndNamesTheFailure) {
  testing::TempDir temp;
  // Larger than one read, so the loop has to go round.
  std::string large(40000, '\0');
  // The cast keeps the low byte: index 37 gives 259, stored as 3. As 7 is odd, the pattern runs
  // through all 256 byte values, so a reader that stops at a NUL would fall short.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  write_text(temp / "large", large);
  write_text(temp / "small", "abc");
  fs::create_symlink(temp / "small", temp / "link");
  fs::create_directory(temp / "folder");
  // An ordinary blocking open for reading would wait here until a writer came, and the test would
  // hang.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    Links links;
    std::expected<std::string, int> expected;
  };
  const Case cases[] = {
      {"large", Links::Follow, large},
      {"small", Links::Refuse, std::string("abc")},
      {"link", Links::Follow, std::string("abc")},
      {"link", Links::Refuse, std::unexpected(ELOOP)},
      {"missing", Links::Follow, std::unexpected(ENOENT)},
      {"folder", Links::Follow, std::unexpected(EISDIR)},
      {"fifo", Links::Follow, std::unexpected(EINVAL)},  // returns at once: no writer is waited for
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_file(temp / c.name, c.links), c.expected) << c.name;
  }
}

TEST(WriteFileAtomic, ReplacesTheFileWithTheModeGiven) {
  testing::TempDir temp;
  // With 022 a requested 0666 is created as 0644, which lets the steps below tell an exact mode
  // from a narrowed one. 0600 has no bits that 022 removes.
  const ScopedUmask mask(022);
  const fs::path target = temp / "settings.json";
  // Longer than the new contents, so writing over it in place would leave a tail behind.
  write_text(target, "old bytes that are longer");
  ASSERT_TRUE(write_file_atomic(target, "new", {.mode = 0600}));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp / "settings.json.tmp"));

  // The mode is exact unless the umask is to narrow it.
  ASSERT_TRUE(write_file_atomic(target, "wide", {.mode = 0666}));
  EXPECT_EQ(mode_of(target), 0666u);
  ASSERT_TRUE(write_file_atomic(target, "narrowed", {.mode = 0666, .exact_mode = false}));
  EXPECT_EQ(mode_of(target), 0644u);

  // The same through a folder descriptor.
  const unique_fd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write_file_atomic_at(folder.get(), "record", "at", {.mode = 0640}));
  EXPECT_EQ(read_text(temp / "record"), "at");
  EXPECT_EQ(mode_of(temp / "record"), 0640u);
  EXPECT_FALSE(fs::exists(temp / "record.tmp"));
}

TEST(WriteFileAtomic, APlantedTemporaryNameIsNeverFollowed) {
  testing::TempDir temp;
  const fs::path target = temp / "index.json";
  write_text(temp / "elsewhere", "not yours");
  fs::create_symlink(temp / "elsewhere", temp / "index.json.tmp");
  ASSERT_TRUE(write_file_atomic(target, "[]"));
  EXPECT_EQ(read_text(temp / "elsewhere"), "not yours");
  EXPECT_EQ(read_text(target), "[]");
  // Had the planted link itself been renamed into place, reading through it could still give the
  // right bytes; only the type of the name would show it.
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
}

TEST(WriteFileAtomic, FailuresNameTheirStepAndWhatStays) {
  testing::TempDir temp;
  const auto blocked_target = [&](const std::string& name) {
    // A folder that is not empty cannot be renamed over.
    fs::create_directories(temp / name / "occupied");
    return temp / name;
  };

  auto missing = write_file_atomic(temp / "no-folder" / "file", "x");
  ASSERT_FALSE(missing);
  // placing is false when the write fails before the rename, and path then names the temporary
  // file. When the rename fails, placing is true and path names the target.
  EXPECT_FALSE(missing.error().placing);
  EXPECT_EQ(missing.error().path, temp / "no-folder" / "file.tmp");
  EXPECT_EQ(missing.error().error, ENOENT);

  // Something that is not a leftover file holds the temporary name: it is left alone.
  fs::create_directories(temp / "busy.tmp" / "occupied");
  auto busy = write_file_atomic(temp / "busy", "x");
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().placing);
  EXPECT_EQ(busy.error().path, temp / "busy.tmp");
  EXPECT_TRUE(fs::exists(temp / "busy.tmp" / "occupied"));
  EXPECT_FALSE(fs::exists(temp / "busy"));

  const fs::path removed = blocked_target("removed");
  auto unplaced = write_file_atomic(removed, "x");
  ASSERT_FALSE(unplaced);
  EXPECT_TRUE(unplaced.error().placing);
  EXPECT_EQ(unplaced.error().path, removed);
  // A failed rename removes the temporary file by default; with keep_unplaced, below, it stays
  // with its full contents.
  EXPECT_FALSE(fs::exists(temp / "removed.tmp"));

  const fs::path kept = blocked_target("kept");
  auto kept_unplaced = write_file_atomic(kept, "x", {.keep_unplaced = true});
  ASSERT_FALSE(kept_unplaced);
  EXPECT_TRUE(kept_unplaced.error().placing);
  EXPECT_EQ(read_text(temp / "kept.tmp"), "x");
}

TEST(WriteFileAtomic, WithoutReplaceAnExistingTargetStays) {
  testing::TempDir temp;
  const fs::path key = temp / "token.key";
  ASSERT_TRUE(write_file_atomic(key, "first", {.replace = false}));
  EXPECT_EQ(read_text(key), "first");
  auto second = write_file_atomic(key, "second", {.replace = false});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().placing);
  EXPECT_EQ(second.error().error, EEXIST);
  EXPECT_EQ(read_text(key), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1)
      << "no temporary file stays behind";
}

// What the atomic write asked of the disk, in order.
struct SyncRecord {
  std::vector<std::string> steps;
  fs::path folder;

  // The callbacks point back to this record, so it must stay in place and outlive the write that
  // uses them. The system's calls are copied into both, so a step is noted first and then really
  // carried out.
  SyncCalls calls() {
    const SyncCalls system = system_sync_calls();
    return SyncCalls{
        .fsync =
            [this, system](int fd) {
              struct stat info {};
              ::fstat(fd, &info);
              // The size is read at the moment of the flush, so flushing before all bytes were
              // written would show a smaller number.
              steps.push_back(S_ISDIR(info.st_mode)
                                  ? "fsync folder"
                                  : "fsync file of " + std::to_string(info.st_size) + " bytes");
              return system.fsync(fd);
            },
        .rename =
            [this, system](int at, const char* from, const char* to, unsigned flags) {
              steps.push_back(std::string("rename ") + from + " to " + to);
              return system.rename(at, from, to, flags);
            },
    };
  }
};

TEST(WriteFileAtomic, FlushesTheBytesBeforeTheRenameAndTheFolderAfterIt) {
  testing::TempDir temp;
  SyncRecord record;
  ASSERT_TRUE(write_file_atomic(temp / "downloads.json", "[1,2]", {.calls = record.calls()}));
  // Flushing the file first keeps a crash from leaving the target's name on unwritten data;
  // flushing the folder makes the rename itself last.
  EXPECT_EQ(record.steps, (std::vector<std::string>{"fsync file of 5 bytes",
                                                    "rename downloads.json.tmp to downloads.json",
                                                    "fsync folder"}));
  EXPECT_EQ(read_text(temp / "downloads.json"), "[1,2]");
}

TEST(WriteFileAtomic, AFailedFlushNeverReachesTheTarget) {
  testing::TempDir temp;
  const fs::path target = temp / "settings.json";
  write_text(target, "old");
  SyncRecord record;
  SyncCalls calls = record.calls();
  // Only fsync is replaced. The recording rename stays, so an attempted rename would add a second
  // step.
  calls.fsync = [&record](int) {
    record.steps.push_back("fsync failed");
    // Set after push_back, whose allocation may change errno, so that the caller finds EIO.
    errno = EIO;
    return -1;
  };
  auto written = write_file_atomic(target, "new", {.calls = calls});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().placing);
  EXPECT_EQ(written.error().error, EIO);
  EXPECT_EQ(record.steps, std::vector<std::string>{"fsync failed"}) << "no rename after it";
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(fs::exists(temp / "settings.json.tmp"));
}

TEST(SystemErrorText, IsTheOperatingSystemsText) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied");
}

}  // namespace
}  // namespace tolvdl::base
