#include "contract/emit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/logger.hpp"
#include "commands/contract_commands.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::contract {
namespace {

using json = nlohmann::json;

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
  void TearDown() override { base::shutdown_logger(); }

  // The lines written so far, each without its "[YYYY-MM-DD][HH:MM:SS]" stamp.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log_file)) return lines;
    const std::string text = testing::read_text(log_file);
    constexpr std::size_t kStamp = std::string_view("[2026-01-02][03:04:05]").size();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      EXPECT_GT(line.size(), kStamp);
      EXPECT_EQ(line[0], '[');
      EXPECT_EQ(line.substr(11, 2), "][");
      EXPECT_EQ(line.substr(kStamp - 1, 2), "][");
      lines.push_back(line.substr(kStamp));
    }
    EXPECT_EQ(start, text.size()) << "log ends inside a line";
    return lines;
  }

  testing::TempDir temp;
  std::filesystem::path log_file = temp / "logs/test.log";
};

using EmitChecked = LoggedTest;

TEST_F(EmitChecked, LogsMismatchesAndSendsTheEventUnchanged) {
  const std::string error = "[tolvdl_lib::contract][ERROR] [contract] 事件";
  struct Case {
    std::string name;
    std::string event;
    json payload;
    std::string line;  // empty: nothing logged
  };
  const Case cases[] = {
      {"not in the contract", "update:progress", {{"received", "lots"}, {"total", nullptr}}, ""},
      {"not in the contract, not an object", "update:progress", 7, ""},
      {"optional field null",
       "task:update",
       {{"id", "a"}, {"status", "x"}, {"error", nullptr}},
       ""},
      {"optional field absent", "task:update", {{"id", "a"}, {"status", "done"}}, ""},
      {"percent as text",
       "task:update",
       {{"id", "a"}, {"status", "downloading"}, {"percent", "50"}},
       error + "「task:update」不匹配：task:update.percent 应为 number，实际 string"},
      {"fields beyond the contract",
       "task:update",
       {{"id", "a"}, {"status", "done"}, {"relPath", "d/a.bin"}, {"rootFolder", "d"}},
       ""},
      {"id and status missing, in byte order",
       "task:update",
       {{"received", 1}},
       error + "「task:update」不匹配：task:update.id 缺失（应为 string）；"
               "task:update.status 缺失（应为 string）"},
      {"tasks null",
       "tasks:remote",
       {{"loggedIn", true}, {"tasks", nullptr}},
       error + "「tasks:remote」不匹配：tasks:remote.tasks 应为 array，实际 null"},
      {"error null",
       "tasks:remote",
       {{"loggedIn", true}, {"tasks", json::array()}, {"error", nullptr}},
       ""},
      {"deeplink as an object",
       "deeplink",
       {{"url", "quorveldl://x"}},
       error + "「deeplink」不匹配：deeplink 应为 string，实际 object"},
      {"deeplink as a text", "deeplink", "  quorveldl://bind?code=1 ", ""},
      {"notice as an array, fields not examined",
       "notice",
       {"info", "text"},
       error + "「notice」不匹配：notice 应为 object，实际 array"},
      {"notice without text",
       "notice",
       {{"level", "info"}},
       error + "「notice」不匹配：notice.text 缺失（应为 string）"},
      {"auth without loggedIn, label of another kind",
       "auth:changed",
       {{"userLabel", 5}},
       error + "「auth:changed」不匹配：auth:changed.loggedIn 缺失（应为 boolean）；"
               "auth:changed.userLabel 应为 string，实际 number"},
  };
  std::vector<std::string> expected_lines;
  testing::FakeShell shell;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    emit_checked(shell, c.event, c.payload);

    if (!c.line.empty()) expected_lines.push_back(c.line);
    EXPECT_EQ(log_lines(), expected_lines) << c.name;
    const auto events = shell.events();
    ASSERT_EQ(events.size(), i + 1) << c.name;
    EXPECT_EQ(events.back().name, c.event) << c.name;
    EXPECT_EQ(events.back().payload, c.payload) << c.name;
  }
}

TEST_F(EmitChecked, RefusedEmitIsLoggedAfterTheCheck) {
  testing::FakeShell shell;
  shell.refused_events = {"notice", "update:progress"};

  emit_checked(shell, "update:progress", {{"received", 1}});
  emit_checked(shell, "notice", {{"level", "warn"}});
  emit_checked(shell, "auth:changed", {{"loggedIn", false}, {"userLabel", nullptr}});

  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[tolvdl_lib::contract][WARN] 事件「update:progress」发送失败："
                             "event name refused: update:progress",
                             "[tolvdl_lib::contract][ERROR] [contract] 事件「notice」不匹配："
                             "notice.text 缺失（应为 string）",
                             "[tolvdl_lib::contract][WARN] 事件「notice」发送失败："
                             "event name refused: notice",
                         }));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth:changed");
}

TEST_F(EmitChecked, NoticeCarriesLevelAndText) {
  testing::FakeShell shell;
  for (const std::string_view level : {"info", "success", "warn", "error"}) {
    emit_notice(shell, level, std::string("消息：") + std::string(level));
  }
  emit_notice(shell, "info", "");

  const auto events = shell.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "notice");
  EXPECT_EQ(events[0].payload, json({{"level", "info"}, {"text", "消息：info"}}));
  EXPECT_EQ(events[3].payload, json({{"level", "error"}, {"text", "消息：error"}}));
  EXPECT_EQ(events[4].payload, json({{"level", "info"}, {"text", ""}}));
  // Keys leave in byte order.
  EXPECT_EQ(events[2].payload.dump(), R"({"level":"warn","text":"消息：warn"})");
  EXPECT_EQ(log_lines(), std::vector<std::string>{});

  shell.refused_events = {"notice"};
  emit_notice(shell, "warn", "磁盘已满");
  EXPECT_EQ(shell.events().size(), 5u);
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[tolvdl_lib::contract][WARN] 事件「notice」发送失败："
                                     "event name refused: notice"});
}

using ReportContractIssue = LoggedTest;

TEST_F(ReportContractIssue, LogsOneLineAndAnswersNull) {
  struct Case {
    std::string kind;
    std::string name;
    std::vector<std::string> problems;
    std::string line;
  };
  const Case cases[] = {
      {"事件",
       "notice",
       {"notice.text 缺失（应为 string）"},
       "[tolvdl_lib::commands][ERROR] [contract] 前端校验失败 事件「notice」：notice.text "
       "缺失（应为 "
       "string）"},
      {"命令",
       "credits",
       {"credits.balance 应为 number，实际 string（空字符串）", "credits.ad 缺失（应为 object）"},
       "[tolvdl_lib::commands][ERROR] [contract] 前端校验失败 命令「credits」：credits.balance "
       "应为 "
       "number，实际 string（空字符串）；credits.ad 缺失（应为 object）"},
      {"命令",
       "app_state",
       {},
       "[tolvdl_lib::commands][ERROR] [contract] 前端校验失败 命令「app_state」："},
      {"", "", {"", ""}, "[tolvdl_lib::commands][ERROR] [contract] 前端校验失败 「」：；"},
  };
  std::vector<std::string> expected_lines;
  for (const auto& c : cases) {
    const auto answer = commands::report_contract_issue(c.kind, c.name, c.problems);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_TRUE(answer->is_null()) << c.line;
    expected_lines.push_back(c.line);
    EXPECT_EQ(log_lines(), expected_lines);
  }
}

}  // namespace
}  // namespace tolvdl::contract
