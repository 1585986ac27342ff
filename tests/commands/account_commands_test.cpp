#include "commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/logger.hpp"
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
using testing::shown;
using testing::value;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "test.log"}}));
  }
  void TearDown() override { base::shutdown_logger(); }

  // Through the dispatcher, as the page calls it; waits for the one answer.
  CommandResult invoke(const app::AppState& state, FakeShell& on, const std::string& name,
                       json args = json::object()) {
    auto future =
        testing::dispatch(testing::command_context(state, &on, &pool), name, std::move(args));
    return testing::answer_within(future, kDeadline, name);
  }

  app::AppState state_in(const std::string& name, std::optional<std::string> token = {},
                         std::optional<std::string> label = {}) {
    return testing::service_state(service, temp / name, std::move(token), std::move(label));
  }
  static store::Settings saved(const app::AppState& state) {
    return testing::saved_settings(state);
  }
  static std::vector<std::string> event_texts(const FakeShell& on) {
    std::vector<std::string> texts;
    for (const auto& event : on.events()) texts.push_back(event.name + " " + event.payload.dump());
    return texts;
  }

  testing::TempDir temp;
  FakeService service;
  FakeShell shell;
  base::WorkerPool pool{2};
};

TEST_F(AccountCommands, BindCodeAnswersTheLabelAsTextAndTheEventNullWhenThereIsNone) {
  struct Case {
    json user;
    std::string answer;
    std::string event;
  };
  const Case cases[] = {
      {{{"nickname", "小明"}, {"phoneTail", "1234"}},
       R"({"ok":true,"userLabel":"小明"})",
       R"(auth:changed {"loggedIn":true,"userLabel":"小明"})"},
      {{{"phoneTail", "1234"}},
       R"({"ok":true,"userLabel":"1234"})",
       R"(auth:changed {"loggedIn":true,"userLabel":"1234"})"},
      {nullptr, R"({"ok":true,"userLabel":""})",
       R"(auth:changed {"loggedIn":true,"userLabel":null})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    service.reply_data(Endpoint::BindDevice, {{"deviceToken", "new-token"}, {"user", c.user}});
    FakeShell fresh;
    auto state = state_in(std::to_string(++n), "old-token", "旧账号");
    EXPECT_EQ(shown(invoke(state, fresh, "bind_code", {{"code", "code-1"}})), "value " + c.answer)
        << c.user;
    EXPECT_EQ(event_texts(fresh), std::vector<std::string>{c.event}) << c.user;
    EXPECT_EQ(saved(state).device_token, "new-token") << c.user;
  }
  const auto sent = service.requests(Endpoint::BindDevice);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body["bindCode"], "code-1");
}

TEST_F(AccountCommands, ExchangeLaunchTokenNeverChangesTheLogin) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // the login before
    testing::ScriptedResponse response;
    std::string shown;
  };
  const Case cases[] = {
      {"bound, granted", "tok-1",
       testing::json_response(200, R"({"data":[{"grantId":"g","b":1,"a":2},null]})"),
       R"(value [{"a":2,"b":1,"grantId":"g"},null])"},
      {"bound, token refused", "tok-1",
       testing::json_response(401,
                              R"({"error":{"code":"LAUNCH_TOKEN_USED","message":"链接已失效"}})"),
       R"(rejection {"code":"LAUNCH_TOKEN_USED","message":"链接已失效","status":401})"},
      {"unbound, granted", std::nullopt, testing::json_response(200, R"({"data":null})"),
       "value null"},
      {"unbound, refused", std::nullopt, testing::text_response(403, ""),
       R"(rejection {"code":"HTTP_ERROR","message":"请求失败","status":403})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    service.reply(Endpoint::LaunchGrant, c.response);
    FakeShell fresh;
    auto state =
        state_in(std::to_string(++n), c.token, c.token ? std::optional("账号") : std::nullopt);
    const store::Settings before = state.profile->settings.snapshot();

    EXPECT_EQ(shown(invoke(state, fresh, "exchange_launch_token", {{"token", " lt\u00A0"}})),
              c.shown)
        << c.name;
    EXPECT_EQ(state.profile->settings.snapshot(), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store::settings_path(state.profile->data_dir))) << c.name;
    EXPECT_TRUE(fresh.events().empty()) << c.name;
  }
  const auto sent = service.requests(Endpoint::LaunchGrant);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& request : sent) {
    EXPECT_EQ(request.http.body, "{\"launchToken\":\" lt\u00A0\"}");
    EXPECT_FALSE(request.bearer());
  }
}

TEST_F(AccountCommands, LogoutForgetsTokenAndLabelOnlyAndSaysSo) {
  auto state = state_in("bound", "tok-1", "小明");
  testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = "/srv/dl"; });
  testing::edit_settings(state, [&](store::Settings& s) { s.protocol_dismissed = true; });
  const std::string api_base = *state.profile->settings.snapshot().api_base;

  // A main-thread command: answered before the dispatcher returns, no waiting involved.
  std::optional<CommandResult> answer;
  CommandCall call{"logout", json::object(), "main",
                   Responder("logout", [&](CommandResult r) { answer = std::move(r); })};
  ASSERT_TRUE(invoke_handler(testing::command_context(state, &shell, &pool), call));
  ASSERT_TRUE(answer);
  EXPECT_EQ(shown(*answer), value(nullptr));

  EXPECT_EQ(event_texts(shell), std::vector<std::string>{R"(auth:changed {"loggedIn":false})"});
  const store::Settings expected{std::nullopt, std::nullopt, "/srv/dl", api_base, true};
  EXPECT_EQ(state.profile->settings.snapshot(), expected);
  EXPECT_EQ(saved(state), expected);
  EXPECT_TRUE(service.requests().empty()) << "the service is not told";
}

TEST_F(AccountCommands, LogoutWhileUnboundStillSavesAndEmits) {
  auto state = state_in("unbound");
  // A token whose key is gone is kept for a later run; logging out must drop it too.
  testing::edit_settings(state, [&](store::Settings& s) {
    s.unopened_device_token = std::string(platform::kProtectedPrefix) + "AAAA";
  });
  EXPECT_EQ(shown(logout(shell, *state.profile)), value(nullptr));
  EXPECT_EQ(event_texts(shell), std::vector<std::string>{R"(auth:changed {"loggedIn":false})"});
  const std::string file = testing::read_text(store::settings_path(state.profile->data_dir));
  EXPECT_NE(file.find("\"device_token\": null"), std::string::npos) << file;
  EXPECT_FALSE(state.profile->settings.snapshot().unopened_device_token);
}

TEST_F(AccountCommands, ClearLoginIfTokenClearsOnlyTheSameStoredToken) {
  struct Case {
    std::optional<std::string> stored;
    std::string sent;
    bool cleared;
  };
  const Case cases[] = {
      {"tok-1", "tok-1", true},
      {"tok-2", "tok-1", false},
      {"tok-1", "tok-1 ", false},
      {std::nullopt, "", false},
      {"", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto state = state_in(std::to_string(++n), c.stored, "label");
    EXPECT_EQ(clear_login_if_token(*state.profile, c.sent), c.cleared)
        << c.stored.value_or("<none>");
    const store::Settings now = state.profile->settings.snapshot();
    EXPECT_EQ(now.device_token, c.cleared ? std::nullopt : c.stored);
    EXPECT_EQ(now.user_label, c.cleared ? std::nullopt : std::optional<std::string>("label"));
    // Nothing to change is nothing to write.
    EXPECT_EQ(std::filesystem::exists(store::settings_path(state.profile->data_dir)), c.cleared);
  }
}

}  // namespace
}  // namespace tolvdl::commands
