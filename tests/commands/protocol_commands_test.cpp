/*
 * Checks registering, unregistering and querying the web protocol against files in a temporary
 * folder. Registration writes a desktop entry and touches the config folder, and success also
 * records the user's choice as protocol_dismissed: false after registering, true after
 * unregistering. The tests look at the answer, the settings in memory, settings.json, the desktop
 * file and the log, because a failed step must leave the choice alone while a failed save must not
 * fail the command. The last test takes the same route through the command table.
 */
#include "commands/protocol_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/logger.hpp"
#include "commands/dispatcher.hpp"
#include "protocol/desktop_entry.hpp"
#include "support/app_state.hpp"
#include "support/command_text.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using tolvdl::testing::rejection;
using tolvdl::testing::shown;
using tolvdl::testing::value;

// An ordered_json keeps the fields as listed here; needsAction is true in both answers, so ok and
// hint are what tell the two states apart.
const nlohmann::ordered_json kRegistered = {
    {"ok", true}, {"needsAction", true}, {"hint", "已可接收网页的下载请求"}};
const nlohmann::ordered_json kNotRegistered = {
    {"ok", false},
    {"needsAction", true},
    {"hint", "还没有注册，点击「立即注册」后才能从网页一键唤起"}};
// Searched for in the log, because unregistering twice gives the same answer both times and this
// line is what tells the second call apart.
constexpr std::string_view kNothingToRemove =
    "[tolvdl_lib::protocol][INFO] 协议键本来就不存在，无需注销";

// Owns the temporary folder, the log and the state. The home, data and config folders all point
// inside temp, so the tests register nothing in the real user's folders.
class ProtocolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger starts before the state is built and must be running in the test body, because
    // log_text reads what the commands wrote to this file.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
    use_data_dir(temp / "appdata");
    fs::create_directories(state.profile->data_dir);
  }
  void TearDown() override { base::shutdown_logger(); }

  // A fresh state whose settings live in the folder, with the given settings in memory.
  void use_data_dir(const fs::path& data_dir, store::Settings settings = {}) {
    // Separate data and config folders let a test block one of them and leave the other usable.
    platform::UserFolders folders{
        .home = temp / "home", .data_home = temp / "data", .config_home = temp / "config"};
    state = testing::make_state({.data_dir = data_dir,
                                 .folders = folders,
                                 .protection = platform::data_protection_for(folders),
                                 .settings = std::move(settings)});
  }

  // A log file that does not exist yet counts as empty.
  std::string log_text() const { return fs::exists(log_file) ? testing::read_text(log_file) : ""; }
  std::string settings_file() const {
    return testing::read_text(state.profile->data_dir / "settings.json");
  }
  // Parses the file rather than the state, so it proves that the choice was saved and not just
  // changed in memory.
  bool dismissed_in_file(bool expected) const {
    return json::parse(settings_file())["protocol_dismissed"] == expected;
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  testing::TempDir temp;
  fs::path log_file = temp / "logs/test.log";
  app::AppState state;
  std::string program = (temp / "opt/tolvdl").native();
  fs::path desktop_file = temp / "data/applications/net.tolv.quorveldl.desktop";
};

TEST_F(ProtocolCommands, RegisterRecordsTheChoiceAndAnswersTheFreshState) {
  // Starts from a dismissed prompt, so that the false expected after registering can come only
  // from the command.
  testing::edit_settings(state, [&](store::Settings& s) { s.protocol_dismissed = true; });
  EXPECT_EQ(protocol_status(*state.profile, program), protocol::protocol_status_of(false));

  EXPECT_EQ(shown(register_protocol(*state.profile, program)), testing::record_value(kRegistered));
  EXPECT_FALSE(state.profile->settings.snapshot().protocol_dismissed);
  EXPECT_TRUE(dismissed_in_file(false));
  EXPECT_EQ(shown(protocol_status_answer(*state.profile, program)),
            testing::record_value(kRegistered));
  // The answer's fields keep their order.
  EXPECT_EQ(protocol::serialize_protocol_status(protocol_status(*state.profile, program)).dump(),
            R"({"ok":true,"needsAction":true,"hint":"已可接收网页的下载请求"})");

  EXPECT_EQ(shown(unregister_protocol(*state.profile, program)),
            testing::record_value(kNotRegistered));
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);
  EXPECT_TRUE(dismissed_in_file(true));
  EXPECT_FALSE(fs::exists(desktop_file));
  // The first removal found something to remove, so the note must be missing here; the second
  // removal below has to add it.
  EXPECT_EQ(log_text().find(kNothingToRemove), std::string::npos);

  // Nothing left: still a success, with the note in the log.
  testing::edit_settings(state, [&](store::Settings& s) { s.protocol_dismissed = false; });
  EXPECT_EQ(shown(unregister_protocol(*state.profile, program)),
            testing::record_value(kNotRegistered));
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);
  EXPECT_NE(log_text().find(kNothingToRemove), std::string::npos) << log_text();
}

TEST_F(ProtocolCommands, AFailedStepRejectsAndLeavesTheChoiceAlone) {
  testing::edit_settings(state, [&](store::Settings& s) { s.protocol_dismissed = true; });
  // A plain file where the config folder belongs makes the later step of registering fail, after
  // the desktop file is already in place.
  testing::write_text(temp / "config", "a file where the folder belongs");
  const CommandResult result = register_protocol(*state.profile, program);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().get<std::string>().starts_with("创建命令键失败: ")) << shown(result);
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);
  // The setting was edited in memory only, so a settings.json here would mean that the failed
  // command had saved something.
  EXPECT_FALSE(fs::exists(state.profile->data_dir / "settings.json"));
  EXPECT_TRUE(fs::exists(desktop_file));  // the earlier step is not undone

  // The program path arrives as an expected value; when it holds an error, its text goes into the
  // rejection.
  EXPECT_EQ(
      shown(register_protocol(*state.profile, std::unexpected(std::string("gone (os error 2)")))),
      rejection("取程序路径失败: gone (os error 2)"));

  fs::remove(desktop_file);
  // A folder with something in it cannot be removed as a file can, which forces the removal step
  // to fail.
  fs::create_directories(desktop_file / "busy");
  const CommandResult removal = unregister_protocol(*state.profile, program);
  ASSERT_FALSE(removal);
  EXPECT_TRUE(removal.error().get<std::string>().starts_with("删除协议键失败: ")) << shown(removal);
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);
  // The choice was already true before the call, so the missing file is what shows that nothing
  // was recorded.
  EXPECT_FALSE(fs::exists(state.profile->data_dir / "settings.json"));
}

TEST_F(ProtocolCommands, ASettingsFileThatCannotBeWrittenIsNoFailure) {
  // SetUp created the first data folder itself, but nothing creates this one, so saving the
  // settings has nowhere to write.
  use_data_dir(temp / "no/such/folder", {.protocol_dismissed = true});
  EXPECT_EQ(shown(register_protocol(*state.profile, program)), testing::record_value(kRegistered));
  EXPECT_FALSE(state.profile->settings.snapshot().protocol_dismissed);  // kept in memory
  EXPECT_EQ(shown(unregister_protocol(*state.profile, program)),
            testing::record_value(kNotRegistered));
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);
}

// Through the command table, with this very test program as the registered executable.
TEST_F(ProtocolCommands, TheRowsRegisterTheRunningProgram) {
  const protocol::ProgramPath running = protocol::current_executable();
  ASSERT_TRUE(running);
  testing::FakeShell shell;
  CommandContext context = testing::command_context(state, &shell);
  const auto call = [&](const std::string& name) {
    // Starts as a rejection, so a handler that never replies fails the comparison. The answer is
    // read right after invoke_handler returns, so these commands must reply before that.
    CommandResult answer = std::unexpected(json("not answered"));
    CommandCall command{name, json::object(), "main",
                        Responder(name, [&](CommandResult result) { answer = std::move(result); })};
    EXPECT_TRUE(invoke_handler(context, command)) << name;
    return shown(answer);
  };

  EXPECT_EQ(call("protocol_status"), testing::record_value(kNotRegistered));
  EXPECT_EQ(call("register_protocol"), testing::record_value(kRegistered));
  // Reads the program back out of the desktop entry, to show that the row passed on the path of
  // the running executable.
  EXPECT_EQ(protocol::exec_program(desktop_file), *running);
  EXPECT_EQ(call("protocol_status"), testing::record_value(kRegistered));
  EXPECT_EQ(call("unregister_protocol"), testing::record_value(kNotRegistered));
  EXPECT_EQ(call("protocol_status"), testing::record_value(kNotRegistered));
}

}  // namespace
}  // namespace tolvdl::commands
