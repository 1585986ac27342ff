/*
 * Checks what happens between process start and a running program: finding a deep link or the
 * automation flag in the arguments, keeping a device identity on disk, clearing old update
 * scripts, and the first and later launches. The free functions are tested with tables or a
 * temporary folder. SetupTest adds a fake shell that records window calls, user folders that lie
 * inside the temporary one, and a logger writing to a file there, so a test can compare window
 * calls, files and log text after setup_app or on_second_instance. Setup order matters: state,
 * window, link.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/logger.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::app {
namespace {
namespace fs = std::filesystem;

// A version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b.
// regex_match must consume the whole text, so even a trailing line break fails.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(FindDeeplinkArg, TakesTheFirstExactPrefix) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  // The scan includes index 0, so a link in the program's place counts, unlike the automation flag
  // below. Another case, a leading space or a single slash gives no link, and of two links the
  // earlier wins.
  const Case cases[] = {
      {{"/usr/bin/tolvdl", "quorveldl://grant?token=a", "quorveldl://open?bind=b"},
       "quorveldl://grant?token=a"},
      {{"/usr/bin/tolvdl", "QUORVELDL://open?bind=b"}, std::nullopt},
      {{"/usr/bin/tolvdl", " quorveldl://open?bind=b"}, std::nullopt},
      {{"/usr/bin/tolvdl", "--flag", "quorveldl:/open"}, std::nullopt},
      {{"quorveldl://as-program-path"}, "quorveldl://as-program-path"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_deeplink_arg(c.args), c.link);
}

TEST(AutomationAllowed, NeedsBothTheFlagAndTheVariable) {
  struct Case {
    std::vector<std::string> args;
    const char* variable;
    bool allowed;
  };
  // Only the exact argument together with the exact value "1" allows automation; an unset, empty,
  // longer or different value refuses it, as does the flag's text inside another argument.
  const Case cases[] = {
      {{"/usr/bin/tolvdl", "--automation"}, "1", true},
      {{"/usr/bin/tolvdl", "quorveldl://open?bind=b", "--automation"}, "1", true},
      {{"/usr/bin/tolvdl", "--automation"}, nullptr, false},
      {{"/usr/bin/tolvdl", "--automation"}, "", false},
      {{"/usr/bin/tolvdl", "--automation"}, "true", false},
      {{"/usr/bin/tolvdl", "--automation"}, "1 ", false},
      {{"/usr/bin/tolvdl"}, "1", false},
      {{"/usr/bin/tolvdl", "--automation=1"}, "1", false},
      {{"/usr/bin/tolvdl", "quorveldl://open?bind=--automation"}, "1", false},
      // The program's own path is no argument, whatever it is called.
      {{"--automation"}, "1", false},
      {{}, "1", false},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the row without arguments needs its own text.
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(automation_allowed(c.args, c.variable), c.allowed)
        << shown << " with " << (c.variable ? c.variable : "(unset)");
  }
}

TEST(DeviceId, KeepsATrimmedIdentityAndReplacesABlankOne) {
  testing::TempDir temp;
  const fs::path file = temp / "device.id";

  testing::write_text(file, "  my-device \r\n");
  EXPECT_EQ(read_or_create_device_id(temp.path()), "my-device");
  EXPECT_EQ(testing::read_text(file), "  my-device \r\n") << "not rewritten";

  // Each round overwrites the file, so an identity made in the round before can't pass for a new
  // one. These contents count as blank and must be replaced on disk as well as in the result.
  for (std::string blank : {"", " \n\t", "\xE3\x80\x80", "\xff\xfe"}) {
    testing::write_text(file, blank);
    const std::string id = read_or_create_device_id(temp.path());
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(testing::read_text(file), id) << "written whole, no line break";
  }

  fs::remove(file);
  const std::string created = read_or_create_device_id(temp.path());
  EXPECT_EQ(read_or_create_device_id(temp.path()), created) << "stable once written";
}

// A folder named device.id can't be read or written as a file. The caller still gets a valid
// identity, but nothing is kept, so two calls differ and the folder stays.
TEST(DeviceId, AFolderInItsPlaceGivesANewIdentityEachTime) {
  testing::TempDir temp;
  fs::create_directory(temp / "device.id");
  const std::string first = read_or_create_device_id(temp.path());
  const std::string second = read_or_create_device_id(temp.path());
  EXPECT_TRUE(std::regex_match(first, kUuidV4));
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_directory(temp / "device.id"));
}

TEST(SweepStaleUpdateScripts, DeletesOnlyOurScripts) {
  testing::TempDir temp;
  // Only the first name has the exact prefix and ends in .sh; the others each break one condition:
  // the ending, the lower-case first letter, nothing after .sh, the prefix.
  for (auto name : {"quorvel-dl-update-4242.sh", "quorvel-dl-update-failed.txt",
                    "Quorvel-dl-update-7.sh", "quorvel-dl-update-9.sh.keep", "other.sh"}) {
    testing::write_text(temp / name, "x");
  }
  // The name fits, but this is a folder, and it must survive the sweep.
  fs::create_directory(temp / "quorvel-dl-update-dir.sh");
  sweep_stale_update_scripts(temp.path());
  EXPECT_FALSE(fs::exists(temp / "quorvel-dl-update-4242.sh"));
  for (auto kept : {"quorvel-dl-update-failed.txt", "Quorvel-dl-update-7.sh",
                    "quorvel-dl-update-9.sh.keep", "other.sh", "quorvel-dl-update-dir.sh"}) {
    EXPECT_TRUE(fs::exists(temp / kept)) << kept;
  }
  sweep_stale_update_scripts(temp / "missing");  // nothing to list: no failure
}

// TearDown runs before the members are destroyed, so the logger is shut down while temp still
// exists.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders.home = temp.path();
    folders.data_home = temp / "share";
    folders.cache_home = temp / "cache";
    folders.config_home = temp / "config";
    folders.state_home = temp / "state";
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its log
    // file.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "test.log"}}));
  }
  void TearDown() override { base::shutdown_logger(); }
  std::string log_text() const { return testing::read_text(temp / "test.log"); }

  testing::TempDir temp;
  platform::UserFolders folders;
  testing::FakeShell shell;
};

TEST_F(SetupTest, BuildsTheStateThenShowsTheWindowThenHandsTheLinkOn) {
  // Prepared before setup_app: a data folder with saved settings and a leftover update script,
  // which setup must find, load and sweep.
  const fs::path data = temp / "share/tolv/quorveldl/data";
  fs::create_directories(data);
  testing::write_text(data / "settings.json", R"({"save_dir":"/downloads"})");
  fs::create_directories(temp / "cache/net.tolv.quorveldl/tmp");
  testing::write_text(temp / "cache/net.tolv.quorveldl/tmp/quorvel-dl-update-1.sh", "x");

  std::vector<std::string> order;
  AppState registered;
  SetupInputs inputs{folders, "quorveldl://open?bind=CODE",
                     [&](const AppState& state) {
                       order.push_back("register");
                       registered = state;
                     },
                     [&](std::string link) {
                       order.push_back("link:" + link);
                       // Counts the window calls made by the time the link arrives; "calls:1"
                       // below therefore proves that the window was shown first.
                       order.push_back("calls:" + std::to_string(shell.window_calls().size()));
                     }};
  auto state = setup_app(shell, inputs);

  ASSERT_TRUE(state.profile && state.downloads && state.links);
  // These compare pointers: the registered state must share its objects with the returned one, not
  // hold copies.
  EXPECT_EQ(registered.profile, state.profile);
  EXPECT_EQ(registered.downloads, state.downloads);
  EXPECT_EQ(registered.links, state.links);
  EXPECT_EQ(state.profile->data_dir, data);
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, "/downloads");
  EXPECT_TRUE(std::regex_match(state.profile->device_id, kUuidV4));
  EXPECT_EQ(testing::read_text(data / "device.id"), state.profile->device_id);
  EXPECT_TRUE(state.downloads->client.connections);
  EXPECT_EQ(state.downloads->client.user_agent, "quorvel-file-downloader/2.0.20");
  EXPECT_FALSE(fs::exists(temp / "cache/net.tolv.quorveldl/tmp/quorvel-dl-update-1.sh"));
  EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"show:main"});
  EXPECT_EQ(order,
            (std::vector<std::string>{"register", "link:quorveldl://open?bind=CODE", "calls:1"}));
}

TEST_F(SetupTest, CreatesAPrivateDataFolder) {
  // Neither a link nor callbacks are given, so setup must manage without them.
  auto state = setup_app(shell, SetupInputs{folders});
  struct stat info {};
  ASSERT_EQ(::stat(state.profile->data_dir.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: 0700 admits the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(state.profile->data_dir / "settings.json")) << "nothing saved yet";
}

TEST_F(SetupTest, WithoutUserFoldersTheDataFolderIsInTheWorkingFolder) {
  EXPECT_EQ(data_dir_for(platform::UserFolders{}), fs::path("./net.tolv.quorveldl"));
}

TEST_F(SetupTest, SecondLaunchBringsTheWindowForwardAndLogsNoQuery) {
  std::vector<std::string> links;
  const auto handler = [&](std::string link) { links.push_back(link); };

  on_second_instance(shell, {"/usr/bin/tolvdl"}, handler);
  EXPECT_TRUE(links.empty());
  EXPECT_EQ(log_text(), "");

  on_second_instance(shell, {"/usr/bin/tolvdl", "quorveldl://grant?token=SECRET&task=t1"}, handler);
  EXPECT_EQ(links, std::vector<std::string>{"quorveldl://grant?token=SECRET&task=t1"});
  const std::string log = log_text();
  // The line break right after "grant" proves that nothing of the query follows it in the log.
  EXPECT_NE(log.find("[tolvdl_lib][INFO] 第二实例传入深链：quorveldl://grant\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);

  // A link written without "?" still logs nothing of its pairs.
  on_second_instance(shell, {"/usr/bin/tolvdl", "quorveldl://grant&token=SECRET2"}, handler);
  EXPECT_EQ(links.back(), "quorveldl://grant&token=SECRET2");
  // "SECRET" is also the beginning of "SECRET2", so this one search covers the tokens of both
  // launches.
  EXPECT_EQ(log_text().find("SECRET"), std::string::npos) << log_text();

  // Arguments that are not UTF-8 count as no link, as at the first launch.
  on_second_instance(shell, {"/usr/bin/tolvdl", "quorveldl://grant?token=\xFF"}, handler);
  EXPECT_EQ(links.size(), 2u);

  // No confirmation waits: window "main" comes forward with the keyboard.
  const std::vector<std::string> front = {"unminimize:main", "show:main", "focus:deeplink-confirm",
                                          "focus:main"};
  std::vector<std::string> calls;
  // Four launches were made, and each gives the same four calls, with or without a usable link: 16
  // in all.
  for (int i = 0; i < 4; ++i) calls.insert(calls.end(), front.begin(), front.end());
  EXPECT_EQ(shell.window_calls(), calls);
}

TEST_F(SetupTest, SecondLaunchLeavesTheKeyboardToAWaitingConfirmation) {
  // The fake shell records this creation too, so it leads the expected list. Because the window
  // exists, its focus call is the last one and "focus:main" must not follow.
  ASSERT_TRUE(shell.create_window({.label = "deeplink-confirm", .page = "confirm.html"}));
  on_second_instance(shell, {"/usr/bin/tolvdl", "quorveldl://grant?token=T"}, [](std::string) {});
  EXPECT_EQ(shell.window_calls(),
            (std::vector<std::string>{"create:deeplink-confirm", "unminimize:main", "show:main",
                                      "focus:deeplink-confirm"}));
}

}  // namespace
}  // namespace tolvdl::app
