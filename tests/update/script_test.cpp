/*
 * Checks the shell script that swaps in a downloaded update, mostly by letting a real shell run
 * it. Small tests take quoting, detached starting, script text, script file and failure marker one
 * by one. The ScriptRun fixture joins them: run_script writes the script for a sleeping process,
 * starts it, ends that process and waits for both, after which the tests read the log and the
 * folders. That order matters, because the log has to show that nothing was started before the
 * program ended. Names full of shell syntax run through the paths, and a file called PWNED would
 * betray one that was executed.
 */
#include "update/script.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "commands/update_commands.hpp"
#include "support/command_text.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

extern char** environ;

namespace tolvdl::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvdl::testing::read_text;
using tolvdl::testing::TempDir;
using tolvdl::testing::write_text;

// Upper bound for each polling wait below. A wait returns as soon as its condition holds, so a
// passing run does not spend this time.
constexpr auto kDeadline = 20s;

// Names that would do something if the script let the shell read them as code.
constexpr std::string_view kHostileName = "a b 'q' \"d\" $(touch PWNED) `touch PWNED` ; * \\ end";

// What sh makes of the quoted word.
std::string sh_echo(const std::string& word) {
  // Two shells take part. The one popen starts parses the quoted word, and the inner one receives
  // the result as $0 and prints it with %s, so a word such as -n is data and not an option of
  // printf.
  const std::string command = std::string(kScriptShell) + " -c 'printf %s \"$0\"' " + word;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

TEST(QuoteSh, KeepsEveryPathInertAndRefusesLineBreaks) {
  // Each entry aims at one way quoting can go wrong: blanks, single quotes alone or in pairs,
  // expansion, bytes that are not UTF-8, and a leading dash.
  const std::string paths[] = {
      "/plain/path",   "/a b/c", "/O'Neil/x", "''", "'", std::string(kHostileName),
      "/raw/\xFF\xFE", "$HOME",  "-n"};
  for (const auto& path : paths) {
    auto quoted = quote_sh(path);
    ASSERT_TRUE(quoted) << path;
    EXPECT_EQ(sh_echo(*quoted), path);
  }
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added and the word is opened again: O'Neil becomes 'O'\''Neil'.
  EXPECT_EQ(quote_sh("/O'Neil"), "'/O'\\''Neil'");
  EXPECT_FALSE(quote_sh("/a\nb"));
  EXPECT_FALSE(quote_sh("/a\n"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

// Takes the arguments by value because argv needs writable pointers into strings that live until
// the spawn returns. The list must not be empty, since its first entry is also the path to run.
// Gives -1 when the spawn fails.
pid_t spawn_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for our child with a deadline; true when it ended.
bool wait_child(pid_t pid) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so polling can stop at the deadline.
  // Success also reaps the child, so a second wait for the same pid would fail until the deadline.
  return tolvdl::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     kDeadline);
}

bool wait_for_file_text(const fs::path& file, std::string_view text) {
  // A file that does not exist yet counts as not ready, which lets a caller wait for a process
  // that has still to create it.
  return tolvdl::testing::eventually(
      [&] {
        const auto found = tolvdl::testing::read_text_if_any(file);
        return found && found->find(text) != std::string::npos;
      },
      kDeadline);
}

TEST(SpawnUpdateScript, RunsDetachedWithOnlyTheStandardDescriptors) {
  TempDir temp;
  const fs::path out = temp / "out";
  const fs::path script = temp / "probe.sh";
  // The process name in /proc/PID/stat may hold blanks, so the probe cuts the line after the last
  // ") " before splitting it. The state is then $1, the parent $2, the process group $3 and the
  // session $4.
  write_text(script,
             "read -r l < /proc/$$/stat\nset -- ${l##*') '}\n"
             "{ echo \"$$ $4\"; readlink /proc/$$/fd/0; ls /proc/$$/fd; } > " +
                 *quote_sh(out) + "\n");
  // A descriptor the program holds without close-on-exec must not reach the script.
  const int leaked = ::open(script.c_str(), O_RDONLY);
  // A number below 3 would be a standard descriptor, which the script has anyway, and the search
  // for a leaked one would prove nothing.
  ASSERT_GE(leaked, 3);
  auto pid = spawn_update_script(script);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(wait_child(*pid));

  std::istringstream lines(read_text(out));
  pid_t shell_pid = 0;
  pid_t session = 0;
  std::string stdin_target;
  lines >> shell_pid >> session >> stdin_target;
  EXPECT_EQ(shell_pid, *pid);
  EXPECT_EQ(session, *pid);  // the leader of a session of its own
  EXPECT_EQ(stdin_target, "/dev/null");
  std::vector<int> descriptors;
  // Reads the rest of the listing. The shell may hold descriptors of its own, such as the one it
  // reads the script from, so the test looks for the leaked number and not for an exact list.
  for (int fd; lines >> fd;) descriptors.push_back(fd);
  EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), leaked), 0);
}

// The real script, run by /bin/sh against a stand-in for the program: the "old program" and
// the package are tiny sh programs that log that they started; a sleeping process plays the
// running program whose end the script waits for.
class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hostile name is part of both the install path and the cache path, so the target, the
    // package, the marker and the script itself all need correct quoting.
    install = temp / std::string(kHostileName) / "bin";
    fs::create_directories(install);
    target = install / "tolvdl";
    state = tolvdl::testing::update_state("http://127.0.0.1:1/api",
                                          temp / ("cache " + std::string(kHostileName)));
    auto dir = platform::private_tmp_dir(state.profile->folders);
    ASSERT_TRUE(dir) << dir.error();
    tmp = *dir;
    package = temp / ("cache " + std::string(kHostileName)) / "tolvdl-2.1.0";
    write_program(target, "old");
    write_program(package, "new");
  }

  void write_program(const fs::path& path, std::string_view name) {
    // The programs differ in the word they log, so both the log and a comparison of file contents
    // tell which one is in place. Appending keeps the order of events.
    write_text(path, "#!/bin/sh\necho " + std::string(name) + " >> " + *quote_sh(log) + "\n");
    fs::permissions(path, fs::perms(0755));
  }

  // Runs the script for a stand-in process that ends when the test says so.
  void run_script() {
    const pid_t running = spawn_process({"/bin/sleep", "600"});
    ASSERT_GT(running, 0);
    script = script_path(tmp, running);
    const ScriptInputs inputs{target, package, running, tmp / kFailureMarkerName, script};
    // Replaces the default timings with short ones, so that a whole run fits well inside
    // kDeadline.
    const ScriptTimings quick{600, 20ms, 0ms, 3, 20ms};
    auto text = update_script_text(inputs, quick);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(write_script_file(script, *text));
    auto started = spawn_update_script(script);
    ASSERT_TRUE(started) << started.error();

    // The program ends only now: whatever the script did before this line would show in the
    // log ahead of "ended".
    { std::ofstream(log, std::ios::app) << "ended\n"; }
    ::kill(running, SIGTERM);
    // The sleeper is a child of the test and stays a zombie with its pid in use until it is
    // reaped, so this wait comes before the one for the script.
    ASSERT_TRUE(wait_child(running));
    ASSERT_TRUE(wait_child(*started)) << "the script did not finish";
  }

  TempDir temp;
  // Initialised from temp, which therefore has to stay declared before it.
  fs::path log = temp / "log";
  fs::path install;
  fs::path target;
  fs::path package;
  fs::path tmp;
  fs::path script;
  app::AppState state;
};

TEST_F(ScriptRun, ReplacesTheProgramAndStartsTheNewOne) {
  // A marker left by an earlier attempt must be gone after a success, or the user would be told of
  // a failure that no longer holds.
  write_text(tmp / kFailureMarkerName, "an earlier failure");
  // Read before the run, because the package is no longer at its path afterwards.
  const std::string new_program = read_text(package);
  run_script();
  // The new program may write its line after the script has already ended, so the log is polled
  // before its exact content is compared.
  ASSERT_TRUE(wait_for_file_text(log, "new"));
  EXPECT_EQ(read_text(log), "ended\nnew\n");
  EXPECT_EQ(read_text(target), new_program);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(tmp / kFailureMarkerName));
  EXPECT_FALSE(fs::exists(script));
  // One entry means the program alone: no temporary sibling stays in the install folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_EQ(tolvdl::testing::shown(commands::take_update_failure(*state.profile)),
            tolvdl::testing::value(nullptr));
}

TEST_F(ScriptRun, LeavesAMarkerAndRestartsTheOldProgramWhenTheTargetCannotBeWritten) {
  // A folder where the sibling goes: neither rm -f nor a redirect gets past it, not even as root.
  fs::path sibling = target;
  sibling += ".update-new";
  fs::create_directories(sibling / "inside");
  const std::string old_program = read_text(target);
  run_script();
  ASSERT_TRUE(wait_for_file_text(log, "old"));
  EXPECT_EQ(read_text(log), "ended\nold\n");
  EXPECT_EQ(read_text(target), old_program);
  EXPECT_TRUE(fs::exists(package));  // kept for the user
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists("PWNED"));

  // Taking the failure also consumes it: the first call gives the text and the one at the end of
  // the test gives null.
  const auto first = commands::take_update_failure(*state.profile);
  ASSERT_TRUE(first && first->is_string()) << tolvdl::testing::shown(first);
  const std::string text = first->get<std::string>();
  EXPECT_TRUE(text.starts_with("更新未完成：新版本无法写入程序位置。\n\n原因：")) << text;
  EXPECT_NE(text.find("\n新版本已下载并保留在：\n" + package.string() + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(".update-new"), std::string::npos) << text;  // the cause names the sibling
  EXPECT_TRUE(text.ends_with("可手动把上面那个文件复制过去覆盖。")) << text;
  EXPECT_EQ(tolvdl::testing::shown(commands::take_update_failure(*state.profile)),
            tolvdl::testing::value(nullptr));
}

TEST(UpdateScript, RefusesAPathWithALineBreak) {
  const ScriptInputs inputs{"/opt/app\n/tolvdl", "/p", 1, "/m", "/s"};
  EXPECT_FALSE(update_script_text(inputs));
  // Braces in a path must reach the script unchanged and not be taken for places to fill in.
  const ScriptInputs fine{"/opt/{}/tolvdl", "/p", 1, "/m", "/s"};
  auto text = update_script_text(fine);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("target='/opt/{}/tolvdl'\n"), std::string::npos);
  EXPECT_NE(text->find("proc_id=1\n"), std::string::npos);
  // With the default timings the script waits at most 60 rounds of 0.5 seconds, about 30 seconds,
  // for the program to end.
  EXPECT_NE(text->find("while [ \"$i\" -lt 60 ] && alive; do\n  sleep 0.5\n"), std::string::npos);
  EXPECT_TRUE(text->starts_with("#!/bin/sh\n"));
}

TEST(WriteScriptFile, ReplacesAFileButNeverFollowsALink) {
  TempDir temp;
  write_text(temp / "elsewhere", "precious");
  fs::create_symlink(temp / "elsewhere", temp / "s.sh");
  // The link itself is replaced by a regular file. Writing through it would have overwritten the
  // file it points to.
  ASSERT_TRUE(write_script_file(temp / "s.sh", "echo hi\n"));
  EXPECT_EQ(read_text(temp / "elsewhere"), "precious");
  EXPECT_FALSE(fs::is_symlink(temp / "s.sh"));
  EXPECT_EQ(read_text(temp / "s.sh"), "echo hi\n");
  EXPECT_EQ(fs::status(temp / "s.sh").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(write_script_file(temp / "s.sh", "echo again\n"));
  EXPECT_EQ(read_text(temp / "s.sh"), "echo again\n");
}

TEST(TakeFailureMarker, AnswersTheTrimmedTextOnce) {
  TempDir temp;
  const fs::path marker = temp / "m";
  struct Case {
    // One row: what the marker holds, the text expected back, and whether the file should still
    // exist after the call.
    std::string content;
    std::optional<std::string> text;
    bool kept;
  };
  const Case cases[] = {
      {"  原因：x \n", "原因：x", false},
      {" \n\t\xE3\x80\x80", std::nullopt, false},         // only white space: deleted, null
      {"\xEF\xBB\xBFmark\n", "\xEF\xBB\xBFmark", false},  // U+FEFF is no white space
      {"bad \xFF", std::nullopt, true},                   // not UTF-8: left alone
  };
  for (const auto& c : cases) {
    write_text(marker, c.content);
    EXPECT_EQ(take_failure_marker(marker), c.text) << c.content;
    EXPECT_EQ(fs::exists(marker), c.kept) << c.content;
  }
  // The last row leaves its file in place. It has to go, both to test a missing marker and because
  // a link cannot be created over an existing path.
  fs::remove(marker);
  EXPECT_EQ(take_failure_marker(marker), std::nullopt);
  fs::create_symlink(temp / "target", marker);
  write_text(temp / "target", "via link");
  // The target holds valid text, so an empty answer shows that the link was not followed.
  EXPECT_EQ(take_failure_marker(marker), std::nullopt);
}

}  // namespace
}  // namespace tolvdl::update
