// The engine's command-line front killed with SIGKILL at chosen phases of a transfer, then run
// again: whatever it left behind, a later run ends with exactly the host's bytes or fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/eventually.hpp"
#include "support/file_host.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;

constexpr auto kDeadline = 20s;
constexpr int kKilled = -9;

class FetchKillTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder()); }

  fs::path folder() const { return temp / "save"; }
  fs::path output() const { return folder() / "file.bin"; }

  // tolvdl_fetch for the host's path; its standard error goes to a file of the test, and its
  // standard input comes from `input` (opened for reading and writing) when one is named. It
  // kills itself after step `die_at_step` of the changes beside the file (0: never).
  pid_t start(const std::string& path, std::uint64_t bytes, int segments,
              const fs::path& input = {}, std::uint64_t die_at_step = 0,
              const std::string& name = "file.bin") {
    std::vector<std::string> args = {TOLVDL_FETCH,
                                     host.url(path),
                                     folder() / name,
                                     "--bytes",
                                     std::to_string(bytes),
                                     "--segments",
                                     std::to_string(segments),
                                     "--min-mb",
                                     "0",
                                     "--die-at-step",
                                     std::to_string(die_at_step)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (temp / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!input.empty())
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDWR, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The exit code of a run to its end (kKilled when it killed itself), with what it wrote to
  // standard error.
  std::pair<int, std::string> run(const std::string& path, std::uint64_t bytes, int segments,
                                  const fs::path& input = {}, std::uint64_t die_at_step = 0,
                                  const std::string& name = "file.bin") {
    const pid_t pid = start(path, bytes, segments, input, die_at_step, name);
    if (pid < 0) return {-1, "cannot start"};
    int status = 0;
    if (!testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kDeadline)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, "did not end"};
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {kKilled, ""};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(temp / "stderr")};
  }

  // Starts a run and kills it once `phase_reached` holds; false when it never did.
  bool kill_when(const std::string& path, std::uint64_t bytes, int segments,
                 const std::function<bool()>& phase_reached) {
    const pid_t pid = start(path, bytes, segments);
    if (pid < 0) return false;
    bool ended = false;
    int status = 0;
    const bool reached = testing::eventually(
        [&] {
          if (phase_reached()) return true;
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          return ended;
        },
        kDeadline);
    if (ended) return false;  // before the phase
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return reached;
  }

  std::uint64_t size_of(const std::string& name) const {
    std::error_code error;
    const auto size = fs::file_size(folder() / name, error);
    return error ? 0 : size;
  }

  std::vector<std::string> names() const { return testing::names_in(folder()); }

  testing::TempDir temp;
  testing::FileHost host;
};

TEST_F(FetchKillTest, AKillBetweenTheSegmentsAndTheMergeCostsOnlyTheMissingRange) {
  const std::string content = testing::make_content(4000, 11);
  host.serve("/f", content);
  // The last range sends a little, then waits until the kill.
  host.add_rule(testing::range_is({3000, 3999}), testing::stall_mid_body(10), 1);
  // The kill also waits for the stalled range to be asked for: its one stall is then spent, and
  // the resume is answered in full.
  ASSERT_TRUE(kill_when("/f", content.size(), 4, [&] {
    const auto asked = host.ranges("/f");
    return size_of("file.bin.part.seg0") == 1000 && size_of("file.bin.part.seg1") == 1000 &&
           size_of("file.bin.part.seg2") == 1000 &&
           std::ranges::find(asked, "bytes=3000-3999") != asked.end();
  }));
  EXPECT_FALSE(fs::exists(output()));

  host.clear_records();
  const auto [code, text] = run("/f", content.size(), 4);
  ASSERT_EQ(code, 0) << text;
  EXPECT_EQ(host.ranges("/f"), (std::vector<std::string>{"bytes=0-0", "bytes=3000-3999"}));
  EXPECT_TRUE(read_text(output()) == content);
  EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
}

// The grant states 1000 bytes; the host serves 1200 with their length.
TEST_F(FetchKillTest, BytesPastTheStatedSizeFromAKilledRunAreNeverTakenAsTheFile) {
  const std::string content = testing::make_content(1200, 12);
  host.serve("/f", content);
  // The first 1000 bytes at once, the rest slowly, so that the kill falls past 1000.
  testing::Behaviour slow_tail = testing::drip(50, 300ms);
  slow_tail.stall_after_bytes = 1000;
  host.add_rule(testing::any_request(), slow_tail, 1);
  ASSERT_TRUE(kill_when("/f", 1000, 1, [&] {
    const auto size = size_of("file.bin.part");
    return size > 1000 && size < 1200;
  }));

  const auto [code, text] = run("/f", 1000, 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "文件不完整（1200 / 1000 字节），请重新下载\n");
  EXPECT_FALSE(fs::exists(output()));

  host.clear_records();
  const auto [last_code, last_text] = run("/f", 1000, 1);
  ASSERT_EQ(last_code, 0) << last_text;
  EXPECT_TRUE(host.served("/f").empty()) << "the whole answer on disk is renamed";
  EXPECT_TRUE(read_text(output()) == content);
  EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
}

// Each run is killed right after one step more of the changes beside the file than the last,
// then run again: every kill leaves a record that matches its bytes or none, so the second run
// ends with exactly the host's bytes, whatever the first left.
TEST_F(FetchKillTest, AKillAfterAnyStepLeavesARecordThatMatchesItsBytesOrNone) {
  const std::string v1 = testing::make_content(4000, 21);
  const std::string v2 = testing::make_content(4000, 22);
  struct Case {
    std::string name;
    int segments;
    std::function<void()> lay_out;  // what each killed run starts from; "/f" then serves v2
  };
  const Case cases[] = {
      {"a resume answered with another version", 1,
       [&] {
         host.serve("/f", v1, {.etag = "\"v1\""});
         host.add_rule(testing::any_request(), testing::close_early(400), 1);
         ASSERT_EQ(run("/f", 4000, 1).first, 1);
         ASSERT_EQ(size_of("file.bin.part"), 400u);
         host.serve("/f", v2, {.etag = "\"v2\""});
       }},
      {"segments beside the partial file of another address", 4,
       [&] {
         host.serve("/other", v1);
         host.add_rule(testing::any_request(), testing::close_early(400), 1);
         ASSERT_EQ(run("/other", 4000, 1).first, 1);
         ASSERT_EQ(size_of("file.bin.part"), 400u);
         host.serve("/f", v2);
       }},
  };
  for (const auto& c : cases) {
    std::uint64_t step = 1;
    for (;; ++step) {
      SCOPED_TRACE(c.name + ", killed after step " + std::to_string(step));
      for (const auto& name : names()) fs::remove(folder() / name);
      host.clear_rules();
      c.lay_out();
      const int first = run("/f", 4000, c.segments, {}, step).first;
      const auto [code, text] = run("/f", 4000, c.segments);
      ASSERT_EQ(code, 0) << text;
      EXPECT_TRUE(read_text(output()) == v2);
      EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
      if (first != kKilled) break;
    }
    EXPECT_GT(step, 4u) << c.name << ": the killed runs took fewer steps than a transfer";
  }
}

// Files of other addresses and stated sizes saved under one name, from a host without
// validators: nothing fetched for one is continued or merged into the other.
TEST_F(FetchKillTest, BytesFetchedForAnotherFileAreNeverPartOfThisOne) {
  const std::string a = testing::make_content(8000, 24);
  host.serve("/a", a);
  struct Case {
    int segments;
    testing::RequestMatch breaks;  // the request of /a that breaks off
    std::string b;                 // what /b serves and states
    std::vector<std::string> asked_for_b;
  };
  const Case cases[] = {
      {1, testing::any_request(), testing::make_content(9000, 25), {""}},
      {4,
       testing::range_is({6000, 7999}),
       testing::make_content(8000, 26),
       {"bytes=0-0", "bytes=0-1999", "bytes=2000-3999", "bytes=4000-5999", "bytes=6000-7999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    for (const auto& name : names()) fs::remove(folder() / name);
    host.clear_rules();
    host.add_rule(c.breaks, testing::close_early(c.segments == 1 ? 4000 : 10), 1);
    ASSERT_EQ(run("/a", a.size(), c.segments).first, 1);
    host.serve("/b", c.b);
    host.clear_records();

    const auto [code, text] = run("/b", c.b.size(), c.segments);
    ASSERT_EQ(code, 0) << text;
    auto asked = host.ranges("/b");
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked_for_b);
    EXPECT_TRUE(read_text(output()) == c.b);
    EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
  }
}

// Killed after the partial file became the file and before its record went; then the user
// deleted the file, and another job saved a file named "file.bin.part".
TEST_F(FetchKillTest, ARecordOutlivingItsPartialFileAdoptsNoOtherFile) {
  const std::string content = testing::make_content(1000, 27);
  const std::string theirs = testing::make_content(1000, 28);
  host.serve("/f", content);
  host.serve("/other", theirs);
  bool left = false;
  for (std::uint64_t step = 1; !left; ++step) {
    for (const auto& name : names()) fs::remove(folder() / name);
    if (run("/f", 1000, 1, {}, step).first != kKilled) break;
    left = fs::exists(output()) && fs::exists(folder() / ".file.bin.part.state");
  }
  ASSERT_TRUE(left) << "no kill fell between the final name and the record's removal";
  fs::remove(output());
  ASSERT_EQ(run("/other", 1000, 1, {}, 0, "file.bin.part").first, 0);
  host.clear_records();

  const auto [code, text] = run("/f", 1000, 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text,
            "保存目录中已有同名文件“file.bin.part”，它不是本程序留下的下载缓存，为免覆盖已"
            "停止，请移走它后重试\n");
  EXPECT_TRUE(host.served("/f").empty());
  EXPECT_TRUE(read_text(folder() / "file.bin.part") == theirs);
}

// A redirect status with an empty Location is no redirect: its body arrives as that of the final
// answer, which fails with its status, and never reaches a descriptor the engine did not open.
TEST_F(FetchKillTest, ABodyWithoutAFinalHeadTouchesNoDescriptor) {
  const std::string content = testing::make_content(4000, 13);
  host.serve("/f", content);
  testing::Behaviour hostile = testing::redirect("");
  hostile.body = "HOSTILE BODY";
  const fs::path input = temp / "standard-input";
  for (const int segments : {1, 4}) {
    SCOPED_TRACE(segments);
    host.clear_rules();
    // With segments, the probe is answered soundly and every range is not.
    if (segments > 1) host.add_rule(testing::probe_request(), testing::Behaviour{});
    host.add_rule(testing::any_request(), hostile);
    testing::write_text(input, "the user's own bytes");

    const auto [code, text] = run("/f", content.size(), segments, input);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(text, segments == 1 ? "下载失败，服务器返回 302 Found\n"
                                  : "分段请求返回 302 Found，服务端未按 Range 响应\n");
    EXPECT_EQ(read_text(input), "the user's own bytes");
    EXPECT_FALSE(fs::exists(output()));
  }
}

}  // namespace
}  // namespace tolvdl::download
