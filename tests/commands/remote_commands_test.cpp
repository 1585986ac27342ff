/*
 * Drives the commands that talk to the web service through the dispatcher, against a scripted fake
 * service and a shell that records events. A call goes from dispatch to an HTTP request, and its
 * result comes back through a future; the tests then compare the answer, the request sent, the
 * events, the log and the stored login. Refreshing the task list gets the closest look, since it
 * announces its result and may end the login. Later tests cover hostile nesting depth, memory kept
 * after large answers, and the conversion to ordered JSON.
 */
#include "commands/remote_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "base/logger.hpp"
#include "base/memory.hpp"
#include "commands/dispatcher.hpp"
#include "store/settings.hpp"
#include "support/command_call.hpp"
#include "support/command_text.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::commands {
namespace {
using nlohmann::json;
using testing::Endpoint;
using testing::FakeService;
using testing::FakeShell;
using testing::ScriptedResponse;
using testing::shown;
using testing::value;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event

// Shared by the command tests: one fake service, one shell and one pool per test. Tests that run a
// table often make a new shell for each row, so that events from earlier rows do not mix in.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override { fresh_log(); }
  void TearDown() override { base::shutdown_logger(); }

  // A new, empty log file: what one case logs is read on its own.
  void fresh_log() {
    // The counter gives a new file name on each call, so lines logged by an earlier row cannot
    // satisfy a later check.
    log_file = temp / ("log-" + std::to_string(++logs) + ".log");
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
  std::string log_text() const {
    return std::filesystem::exists(log_file) ? testing::read_text(log_file) : "";
  }

  // Through the dispatcher, as the page calls it.
  std::future<CommandResult> start(const app::AppState& state, FakeShell& on,
                                   const std::string& name, json args = json::object()) {
    // Returns at once with a future, which lets a test act while the command is still waiting for
    // the service.
    return testing::dispatch(testing::command_context(state, &on, &pool), name, std::move(args));
  }
  CommandResult invoke(const app::AppState& state, FakeShell& on, const std::string& name,
                       json args = json::object()) {
    // The blocking form of start: it waits for the answer, at most until the deadline.
    auto future = start(state, on, name, std::move(args));
    return testing::answer_within(future, kDeadline, name);
  }

  // The name picks a folder below temp. By default the state holds a login; passing nullopt for
  // both the token and the label gives an unbound device.
  app::AppState state_in(const std::string& name, std::optional<std::string> token = "tok-1",
                         std::optional<std::string> label = "小明") {
    return testing::service_state(service, temp / name, std::move(token), std::move(label));
  }
  static std::vector<std::string> event_texts(const FakeShell& on) {
    std::vector<std::string> texts;
    // Name and payload become one string, so a single vector comparison checks the content, the
    // number and the order of the events.
    for (const auto& event : on.events()) texts.push_back(event.name + " " + event.payload.dump());
    return texts;
  }
  bool logged(std::string_view level_and_message) const {
    // The tag in front and the line break behind pin the level and the whole message: "INFO] x" is
    // searched as "[tolvdl_lib::commands][INFO] x" up to the end of the line, so a longer message
    // does not match.
    return log_text().find("[tolvdl_lib::commands][" + std::string(level_and_message) + "\n") !=
           std::string::npos;
  }

  testing::TempDir temp;
  std::filesystem::path log_file;
  int logs = 0;
  FakeService service;
  FakeShell shell;
  // Two workers let a second command run while the first is held up by the service. The pool is
  // declared last and therefore destroyed first, while the service and the shell still exist.
  base::WorkerPool pool{2};
};

TEST_F(RemoteCommands, RefreshWhileUnboundAsksNothingAndSaysLoggedOut) {
  auto state = state_in("unbound", std::nullopt, std::nullopt);
  EXPECT_EQ(shown(invoke(state, shell, "refresh_tasks")), R"(value {"loggedIn":false,"tasks":[]})");
  EXPECT_EQ(event_texts(shell),
            std::vector<std::string>{R"(tasks:remote {"loggedIn":false,"tasks":[]})"});
  // Without a token the answer is made up locally. It is a success, not a rejection, and the page
  // still gets its event.
  EXPECT_EQ(service.server().request_count(), 0u);
  EXPECT_EQ(log_text(), "");
}

TEST_F(RemoteCommands, RefreshAnnouncesTheServicesTaskList) {
  struct Case {
    std::string body;
    std::string tasks;
    int count;
  };
  // Takes the tasks from "data", or from the body itself when there is no "data" key, as the last
  // row shows. Anything but an array becomes an empty list. Elements pass through unchecked and in
  // order, so the text "odd" counts too and the first row logs 3; inside the objects the keys come
  // out sorted.
  const Case cases[] = {
      {R"({"data":{"tasks":[{"id":"b","z":1,"a":[2,1]},{"id":"a"},"odd"],"total":3}})",
       R"([{"a":[2,1],"id":"b","z":1},{"id":"a"},"odd"])", 3},
      {R"({"data":{"total":0}})", "[]", 0},
      {R"({"data":{"tasks":null}})", "[]", 0},
      {R"({"data":{"tasks":{"0":{"id":"a"}}}})", "[]", 0},
      {R"({"data":{"tasks":"a,b"}})", "[]", 0},
      {R"({"data":null})", "[]", 0},
      {R"([{"id":"a"}])", "[]", 0},
      {R"({"tasks":[{"id":"whole"}]})", R"([{"id":"whole"}])", 1},
  };
  for (const auto& c : cases) {
    fresh_log();
    service.reply(Endpoint::ListTasks, 200, c.body);
    FakeShell fresh;
    auto state = state_in("s");
    const std::string list = R"({"loggedIn":true,"tasks":)" + c.tasks + "}";
    EXPECT_EQ(shown(invoke(state, fresh, "refresh_tasks")), "value " + list) << c.body;
    EXPECT_EQ(event_texts(fresh), std::vector<std::string>{"tasks:remote " + list}) << c.body;
    EXPECT_TRUE(logged("INFO] 任务列表已刷新：" + std::to_string(c.count) + " 个")) << log_text();
    EXPECT_EQ(state.profile->settings.snapshot().device_token, "tok-1");
  }
  const auto sent = service.requests(Endpoint::ListTasks);
  // The service outlives the rows, so its request list has grown by one for each of them.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].http.target, "/api/v1/native/devices/me/tasks");
  EXPECT_EQ(sent[0].bearer(), "tok-1");
  EXPECT_EQ(sent[0].http.body, "");
}

TEST_F(RemoteCommands, RefreshRejectedForTheStoredTokenEndsTheLogin) {
  struct Case {
    ScriptedResponse response;
    std::string rejection;
  };
  // An empty 403 body has no error object to read, so the code and the message are the general
  // ones. Both statuses end the login.
  const Case cases[] = {
      {testing::json_response(401, R"({"error":{"code":"DEVICE_REVOKED","message":"设备已解绑"}})"),
       R"({"code":"DEVICE_REVOKED","message":"设备已解绑","status":401})"},
      {testing::text_response(403, ""),
       R"({"code":"HTTP_ERROR","message":"请求失败","status":403})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh_log();
    service.reply(Endpoint::ListTasks, c.response);
    FakeShell fresh;
    auto state = state_in(std::to_string(++n));
    // A setting that has nothing to do with the login, to show that clearing the token and the
    // label leaves the rest alone.
    testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = "/srv/dl"; });

    EXPECT_EQ(shown(invoke(state, fresh, "refresh_tasks")), "rejection " + c.rejection);
    // The order matters here: the page hears of the lost login before it gets the empty list.
    EXPECT_EQ(event_texts(fresh), (std::vector<std::string>{
                                      R"(auth:changed {"loggedIn":false})",
                                      R"(tasks:remote {"loggedIn":false,"tasks":[]})",
                                  }));
    const std::string status = std::to_string(c.response.status);
    EXPECT_TRUE(logged("WARN] 设备令牌已失效（" + status + "），清除本地登录态")) << log_text();
    const store::Settings now = state.profile->settings.snapshot();
    EXPECT_FALSE(now.device_token);
    EXPECT_FALSE(now.user_label);
    EXPECT_EQ(now.save_dir, "/srv/dl");
    // The cleared login must reach the file as well, or the old token would be back at the next
    // start.
    EXPECT_EQ(testing::saved_settings(state), now);
  }
}

// The page polls the list while the user may bind again: the stale answer for the old token
// must not undo the new login.
TEST_F(RemoteCommands, RefreshRejectedAfterTheLoginChangedMeanwhileChangesNothing) {
  struct Case {
    std::string name;
    std::string change;  // the command that runs while the refresh waits for its answer
    json args;
    std::vector<std::string> events;  // all of them are the change's own
    std::optional<std::string> token_after;
  };
  const Case cases[] = {
      {"re-bound",
       "bind_code",
       {{"code", "c-2"}},
       {R"(auth:changed {"loggedIn":true,"userLabel":"测试用户"})"},
       "fake-device-token"},
      {"logged out",
       "logout",
       json::object(),
       {R"(auth:changed {"loggedIn":false})"},
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh_log();
    // A 403 would normally end the login. Here it belongs to the token sent before the change, so
    // it may not touch the newer state.
    service.reply_error(Endpoint::ListTasks, 403, "TOKEN_REVOKED", "令牌已吊销");
    // The hold must be in place before the refresh starts, otherwise the answer could arrive
    // before the login changes.
    service.hold(Endpoint::ListTasks);
    FakeShell fresh;
    auto state = state_in(std::to_string(++n));
    // Rows share the service, so the wait below counts from the requests already seen: with one
    // earlier list request it waits for the second.
    const std::size_t lists_before = service.requests(Endpoint::ListTasks).size();

    auto refresh = start(state, fresh, "refresh_tasks");
    // Waiting until the request has arrived guarantees that it carried the old token. Changing the
    // login sooner could let the refresh pick up the new one.
    ASSERT_TRUE(service.wait_for(Endpoint::ListTasks, lists_before + 1, kDeadline)) << c.name;
    EXPECT_EQ(refresh.wait_for(0s), std::future_status::timeout) << c.name << ": held";
    EXPECT_TRUE(invoke(state, fresh, c.change, c.args)) << c.name;
    service.release(Endpoint::ListTasks);

    ASSERT_EQ(refresh.wait_for(kDeadline), std::future_status::ready) << c.name;
    // The caller still gets the service's rejection; what is held back is the effect on the login
    // and on the events.
    EXPECT_EQ(shown(refresh.get()),
              R"(rejection {"code":"TOKEN_REVOKED","message":"令牌已吊销","status":403})")
        << c.name;
    EXPECT_EQ(event_texts(fresh), c.events) << c.name;
    // Memory and file are both compared, since a stale answer could undo the change in either
    // place.
    EXPECT_EQ(state.profile->settings.snapshot().device_token, c.token_after) << c.name;
    EXPECT_EQ(testing::saved_settings(state).device_token, c.token_after) << c.name;
    EXPECT_TRUE(logged("INFO] 令牌已在请求期间被更新，忽略这次 401（不改本地登录态）"))
        << c.name << "\n"
        << log_text();
    EXPECT_FALSE(logged("WARN] 设备令牌已失效（403），清除本地登录态")) << c.name;
  }
}

TEST_F(RemoteCommands, RefreshThatFailsOtherwiseKeepsTheLoginAndReportsTheMessage) {
  struct Case {
    std::string name;
    std::optional<ScriptedResponse> response;  // none: nothing listens
    std::string code;
    std::string message;
    int status;
  };
  // The message comes from the service's error object if there is one. An HTML page is replaced by
  // a general text with its status, while short plain text such as "slow down" is passed on as it
  // is. With no connection there is no HTTP status, so 0 stands in.
  const Case cases[] = {
      {"service error",
       testing::json_response(500, R"({"error":{"code":"INTERNAL","message":"服务繁忙"}})"),
       "INTERNAL", "服务繁忙", 500},
      {"error page", testing::text_response(404, "\n <html>", "text/html"), "HTTP_ERROR",
       "服务器返回了异常页面（HTTP 404），请稍后重试；若持续出现请联系站长", 404},
      {"plain text", testing::text_response(429, "slow down"), "HTTP_ERROR", "slow down", 429},
      {"no connection", std::nullopt, "NETWORK_ERROR", "无法连接服务器，请检查网络", 0},
  };
  for (const auto& c : cases) {
    fresh_log();
    FakeShell fresh;
    auto state = state_in("s");
    if (c.response) {
      service.reply(Endpoint::ListTasks, *c.response);
    } else {
      testing::edit_settings(state, [](store::Settings& s) {
        // A port with no listener makes the connection itself fail, so the scripted service is
        // never asked.
        s.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api";
      });
    }
    const json error = {{"code", c.code}, {"message", c.message}, {"status", c.status}};
    EXPECT_EQ(shown(invoke(state, fresh, "refresh_tasks")), "rejection " + error.dump()) << c.name;
    // The event keeps loggedIn true and adds the message, so the page can tell a failed refresh
    // from a logout although both lists are empty.
    const json list = {{"error", c.message}, {"loggedIn", true}, {"tasks", json::array()}};
    EXPECT_EQ(event_texts(fresh), std::vector<std::string>{"tasks:remote " + list.dump()})
        << c.name;
    EXPECT_TRUE(logged("WARN] 刷新任务列表失败：" + c.message)) << c.name << "\n" << log_text();
    EXPECT_EQ(state.profile->settings.snapshot().device_token, "tok-1") << c.name;
    // Neither the state's setup nor a failure of this kind saves settings, so no file may appear.
    EXPECT_FALSE(std::filesystem::exists(store::settings_path(state.profile->data_dir))) << c.name;
  }
}

TEST_F(RemoteCommands, ThinCommandsSendThePagesArgumentsAndAnswerThePayload) {
  struct Case {
    std::string command;
    json args;
    Endpoint endpoint;
    std::string target;
    std::string body;
  };
  // Arguments go out unedited: the spaces around the URL and the empty password survive, and fids
  // keep the page's order. Arguments a command does not use are dropped, such as dir for
  // parse_share. credits sends no body at all, while ad_start sends an empty object.
  const Case cases[] = {
      {"parse_share",
       {{"shareUrl", " https://pan.example/s/1 "}, {"password", ""}, {"dir", "ignored"}},
       Endpoint::ParseShare,
       "/api/v1/native/devices/me/parse",
       R"({"password":"","shareUrl":" https://pan.example/s/1 "})"},
      {"expand_share",
       {{"shareUrl", "u"}, {"password", "ab12"}, {"dir", "/电影/2024"}},
       Endpoint::ExpandShare,
       "/api/v1/native/devices/me/expand",
       R"({"dir":"/电影/2024","password":"ab12","shareUrl":"u"})"},
      {"create_task",
       {{"shareUrl", "u"}, {"password", "p"}, {"fids", {"f2", "f10", "f1"}}, {"allowStack", true}},
       Endpoint::CreateTask,
       "/api/v1/native/devices/me/tasks",
       R"({"allowStack":true,"fids":["f2","f10","f1"],"password":"p","shareUrl":"u"})"},
      {"credits", {{"unused", 1}}, Endpoint::Credits, "/api/v1/native/devices/me/credits", ""},
      {"ad_ping",
       {{"session", "s-1"}, {"nonce", "n-1"}},
       Endpoint::AdPing,
       "/api/v1/native/devices/me/ads/ping",
       R"({"nonce":"n-1","session":"s-1"})"},
      {"ad_finish",
       {{"session", "s-2"}, {"nonce", "n-2"}},
       Endpoint::AdFinish,
       "/api/v1/native/devices/me/ads/finish",
       R"({"nonce":"n-2","session":"s-2"})"},
      {"ad_start", json::object(), Endpoint::AdStart, "/api/v1/native/devices/me/ads/start", "{}"},
  };
  auto state = state_in("s");
  for (const auto& c : cases) {
    // The payload exactly as the service sent it, keys in their byte order.
    const json payload = {{"z", 1}, {"A", {3, 2}}, {"nested", {{"b", nullptr}, {"a", "文本"}}}};
    service.reply_data(c.endpoint, payload);
    EXPECT_EQ(shown(invoke(state, shell, c.command, c.args)), value(payload)) << c.command;

    const auto sent = service.requests(c.endpoint);
    // Each endpoint appears once in the table, so exactly one request may be there.
    ASSERT_EQ(sent.size(), 1u) << c.command;
    EXPECT_EQ(sent[0].http.target, c.target) << c.command;
    EXPECT_EQ(sent[0].http.body, c.body) << c.command;
    EXPECT_EQ(sent[0].bearer(), "tok-1") << c.command;
    EXPECT_EQ(sent[0].http.header("x-device-id"), "device-test-1") << c.command;
  }
  EXPECT_TRUE(service.unmatched().empty());
  // Unlike a refresh, these commands raise no events, log nothing and save nothing when they
  // succeed.
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(std::filesystem::exists(store::settings_path(state.profile->data_dir)));
}

TEST_F(RemoteCommands, ThinCommandsCheckNoLoginTheServiceDecides) {
  service.reply_error(Endpoint::Credits, 401, "UNAUTHORIZED", "请先绑定设备");
  // With no token the request still goes out, just without the authorization header, and the
  // service's refusal comes back as the rejection.
  auto state = state_in("unbound", std::nullopt, std::nullopt);
  EXPECT_EQ(shown(invoke(state, shell, "credits")),
            R"(rejection {"code":"UNAUTHORIZED","message":"请先绑定设备","status":401})");
  const auto sent = service.requests(Endpoint::Credits);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].http.header("authorization"));
  EXPECT_TRUE(shell.events().empty()) << "only refresh_tasks ends a login";
}

TEST_F(RemoteCommands, CreateTaskSendsAllowStackFalseUnlessTheArgumentSaysTrue) {
  struct Case {
    std::optional<json> allow_stack;  // none: the key is left out
    std::string sent;                 // empty: nothing may be sent
    std::string rejection;
  };
  // A missing key, null and false all send false. Other types are refused before any request goes
  // out, so the text "true" and the number 1 are not read as consent.
  const Case cases[] = {
      {std::nullopt, "false", ""},
      {json(nullptr), "false", ""},
      {json(false), "false", ""},
      {json(true), "true", ""},
      {json("true"), "",
       "命令 create_task 的参数 allowStack 类型不符：应为布尔值或 null，实际为字符串"},
      {json(1), "", "命令 create_task 的参数 allowStack 类型不符：应为布尔值或 null，实际为整数"},
  };
  auto state = state_in("s");
  for (const auto& c : cases) {
    json args = {{"shareUrl", "u"}, {"password", "p"}, {"fids", json::array()}};
    if (c.allow_stack) args["allowStack"] = *c.allow_stack;
    // Counted before the call, because a refused argument must leave the number of requests
    // unchanged.
    const std::size_t before = service.requests(Endpoint::CreateTask).size();
    const CommandResult result = invoke(state, shell, "create_task", args);
    const auto sent = service.requests(Endpoint::CreateTask);
    if (c.sent.empty()) {
      EXPECT_EQ(shown(result), testing::rejection(c.rejection)) << args;
      EXPECT_EQ(sent.size(), before) << args;
    } else {
      EXPECT_EQ(shown(result), value(FakeService::default_data(Endpoint::CreateTask))) << args;
      ASSERT_EQ(sent.size(), before + 1) << args;
      // The body always names allowStack, even when the page left it out.
      EXPECT_EQ(sent.back().http.body,
                R"({"allowStack":)" + c.sent + R"(,"fids":[],"password":"p","shareUrl":"u"})")
          << args;
    }
  }
}

TEST_F(RemoteCommands, AdStartMakesAServiceRelativeImageAbsolute) {
  auto state = state_in("s");
  // Trailing "/" goes before "/api": the image lives on the site, not under the API.
  testing::edit_settings(state,
                         [&](store::Settings& s) { s.api_base = service.api_base() + "//"; });
  // The expected prefix: with the slashes gone first, "/api//" becomes "/api" and is then dropped
  // too. open_web works the other way round and would keep that "/api".
  const std::string origin = service.origin();
  const json ad = {{"title", "广告"}, {"link", "/go"}};
  struct Case {
    json payload;
    json expected;
  };
  // Takes a fresh copy of the ad for each call, so rows do not share an image. The same helper
  // builds input and expectation, and just the image differs.
  const auto with_image = [&](json image) {
    json payload = {{"session", "s"}, {"ad", ad}};
    payload["ad"]["image"] = std::move(image);
    return payload;
  };
  // The site goes in front when ad.image is a text that starts with "/". That includes
  // "//cdn.example/a.png", which is not treated as an address of its own. Other texts, other
  // types, a missing image, an ad that is no object and an "image" outside the ad stay as they
  // came.
  const Case cases[] = {
      {with_image("/static/a.png"), with_image(origin + "/static/a.png")},
      {with_image("/"), with_image(origin + "/")},
      {with_image("//cdn.example/a.png"), with_image(origin + "//cdn.example/a.png")},
      {with_image("https://cdn.example/a.png"), with_image("https://cdn.example/a.png")},
      {with_image("static/a.png"), with_image("static/a.png")},
      {with_image(""), with_image("")},
      {with_image(5), with_image(5)},
      {with_image(nullptr), with_image(nullptr)},
      {{{"session", "s"}, {"ad", ad}}, {{"session", "s"}, {"ad", ad}}},
      {{{"session", "s"}, {"ad", nullptr}}, {{"session", "s"}, {"ad", nullptr}}},
      {{{"ad", "/static/a.png"}}, {{"ad", "/static/a.png"}}},
      {{{"image", "/static/a.png"}}, {{"image", "/static/a.png"}}},
      {json::array({{{"ad", {{"image", "/a"}}}}}), json::array({{{"ad", {{"image", "/a"}}}}})},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    service.reply_data(Endpoint::AdStart, c.payload);
    EXPECT_EQ(shown(invoke(state, shell, "ad_start")), value(c.expected)) << c.payload;
  }
}

// Every service command rejects with the service's error object, whatever it does otherwise.
TEST_F(RemoteCommands, EveryServiceCommandRejectsWithTheErrorObject) {
  struct Case {
    std::string command;
    json args;
    Endpoint endpoint;
    int status;
  };
  // Holds the arguments of three commands at once; those that a command does not need are ignored.
  const json share = {{"shareUrl", "u"}, {"password", "p"}, {"dir", "/"}, {"fids", {"f"}}};
  const json session = {{"session", "s"}, {"nonce", "n"}};
  // refresh_tasks gets 409 because 401 or 403 would end the login, and the token is checked after
  // each row. The 401 for exchange_launch_token shows that a refused launch token leaves the
  // stored one in place.
  const Case cases[] = {
      {"refresh_tasks", json::object(), Endpoint::ListTasks, 409},
      {"parse_share", share, Endpoint::ParseShare, 400},
      {"expand_share", share, Endpoint::ExpandShare, 404},
      {"create_task", share, Endpoint::CreateTask, 402},
      {"credits", json::object(), Endpoint::Credits, 500},
      {"ad_start", json::object(), Endpoint::AdStart, 429},
      {"ad_ping", session, Endpoint::AdPing, 410},
      {"ad_finish", session, Endpoint::AdFinish, 412},
      {"bind_code", {{"code", "c"}}, Endpoint::BindDevice, 400},
      {"exchange_launch_token", {{"token", "t"}}, Endpoint::LaunchGrant, 401},
  };
  for (const auto& c : cases) {
    // A code built from the command name shows that the error really came from this row's
    // endpoint.
    const std::string code = "E_" + c.command;
    service.reply_error(c.endpoint, c.status, code, "失败：" + c.command);
    auto state = state_in("s");
    const json error = {{"code", code}, {"message", "失败：" + c.command}, {"status", c.status}};
    EXPECT_EQ(shown(invoke(state, shell, c.command, c.args)), "rejection " + error.dump())
        << c.command;
    EXPECT_EQ(state.profile->settings.snapshot().device_token, "tok-1") << c.command;
  }
}

// `depth` arrays inside one another, as the text of a JSON value.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An answer nested past any real one is refused before anything recursive touches it: the
// command rejects as with any undecodable answer, and the worker thread lives on.
TEST_F(RemoteCommands, AnAnswerNestedDeeperThanAnyRealOneIsRefusedUndecoded) {
  struct Case {
    std::string command;
    Endpoint endpoint;
    std::string body;
  };
  const json share = {{"shareUrl", "u"}, {"password", "p"}};
  // The depth sits inside the task list, at the top of the body, directly in "data" and behind a
  // text full of brackets and escaped quotes, so the check cannot depend on where the nesting
  // starts.
  const Case cases[] = {
      {"refresh_tasks", Endpoint::ListTasks,
       R"({"data":{"tasks":)" + nested_arrays(100'000) + "}}"},
      {"refresh_tasks", Endpoint::ListTasks, nested_arrays(100'000)},
      {"parse_share", Endpoint::ParseShare, R"({"data":)" + nested_arrays(100'000) + "}"},
      {"parse_share", Endpoint::ParseShare,
       R"({"data":{"files":[{"name":"[[[[\"\\"}]}],"deep":)" + nested_arrays(3'000'000) + "}}"},
  };
  // The HTTP status was 200, yet the rejection carries 0 and NETWORK_ERROR, because no usable
  // answer was decoded.
  const std::string rejection =
      R"(rejection {"code":"NETWORK_ERROR","message":"响应格式异常: nesting deeper than 512 levels","status":0})";
  for (const auto& c : cases) {
    // Names the size instead of the body, which runs to millions of brackets and would drown a
    // failure message.
    SCOPED_TRACE(c.command + " " + std::to_string(c.body.size()));
    service.reply(c.endpoint, 200, c.body);
    auto state = state_in("s");
    FakeShell fresh;
    EXPECT_EQ(shown(invoke(state, fresh, c.command, share)), rejection);
  }

  // As deep as the limit, an answer still arrives whole; brackets inside texts count for nothing.
  const std::string deepest = nested_arrays(512 - 3);
  service.reply(Endpoint::ListTasks, 200,
                R"({"data":{"tasks":[)" + deepest + R"(,"[[[[[[[[[[\"[[["]}})");
  auto state = state_in("s");
  FakeShell fresh;
  EXPECT_EQ(shown(invoke(state, fresh, "refresh_tasks")),
            R"(value {"loggedIn":true,"tasks":[)" + deepest + R"(,"[[[[[[[[[[\"[[["]})");
  // Here one object surrounds the arrays, so 1 + 511 is again exactly the limit.
  service.reply(Endpoint::ParseShare, 200, R"({"data":)" + nested_arrays(511) + "}");
  EXPECT_EQ(shown(invoke(state, fresh, "parse_share", share)), "value " + nested_arrays(511));
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The first two numbers are the total and the resident size, both counted in pages, so the
  // second is multiplied by the page size.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Large answers through the command path, replied as the bridge replies, leave no memory behind
// in the worker threads' heaps: what stays is a small multiple of one answer, however many
// came.
TEST_F(RemoteCommands, LargeAnswersGiveTheirMemoryBackOnceDelivered) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's allocator holds freed blocks in its quarantine by design, so what stays
  // resident says nothing about the program's own heap.
  GTEST_SKIP() << "the resident size under AddressSanitizer is its quarantine's";
#endif
  std::string objects = "[";
  // Starting the ids at 1,000,000 keeps them all seven digits long, so an element with its comma
  // takes 24 bytes. The loop passes 4 MiB after 174,763 elements.
  for (std::size_t i = 0; objects.size() < (std::size_t{4} << 20); ++i) {
    objects += (i ? ",{\"id\":\"t" : "{\"id\":\"t") + std::to_string(1'000'000 + i) + "\",\"n\":1}";
  }
  objects += "]";
  service.reply(Endpoint::ListTasks, 200, R"({"data":{"tasks":)" + objects + "}}");
  service.reply(Endpoint::ParseShare, 200, R"({"data":{"files":)" + objects + "}}");
  auto state = state_in("s");
  FakeShell quiet;  // keeps no copy of the lists it is sent
  // The fake refuses this event and so stores no copy of the list, which would otherwise count as
  // growth.
  quiet.refused_events = {"tasks:remote"};
  // Measured after the bodies are built and handed to the service, so that their own memory is not
  // counted.
  const std::size_t before = resident_bytes();
  for (int i = 0; i < 8; ++i) {
    // Alternates between a command that also raises an event and one that just answers, four times
    // each.
    const std::string name = i % 2 ? "parse_share" : "refresh_tasks";
    // The callback shares ownership of the promise, so a late reply still has a valid one to fill
    // even if the wait below has given up.
    auto replied = std::make_shared<std::promise<std::size_t>>();
    auto size = replied->get_future();
    commands::CommandCall call{name,
                               {{"shareUrl", "u"}, {"password", "p"}},
                               "main",
                               Responder(name, [replied](CommandResult result) {
                                 // As the bridge does: written out, handed over, freed.
                                 std::string text = reply_text(std::move(result));
                                 // The size must be read before the text is dropped. The text must
                                 // be gone before the release call, since memory still in use
                                 // cannot be given back.
                                 const std::size_t written = text.size();
                                 text = std::string();
                                 base::release_after_freeing(written);
                                 // Set last, so that the test goes on, and finally measures, after
                                 // the memory has been released.
                                 replied->set_value(written);
                               })};
    ASSERT_TRUE(invoke_handler(testing::command_context(state, &quiet, &pool), call));
    ASSERT_EQ(size.wait_for(kDeadline), std::future_status::ready) << name;
    // The reply wraps the list in further fields, so it must be longer than the list alone; a
    // short error reply would fail here.
    EXPECT_GT(size.get(), objects.size()) << name;
  }
  // The min avoids an unsigned wrap-around when the process has shrunk: with 300 before and 280
  // now it computes 280 - 280, which is zero growth.
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // The bound is about 48 MiB for the eight answers together, so it does not grow with the number
  // of replies.
  EXPECT_LT(grown, 12 * objects.size()) << "grew by " << (grown >> 20) << " MiB";
}

// Answers as the page gets them: every kind of value, in the service's key order, moved over.
TEST(OrderedAnswer, KeepsEveryValueAndItsKind) {
  // The large number is the greatest unsigned 64-bit value, which a signed integer cannot hold and
  // a double would round. The last row checks that deep nesting, close to the accepted limit, is
  // carried over whole.
  const json cases[] = {
      nullptr,
      true,
      json(-5),
      json(std::uint64_t{18446744073709551615u}),
      1.5,
      "文本",
      json::array(),
      json::object(),
      json::parse(R"({"z":[1,{"b":null,"a":[[],{}]}],"a":{"y":"x"},"m":[-1,2.5,"s",false]})"),
      json::parse(nested_arrays(500)),
  };
  for (const json& c : cases) {
    // ordered_answer takes its input by move, so a copy goes in and the original stays available
    // for comparison.
    json moved = c;
    const nlohmann::ordered_json answer = ordered_answer(std::move(moved));
    EXPECT_EQ(answer.dump(), c.dump());
    // Equal text does not prove equal kind: a signed and an unsigned 1 are written alike.
    EXPECT_EQ(answer.type(), c.type()) << c.dump();
    // An empty array has no first element to look at.
    if (c.is_array() && !c.empty()) {
      EXPECT_EQ(answer[0].type(), c[0].type()) << c.dump();
    }
  }
  const nlohmann::ordered_json numbers = ordered_answer(json::parse(R"([-1,1,1.0])"));
  // is_number_integer is also true for unsigned numbers, so the second check is needed to show
  // that -1 stayed signed.
  EXPECT_TRUE(numbers[0].is_number_integer() && !numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_unsigned());
  EXPECT_TRUE(numbers[2].is_number_float());
}

}  // namespace
}  // namespace tolvdl::commands
