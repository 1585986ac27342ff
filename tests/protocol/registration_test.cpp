/*
 * Exercises registering a link scheme for a program, checking that registration and removing it,
 * on real files in a temporary directory. Registration writes a desktop entry below the data
 * folder and then makes it the default in mimeapps.list below the config folder; the check needs
 * both. The fixture supplies the folder set, the expected paths and a small executable. Later
 * tests block single steps to see their messages, log calls to a desktop database script found
 * through PATH, and let gio open a link so that the registered program really starts.
 */
#include "protocol/registration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "protocol/desktop_entry.hpp"
#include "protocol/mimeapps.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. The gio test copies the list to build the
// environment of its child process.
extern char** environ;

namespace tolvdl::protocol {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event
constexpr std::string_view kOurLine = "x-scheme-handler/quorveldl=net.tolv.quorveldl.desktop";

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper: the
// calling test records the failure but goes on.
void make_executable(const fs::path& file, std::string_view text) {
  testing::write_text(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

// An empty start or end matches any text, which the failure cases use where that part of a message
// is not fixed.
bool starts_and_ends(std::string_view text, std::string_view start, std::string_view end) {
  return text.starts_with(start) && text.ends_with(end);
}

// Members are initialised in the order of their declaration, and the code relies on it: temp comes
// first because the paths are built from it, and folders comes before files because scheme_files
// reads it. GoogleTest constructs a new fixture object for each test.
class Registration : public ::testing::Test {
 protected:
  // Only the program exists at the start. The data and config folders are left out on purpose, so
  // a plain registration has to create them.
  void SetUp() override {
    fs::create_directories(program.parent_path());
    make_executable(program, "#!/bin/sh\n");
  }

  std::string read(const fs::path& file) const { return testing::read_text(file); }

  testing::TempDir temp;
  platform::UserFolders folders{
      .home = temp / "home", .data_home = temp / "data", .config_home = temp / "config"};
  SchemeFiles files = scheme_files(folders);
  // This path and the next are spelled out instead of taken from files, so that the first test can
  // compare scheme_files with them.
  fs::path desktop_file = temp / "data/applications/net.tolv.quorveldl.desktop";
  fs::path mimeapps = temp / "config/mimeapps.list";
  // The blank in the folder name means that an Exec line for this program works only if the path
  // is quoted.
  fs::path program = temp / "opt/Tolv DL/tolvdl";
};

TEST_F(Registration, NamesTheFilesInTheUsersFolders) {
  EXPECT_EQ(files.desktop_file, desktop_file);
  EXPECT_EQ(files.mimeapps_list, mimeapps);
  // An empty folder set gives no paths. The check must then say no even for an empty program path,
  // which otherwise accepts any entry.
  const SchemeFiles homeless = scheme_files({});
  EXPECT_EQ(homeless.desktop_file, std::nullopt);
  EXPECT_EQ(homeless.mimeapps_list, std::nullopt);
  EXPECT_FALSE(scheme_registered(homeless, ""));
}

TEST_F(Registration, RegistersAndReadsItBack) {
  EXPECT_FALSE(scheme_registered(files, program.native()));
  ASSERT_TRUE(register_scheme(files, program.native()));
  EXPECT_EQ(read(desktop_file), desktop_entry_text(program.native()));
  EXPECT_EQ(read(mimeapps), "[Default Applications]\n" + std::string(kOurLine) + "\n");
  EXPECT_TRUE(scheme_registered(files, program.native()));
  EXPECT_TRUE(scheme_registered(files, ""));  // this program's path unknown: any entry counts

  // Another copy of the program in another folder is not this program.
  fs::create_directories(temp / "copy");
  fs::copy_file(program, temp / "copy/tolvdl");
  EXPECT_FALSE(scheme_registered(files, (temp / "copy/tolvdl").native()));

  // Again: the same files, still registered; no sibling is left behind.
  ASSERT_TRUE(register_scheme(files, program.native()));
  EXPECT_EQ(read(desktop_file), desktop_entry_text(program.native()));
  EXPECT_EQ(read(mimeapps), "[Default Applications]\n" + std::string(kOurLine) + "\n");
  EXPECT_TRUE(scheme_registered(files, program.native()));
  EXPECT_FALSE(fs::exists(desktop_file.native() + ".tmp"));
  EXPECT_FALSE(fs::exists(mimeapps.native() + ".tmp"));
  EXPECT_EQ(fs::status(desktop_file).permissions(), fs::perms(0644));
}

// Registration replaces the line for old-copy.desktop, and removal does not bring it back:
// afterwards the type has no default line, while the remaining lines are as they were before.
TEST_F(Registration, KeepsTheUsersOtherDefaultsAndRestoresThemOnRemoval) {
  const std::string before =
      "# chosen by hand\n"
      "[Default Applications]\n"
      "text/html=firefox-esr.desktop\n"
      "x-scheme-handler/quorveldl=old-copy.desktop\n"
      "\n"
      "[Added Associations]\n"
      "text/plain=org.gnome.gedit.desktop;\n";
  fs::create_directories(mimeapps.parent_path());
  testing::write_text(mimeapps, before);
  ::chmod(mimeapps.c_str(), 0600);

  ASSERT_TRUE(register_scheme(files, program.native()));
  EXPECT_EQ(read(mimeapps),
            "# chosen by hand\n"
            "[Default Applications]\n"
            "text/html=firefox-esr.desktop\n"
            "x-scheme-handler/quorveldl=net.tolv.quorveldl.desktop\n"
            "\n"
            "[Added Associations]\n"
            "text/plain=org.gnome.gedit.desktop;\n");
  // The user's narrower mode has to survive the rewrite; a newly created file put in its place
  // could otherwise come out readable for others.
  EXPECT_EQ(fs::status(mimeapps).permissions(), fs::perms(0600));
  EXPECT_TRUE(scheme_registered(files, program.native()));

  EXPECT_EQ(unregister_scheme(files), Removal::Removed);
  EXPECT_FALSE(fs::exists(desktop_file));
  EXPECT_EQ(read(mimeapps),
            "# chosen by hand\n"
            "[Default Applications]\n"
            "text/html=firefox-esr.desktop\n"
            "\n"
            "[Added Associations]\n"
            "text/plain=org.gnome.gedit.desktop;\n");
  EXPECT_FALSE(scheme_registered(files, program.native()));
  EXPECT_FALSE(scheme_registered(files, ""));

  // Nothing left of ours: nothing to remove, and the user's file is not touched.
  const auto written = fs::last_write_time(mimeapps);
  EXPECT_EQ(unregister_scheme(files), Removal::NothingRegistered);
  // Comparing the content alone could not tell an untouched file from one rewritten with the same
  // bytes.
  EXPECT_EQ(fs::last_write_time(mimeapps), written);
}

TEST_F(Registration, RemovalLeavesAnotherApplicationsDefault) {
  ASSERT_TRUE(register_scheme(files, program.native()));
  // Plays a user who picks another application after the registration. Removal may take out only
  // what names our entry, so this default has to survive.
  testing::write_text(mimeapps, "[Default Applications]\nx-scheme-handler/quorveldl=o.desktop\n");
  EXPECT_EQ(unregister_scheme(files), Removal::Removed);  // the desktop entry was ours
  EXPECT_EQ(read(mimeapps), "[Default Applications]\nx-scheme-handler/quorveldl=o.desktop\n");
}

TEST_F(Registration, AnEntryCountsWhenItStartsThisProgramAndIsTheDefault) {
  fs::create_directories(temp / "bin");
  // An entry may name the program by this link, so the check has to recognise the same file behind
  // two different paths.
  fs::create_symlink(program, temp / "bin/tolvdl");
  const std::string quoted_program = "\"" + program.native() + "\"";
  // Each case is asked twice. ok is the answer for the fixture's program; ok_without_program_path
  // is the answer for an empty path, where the command is not compared but the desktop file and
  // the default are still required. An entry without Exec therefore gives false and then true.
  struct Case {
    std::string name;
    std::optional<std::string> entry;  // absent: no desktop file
    std::optional<std::string> defaults;
    bool ok;
    bool ok_without_program_path;
  };
  const std::string defaults = "[Default Applications]\n" + std::string(kOurLine) + "\n";
  const Case cases[] = {
      {"ours", desktop_entry_text(program.native()), defaults, true, true},
      {"other arguments and quoting",
       "[Desktop Entry]\nExec='" + program.native() + "' --from-link %U\n", defaults, true, true},
      {"through a link to the program",
       "[Desktop Entry]\nExec=" + (temp / "bin/tolvdl").native() + " %u\n", defaults, true, true},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/other %u\n", defaults, false, true},
      {"other letter case",
       "[Desktop Entry]\nExec=" + (temp / "opt/tolv dl/tolvdl").native() + " %u\n", defaults, false,
       true},
      {"no Exec", "[Desktop Entry]\nName=x\n", defaults, false, true},
      {"no desktop file", std::nullopt, defaults, false, false},
      {"the default is another application", desktop_entry_text(program.native()),
       "[Default Applications]\nx-scheme-handler/quorveldl=o.desktop;\n", false, false},
      {"ours first in a list", desktop_entry_text(program.native()),
       "[Default Applications]\nx-scheme-handler/quorveldl=net.tolv.quorveldl.desktop;o.desktop\n",
       true, true},
      {"ours only associated", desktop_entry_text(program.native()),
       "[Added Associations]\n" + std::string(kOurLine) + ";\n", false, false},
      {"no mimeapps.list", desktop_entry_text(program.native()), std::nullopt, false, false},
  };
  fs::create_directories(desktop_file.parent_path());
  fs::create_directories(mimeapps.parent_path());
  for (const auto& c : cases) {
    // Every case starts without either file. fs::remove just returns false for a missing one, so
    // cases that write only one of them, or none, need no special care.
    fs::remove(desktop_file);
    fs::remove(mimeapps);
    if (c.entry) testing::write_text(desktop_file, *c.entry);
    if (c.defaults) testing::write_text(mimeapps, *c.defaults);
    EXPECT_EQ(scheme_registered(files, program.native()), c.ok) << c.name;
    EXPECT_EQ(scheme_registered(files, ""), c.ok_without_program_path) << c.name;
  }
}

TEST_F(Registration, EachFailingStepHasItsText) {
  // prepare puts an obstacle below root or takes a folder out of the set before register_scheme
  // runs. An empty program_path is replaced by the fixture's program in the loop, while an error
  // or another path is passed on as it stands. start and end are the fixed parts of the expected
  // message.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, platform::UserFolders&)> prepare;
    ProgramPath program_path;
    std::string start;
    std::string end;
  };
  // A regular file in the place of a folder makes it impossible to create that folder or anything
  // below it.
  const auto file_at = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_text(path, "in the way");
  };
  // A folder with something in it cannot be opened for writing, replaced by renaming a file onto
  // it, or deleted by a plain remove. Unlike missing permissions, this also stops a test run as
  // root. Reading it as a file fails on Linux with EISDIR, the error 21 expected below.
  const auto busy_folder_at = [&](const fs::path& path) { file_at(path / "keep"); };
  // The cases follow the order of the steps: program path, applications folder, desktop entry,
  // config folder, mimeapps.list. A missing folder and a blocked one give the same opening text.
  const Case cases[] = {
      {"program path unknown", [](auto&, auto&) {},
       std::unexpected(std::string("No such file or directory (os error 2)")),
       "取程序路径失败: No such file or directory (os error 2)", ""},
      {"program path with a percent sign", [](auto&, auto&) {}, std::string("/opt/100%/tolvdl"),
       "取程序路径失败: ", "/opt/100%/tolvdl"},
      {"no data folder", [](auto&, auto& f) { f.data_home.reset(); }, std::string(),
       "创建协议键失败: ", "（可能被杀毒软件拦截）"},
      {"applications folder is a file",
       [&](const fs::path& root, auto&) { file_at(root / "data/applications"); }, std::string(),
       "创建协议键失败: ", "（可能被杀毒软件拦截）"},
      {"desktop entry cannot be written",
       [&](const fs::path& root, auto&) {
         // The entry is first written under a sibling name ending in .tmp, so blocking that name
         // makes the write itself fail.
         busy_folder_at(root / "data/applications/net.tolv.quorveldl.desktop.tmp");
       },
       std::string(), "写入协议说明失败: ", ""},
      {"desktop entry cannot be put in place",
       [&](const fs::path& root, auto&) {
         // Here the temporary file can be written, and the failure comes only when it is moved
         // onto the final name.
         busy_folder_at(root / "data/applications/net.tolv.quorveldl.desktop");
       },
       std::string(), "写入 URL Protocol 失败: ", ""},
      {"no config folder", [](auto&, auto& f) { f.config_home.reset(); }, std::string(),
       "创建命令键失败: ", ""},
      {"config folder is a file", [&](const fs::path& root, auto&) { file_at(root / "config"); },
       std::string(), "创建命令键失败: ", ""},
      {"mimeapps.list cannot be read",
       [&](const fs::path& root, auto&) { busy_folder_at(root / "config/mimeapps.list"); },
       std::string(), "写入命令失败: ", "(os error 21)"},
      {"mimeapps.list cannot be written",
       [&](const fs::path& root, auto&) { busy_folder_at(root / "config/mimeapps.list.tmp"); },
       std::string(), "写入命令失败: ", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A root of its own for each case keeps one obstacle from affecting the next case.
    const fs::path root = temp / ("case" + std::to_string(i));
    platform::UserFolders case_folders{.data_home = root / "data", .config_home = root / "config"};
    c.prepare(root, case_folders);
    ProgramPath program_path = c.program_path;
    if (program_path && program_path->empty()) program_path = program.native();
    const auto result = register_scheme(scheme_files(case_folders), program_path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(starts_and_ends(result.error(), c.start, c.end))
        << c.name << ": " << result.error();
    // The steps before the failing one stay done; the temporary files go.
    const bool entry_step_passed =
        c.start.starts_with("创建命令键") || c.start.starts_with("写入命令");
    // Messages with these two openings belong to the mimeapps.list steps, which run after the
    // entry is in place. The test asks for a regular file and not mere existence, because in one
    // case a folder occupies this very path.
    EXPECT_EQ(fs::is_regular_file(root / "data/applications/net.tolv.quorveldl.desktop"),
              entry_step_passed)
        << c.name;
    // In that case the .tmp path is the obstacle put there by prepare, so it is still there
    // afterwards.
    if (c.name != "desktop entry cannot be written") {
      EXPECT_FALSE(fs::exists(root / "data/applications/net.tolv.quorveldl.desktop.tmp")) << c.name;
    }
  }
}

TEST_F(Registration, RemovalFailureHasItsText) {
  // Makes the desktop file's own path a folder with content, which a plain delete refuses.
  fs::create_directories(desktop_file / "keep");
  const auto result = unregister_scheme(files);
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_and_ends(result.error(), "删除协议键失败: " + desktop_file.native(),
                              "（可能被杀毒软件或系统策略拦截）"))
      << result.error();
}

TEST_F(Registration, ALinkedMimeappsListIsChangedWhereItLies) {
  const fs::path dotfiles = temp / "dotfiles/mimeapps.list";
  fs::create_directories(dotfiles.parent_path());
  fs::create_directories(mimeapps.parent_path());
  testing::write_text(dotfiles, "[Default Applications]\ntext/html=firefox.desktop\n");
  fs::create_symlink(dotfiles, mimeapps);

  // Renaming a new file onto mimeapps.list would replace the link and leave the file in dotfiles
  // unchanged. The checks below therefore look at both: the link must remain and its target must
  // carry the edit, after registration and after removal.
  ASSERT_TRUE(register_scheme(files, program.native()));
  EXPECT_TRUE(fs::is_symlink(mimeapps));
  EXPECT_EQ(read(dotfiles),
            "[Default Applications]\n" + std::string(kOurLine) + "\ntext/html=firefox.desktop\n");
  EXPECT_TRUE(scheme_registered(files, program.native()));
  EXPECT_EQ(unregister_scheme(files), Removal::Removed);
  EXPECT_TRUE(fs::is_symlink(mimeapps));
  EXPECT_EQ(read(dotfiles), "[Default Applications]\ntext/html=firefox.desktop\n");
}

// PATH for the length of a test.
class PathPrefix {
 public:
  // The folder goes in front, so its tools win over installed ones of the same name while the old
  // entries stay reachable. If PATH was unset, a default list is used for the search but not
  // saved, so the destructor unsets the variable again. setenv changes the whole process, so no
  // other thread may use the environment meanwhile.
  explicit PathPrefix(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) saved_ = old;
    ::setenv("PATH", (dir.native() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~PathPrefix() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was not set at all, which the destructor must tell apart from a PATH set to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST_F(Registration, RefreshesTheDesktopDatabaseWhenThereIsOne) {
  const fs::path tools = temp / "tools";
  const fs::path calls = temp / "database-calls";
  fs::create_directories(tools);
  // The script writes each argument followed by a bar, then a line break, so one line in the log
  // is one call and the argument boundaries stay visible. It ends with status 3 so that each call
  // counts as failed.
  make_executable(tools / "update-desktop-database", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" +
                                                         calls.native() + "'\necho >> '" +
                                                         calls.native() + "'\nexit 3\n");
  PathPrefix path(tools);
  ASSERT_TRUE(register_scheme(files, program.native()));  // its failure does not matter
  EXPECT_EQ(unregister_scheme(files), Removal::Removed);
  const std::string applications = (temp / "data/applications").native();
  // Two lines: the registration and the removal each refresh the applications folder once.
  EXPECT_EQ(read(calls), "-q|" + applications + "|\n-q|" + applications + "|\n");
}

// The real thing: a desktop launcher (gio) opens a link of the scheme with the registration in
// a temporary home, and the registered program gets the link as exactly one argument.
TEST_F(Registration, GioOpensOurLinksWithTheRegisteredProgram) {
  const char* gio = "/usr/bin/gio";
  if (::access(gio, X_OK) != 0) GTEST_SKIP() << "gio is not installed (Debian libglib2.0-bin)";

  // A folder name that needs every kind of quoting the entry does.
  const fs::path stub = temp / "bin dir \"q\" $x \\ `b` it's 中文/stub";
  const fs::path record = temp / "stub-args";
  fs::create_directories(stub.parent_path());
  // The stub records the number of its arguments and then each argument ended by a NUL, so blanks
  // inside an argument cannot blur the boundaries. It writes to a .tmp name and renames at the
  // end, so the record is complete once it exists. The record lies outside the oddly named folder
  // because its path stands in single quotes in the script, which the quote in it's would end.
  make_executable(stub, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\0' \"$@\"; } > '" +
                            record.native() + ".tmp' && mv '" + record.native() + ".tmp' '" +
                            record.native() + "'\n");
  ASSERT_TRUE(register_scheme(files, stub.native()));

  // gio must find the temporary folders, not the real ones. The three variables are dropped before
  // they are added again, since with a name listed twice it is open which value counts. The test's
  // own environment is not changed.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
        text.starts_with("XDG_CONFIG_HOME=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + folders.home->native());
  environment.push_back("XDG_DATA_HOME=" + folders.data_home->native());
  environment.push_back("XDG_CONFIG_HOME=" + folders.config_home->native());
  // The pointers lead into the strings of environment, so they are taken only after its last
  // push_back: growth of that vector could move the characters. posix_spawn needs the closing null
  // pointer.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string link = "quorveldl://open?bind=x";
  const fs::path output = temp / "gio-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error joins standard output in the file. The order matters, because dup2 copies
  // whatever descriptor 1 refers to at that moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv needs pointers to writable characters, which string literals do not give.
  std::string arg0 = "gio", arg1 = "open", arg2 = link;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, gio, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Both waits below share this one point in time, so together they are bounded by kDeadline.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so any other result ends the wait.
  // After a timeout the child is killed and then waited for, so that no zombie is left.
  if (!testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, deadline)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "gio open did not end";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(output);

  // gio may end before the program it started has written its record, so its exit is not yet the
  // moment to read.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, deadline))
      << "the registered program was not started; gio said: " << read(output);
  // The leading 1 is the argument count: the link took the place of %u in one piece. The NUL is
  // added as a string of length one, because a literal would end at it.
  EXPECT_EQ(read(record), "1\n" + link + std::string(1, '\0'));
}

}  // namespace
}  // namespace tolvdl::protocol
