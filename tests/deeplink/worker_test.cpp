// The deep-link worker with a fake shell and the fake service: checking, confirming, binding or
// exchanging, the download start, and every way out of a request.
#include <gtest/gtest.h>

#include <future>

#include "base/logger.hpp"
#include "commands/dispatcher.hpp"
#include "deeplink/deeplink.hpp"
#include "support/command_text.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::deeplink {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Endpoint;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "log"}}));
    shell.run_inline = true;
    state = testing::service_state(service, temp.path());
  }
  void TearDown() override { base::shutdown_logger(); }

  std::future<void> start(std::string link) {
    return std::async(std::launch::async,
                      [this, link] { deeplink_worker(shell, app::deeplink_context(state), link); });
  }
  // Waits until the confirmation window was built.
  bool window_open() {
    return testing::eventually([&] { return shell.window_exists(base::kConfirmWindow); }, 60s);
  }
  std::vector<json> notices() const {
    std::vector<json> out;
    for (const auto& event : shell.events()) {
      if (event.name == "notice") out.push_back(event.payload);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : shell.events()) out.push_back(event.name);
    return out;
  }
  std::string log_text() const { return testing::read_text(temp / "log"); }
  // The confirmation page's answer as the page sends it: through the command table, from the
  // window with this label and identity.
  commands::CommandResult decide(std::string label, base::WindowId window, bool allow) {
    commands::CommandResult answer = std::unexpected(json("not answered"));
    commands::CommandCall call{
        "deeplink_decision",
        {{"allow", allow}},
        std::move(label),
        commands::Responder("deeplink_decision",
                            [&](commands::CommandResult result) { answer = std::move(result); }),
        window};
    EXPECT_TRUE(commands::invoke_handler(testing::command_context(state, &shell), call));
    return answer;
  }

  testing::TempDir temp;
  testing::FakeService service;
  testing::FakeShell shell;
  app::AppState state;
};

TEST_F(WorkerTest, ABadLinkIsRefusedWithoutAWindow) {
  deeplink_worker(shell, app::deeplink_context(state), "quorveldl://other?bind=SECRET-CODE");
  EXPECT_EQ(
      notices(),
      (std::vector<json>{{{"level", "error"}, {"text", "未知的操作：other，请回网页重新点击"}}}));
  EXPECT_TRUE(shell.created_windows().empty());
  EXPECT_FALSE(state.links->busy());
  const std::string log = log_text();
  EXPECT_NE(
      log.find("[tolvdl_lib::deeplink][WARN] 深链无法处理：未知的操作：other（quorveldl://other）"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
}

TEST_F(WorkerTest, NoLogLineOrNoticeHoldsASecretWhateverTheLinkLooksLike) {
  struct Case {
    std::string link;
    std::string notice;
  };
  // The notice names the host as far as it can be an operation's name, and marks what it leaves
  // out: "open&…" is no operation, where "open" alone would be a known one.
  const Case cases[] = {
      {"quorveldl://grant&token=SECRET-TOKEN-1&task=t", "未知的操作：grant&…，请回网页重新点击"},
      {"quorveldl://open&bind=SECRET-CODE-2", "未知的操作：open&…，请回网页重新点击"},
      {"quorveldl://x#bind=SECRET-CODE-3", "未知的操作：x，请回网页重新点击"},
      {"quorveldl://other&?bind=SECRET-CODE-4", "未知的操作：other&，请回网页重新点击"},
      {"quorveldl://bind=SECRET-CODE-5", "未知的操作：bind=…，请回网页重新点击"},
      {"quorveldl://open;bind=SECRET-CODE-6", "未知的操作：open;…，请回网页重新点击"},
      {"quorveldl://open%26bind%3DSECRET-CODE-7", "未知的操作：open%26…，请回网页重新点击"},
      {"quorveldl://token=SECRET-TOKEN-8?task=t", "未知的操作：token=…，请回网页重新点击"},
      {"quorveldl://open%2", "未知的操作：open%…，请回网页重新点击"},
      {"quorveldl://open?token=SECRET-TOKEN-9", "链接缺少绑定码，请回网页重新点击"},
  };
  std::vector<json> expected;
  for (const auto& c : cases) {
    deeplink_worker(shell, app::deeplink_context(state), c.link);
    expected.push_back({{"level", "error"}, {"text", c.notice}});
  }
  EXPECT_EQ(notices(), expected);
  const std::string log = log_text();
  for (std::string_view line : {"深链无法处理：未知的操作：grant&…（quorveldl://grant）",
                                "深链无法处理：未知的操作：bind=…（quorveldl://bind）"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(WorkerTest, AConfirmedBindBindsStartsTheTaskAndAnnouncesTheLink) {
  const std::string link = " quorveldl://open?bind=ABCDEFGH&task=t-7&dir=docs ";
  // The job ends on its own: the fake task has no files.
  const json job_end = {{"level", "error"}, {"text", "这个任务没有可下载的文件"}};
  const auto job_ended = [&] {
    const auto seen = notices();
    return std::find(seen.begin(), seen.end(), job_end) != seen.end();
  };
  // Were the job already running when the start is announced, it could speak first: let it.
  shell.before_emit = [&](std::string_view event, const json& payload) {
    if (event == "notice" && payload["text"] == "已开始下载" && state.downloads->jobs.size() > 0) {
      (void)testing::eventually(job_ended, 60s);
    }
  };
  auto worker = start(link);
  ASSERT_TRUE(window_open());
  const auto window = shell.created_windows().front();
  EXPECT_EQ(window.label, "deeplink-confirm");
  EXPECT_EQ(window.page, "confirm.html?text=" +
                             encode_query_text("一个网页请求连接账号，并立即下载其中的文件。"));
  EXPECT_EQ(window.width, 440);
  EXPECT_EQ(window.height, 216);
  EXPECT_FALSE(window.decorated);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.transparent && window.always_on_top && window.skip_taskbar && window.focused);
  EXPECT_EQ(window.page.find("ABCDEFGH"), std::string::npos) << "the window never sees the code";

  EXPECT_EQ(testing::shown(decide("main", shell.last_window_id(), true)),
            testing::rejection("不是确认窗口"));
  EXPECT_EQ(testing::shown(decide("deeplink-confirm", shell.last_window_id(), true)),
            testing::value(nullptr));
  ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);

  ASSERT_EQ(service.requests(Endpoint::BindDevice).size(), 1u);
  EXPECT_EQ(service.requests(Endpoint::BindDevice)[0].body["bindCode"], "ABCDEFGH");
  EXPECT_EQ(state.profile->settings.snapshot().device_token, "fake-device-token");
  ASSERT_TRUE(service.wait_for(Endpoint::TaskGrant, 1, 60s)) << "the download job started";
  EXPECT_EQ(service.requests(Endpoint::TaskGrant)[0].ids, std::vector<std::string>{"t-7"});
  EXPECT_TRUE(testing::eventually(job_ended, 60s)) << "the job did not end";

  const auto all = notices();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (json{{"level", "success"}, {"text", "已连接账号"}}));
  EXPECT_EQ(all[1], (json{{"level", "info"}, {"text", "已开始下载"}}));
  EXPECT_EQ(all[2], job_end) << "the job speaks after its start was announced";
  const auto events = shell.events();
  const auto deeplink = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.name == "deeplink"; });
  ASSERT_NE(deeplink, events.end());
  EXPECT_EQ(deeplink->payload, json(link)) << "the link exactly as received";
  EXPECT_FALSE(shell.window_exists(base::kConfirmWindow));
  const auto calls = shell.window_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus:main"), calls.end());
  EXPECT_FALSE(state.links->busy());

  const std::string log = log_text();
  EXPECT_NE(log.find("收到网页请求：bind(code=ABCD****（8 位）, task=Some(\"t-7\"))"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("用户在确认窗口选择了：继续"), std::string::npos);
  EXPECT_NE(log.find("拒绝来自非确认窗口的深链决策：window=main"), std::string::npos);
  EXPECT_EQ(log.find("ABCDEFGH"), std::string::npos) << "never the whole code";
  EXPECT_EQ(log.find("docs"), std::string::npos) << "never the folder";
  EXPECT_EQ(testing::shown(decide("deeplink-confirm", shell.last_window_id(), true)),
            testing::rejection("没有待确认的请求"));
}

TEST_F(WorkerTest, EveryNoEndsInACancel) {
  struct Case {
    std::string name;
    std::function<void()> act;  // once the window is open
    std::string log;
  };
  const Case cases[] = {
      {"cancel button",
       [this] { ASSERT_TRUE(decide("deeplink-confirm", shell.last_window_id(), false)); },
       "用户在确认窗口选择了：取消"},
      {"window closed", [this] { shell.close_window(base::kConfirmWindow); },
       "确认窗口被直接关闭，按取消处理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = notices().size();
    auto worker = start("quorveldl://grant?token=TOKEN-123456&task=t");
    ASSERT_TRUE(window_open());
    c.act();
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(notices().size(), before + 1);
    EXPECT_EQ(notices().back(), (json{{"level", "info"}, {"text", "已取消"}}));
    EXPECT_NE(log_text().find(c.log), std::string::npos);
  }
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
  const auto sent = names();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "deeplink"), 0);
  EXPECT_NE(log_text().find("grant(token=TOKE****（12 位）, task=Some(\"t\"))"), std::string::npos);
}

TEST_F(WorkerTest, OnlyTheWindowBuiltForARequestAnswersIt) {
  auto first = start("quorveldl://grant?token=TOKEN-1");
  ASSERT_TRUE(window_open());
  const base::WindowId earlier = shell.last_window_id();
  ASSERT_TRUE(decide("deeplink-confirm", earlier, false));
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);

  auto second = start("quorveldl://grant?token=TOKEN-2");
  ASSERT_TRUE(window_open());
  const base::WindowId asking = shell.last_window_id();
  ASSERT_NE(asking, earlier);
  for (const base::WindowId other : {earlier, asking + 1, base::WindowId{0}}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(testing::shown(decide("deeplink-confirm", other, false)),
              testing::rejection("没有待确认的请求"));
  }
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "still waiting";
  EXPECT_TRUE(shell.window_exists(base::kConfirmWindow));
  EXPECT_NE(log_text().find("[WARN] 忽略来自另一个确认窗口的深链决策"), std::string::npos);

  EXPECT_EQ(testing::shown(decide("deeplink-confirm", asking, true)), testing::value(nullptr));
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(service.requests(Endpoint::LaunchGrant).size(), 1u) << "the second request went on";
}

TEST_F(WorkerTest, AWindowThatCannotBeBuiltCancelsWithoutRaisingMain) {
  shell.window_failure = "no display";
  deeplink_worker(shell, app::deeplink_context(state), "quorveldl://open?bind=CODE1234");
  EXPECT_EQ(notices(), (std::vector<json>{{{"level", "info"}, {"text", "已取消"}}}));
  EXPECT_NE(log_text().find("[ERROR] 确认窗口创建失败：no display"), std::string::npos);
  const auto calls = shell.window_calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "focus:main"), calls.end());
  EXPECT_EQ(testing::shown(decide("deeplink-confirm", shell.last_window_id(), true)),
            testing::rejection("没有待确认的请求"));
}

TEST_F(WorkerTest, ServiceFailuresHaveTheirNotices) {
  struct Case {
    std::string link;
    std::function<void()> script;
    std::string notice;
  };
  const Case cases[] = {
      {"quorveldl://open?bind=c1",
       [&] { service.reply_error(Endpoint::BindDevice, 400, "BIND_EXPIRED", "过期"); },
       "绑定已超时（2 分钟），请回网页重新点一次"},
      {"quorveldl://open?bind=c2",
       [&] { service.reply_error(Endpoint::BindDevice, 400, "CODE_INVALID", "无效"); },
       "绑定码无效或已被使用，请回网页重新点一次"},
      {"quorveldl://open?bind=c3",
       [&] { service.reply_error(Endpoint::BindDevice, 500, "BOOM", "服务器忙"); },
       "连接失败：服务器忙"},
      {"quorveldl://grant?token=t1&task=x",
       [&] { service.reply_error(Endpoint::LaunchGrant, 410, "GONE", "令牌已用"); },
       "下载链接已失效：令牌已用"},
      // A binding that cannot be written to the settings is no binding: no download follows.
      {"quorveldl://open?bind=c4&task=t-4",
       [&] {
         service.reply_data(Endpoint::BindDevice, {{"deviceToken", "unsaved"}});
         std::filesystem::create_directories(temp / "data/settings.json.tmp/x");
       },
       "连接失败：写入设置失败: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    c.script();
    auto worker = start(c.link);
    ASSERT_TRUE(window_open());
    ASSERT_TRUE(decide("deeplink-confirm", shell.last_window_id(), true));
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(notices().back(), (json{{"level", "error"}, {"text", c.notice}}));
  }
  const auto sent = names();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "deeplink"), 0);
  EXPECT_TRUE(service.requests(Endpoint::TaskGrant).empty()) << "no download after a failure";
  EXPECT_FALSE(state.profile->settings.snapshot().device_token);
}

TEST_F(WorkerTest, AGrantWithoutATaskOnlyAnnouncesTheLink) {
  auto worker = start("quorveldl://grant?token=abc");
  ASSERT_TRUE(window_open());
  EXPECT_EQ(shell.created_windows().back().page,
            "confirm.html?text=" + encode_query_text("一个网页请求连接本客户端。"));
  ASSERT_TRUE(decide("deeplink-confirm", shell.last_window_id(), true));
  ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(names(), std::vector<std::string>{"deeplink"});
  EXPECT_EQ(service.requests(Endpoint::LaunchGrant).size(), 1u);
  EXPECT_FALSE(state.profile->settings.snapshot().device_token) << "an exchange is no login";
}

TEST_F(WorkerTest, OneRequestAtATime) {
  handle_deeplink(shell, app::deeplink_context(state), "quorveldl://open?bind=first");
  ASSERT_TRUE(window_open());
  EXPECT_TRUE(state.links->busy());
  handle_deeplink(shell, app::deeplink_context(state), "quorveldl://grant?token=SECOND-TOKEN");
  EXPECT_EQ(
      notices(),
      (std::vector<json>{{{"level", "warn"}, {"text", "上一条网页请求还在等你确认，请先处理它"}}}));
  EXPECT_NE(log_text().find("上一条网页请求还没处理完，忽略新链接：quorveldl://grant\n"),
            std::string::npos);
  ASSERT_TRUE(decide("deeplink-confirm", shell.last_window_id(), false));
  EXPECT_TRUE(testing::eventually([this] { return !state.links->busy(); }, 60s))
      << "admitted again once the first ended";
}

TEST(ConfirmationText, IsEncodedByteByByte) {
  EXPECT_EQ(encode_query_text("a-Z_0.~ 中"), "a-Z_0.~%20%E4%B8%AD");
  EXPECT_EQ(confirmation_text(GrantRequest{"t", "task"}), "一个网页请求开始下载文件。");
  EXPECT_EQ(confirmation_text(BindRequest{"c", std::nullopt, "dir"}), "一个网页请求连接本客户端。");
}

}  // namespace
}  // namespace tolvdl::deeplink
