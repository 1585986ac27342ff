/*
 * Runs the login commands against a fake service, a fake shell and real settings files in a
 * temporary folder. A test sets up a state and scripts the service, calls a command by name, then
 * compares what the page is answered, which events the shell got, what the settings hold in memory
 * and what is on disk. These must agree, above all when saving fails. Table rows use a numbered
 * folder each, so no row sees the files of another, and a new shell where events are counted.
 */
#include "commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/logger.hpp"
#include "commands/dispatcher.hpp"
#include "commands/settings_commands.hpp"
#include "store/settings.hpp"
#include "support/app_state.hpp"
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
namespace fs = std::filesystem;

constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "test.log"}}));
  }
  // Runs before the members are destroyed, so the logger is shut down while the folder of its file
  // still exists.
  void TearDown() override { base::shutdown_logger(); }

  // Through the dispatcher, as the page calls it; waits for the one answer.
  CommandResult invoke(const app::AppState& state, FakeShell& on, const std::string& name,
                       json args = json::object()) {
    // The shell comes from the caller, so a test can start with an empty list of events.
    auto future =
        testing::dispatch(testing::command_context(state, &on, &pool), name, std::move(args));
    return testing::answer_within(future, kDeadline, name);
  }

  // The login given here is in memory only. No settings file exists until something saves, and
  // several tests rely on that to prove that nothing was written.
  app::AppState state_in(const std::string& name, std::optional<std::string> token = {},
                         std::optional<std::string> label = {}) {
    return testing::service_state(service, temp / name, std::move(token), std::move(label));
  }
  static store::Settings saved(const app::AppState& state) {
    return testing::saved_settings(state);
  }
  // What the page is told of the login: app_state's "loggedIn" and "userLabel".
  static std::string login_shown(const app::AppState& state) {
    // Both parts are JSON text, so the label keeps its quotes, as in: false "旧账号".
    const json view = *app_state(*state.profile);
    return view["loggedIn"].dump() + " " + view["userLabel"].dump();
  }
  // A folder where the temporary settings file goes: no save gets through, not even as root.
  static void block_saving(const app::AppState& state) {
    // The x inside matters: an empty folder could be removed or replaced, one with something in it
    // cannot by a plain remove or rename.
    fs::create_directories(store::settings_path(state.profile->data_dir).string() + ".tmp/x");
  }
  static std::vector<std::string> event_texts(const FakeShell& on) {
    std::vector<std::string> texts;
    // The JSON library sorts object keys, so expected texts list them alphabetically, in whatever
    // order they were built.
    for (const auto& event : on.events()) texts.push_back(event.name + " " + event.payload.dump());
    return texts;
  }

  // Members are destroyed in reverse order: the pool goes first and joins its threads while the
  // shell, the service and the folder that tasks may use are still there.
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
  // The nickname comes before the phone tail. With no user at all the answer carries an empty text
  // but the event carries null, so the two must not be built from the same value.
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
    // Starts from an older login, so the checks show that the new one replaces it and is not
    // merely added to an empty state.
    auto state = state_in(std::to_string(++n), "old-token", "旧账号");
    EXPECT_EQ(shown(invoke(state, fresh, "bind_code", {{"code", "code-1"}})), "value " + c.answer)
        << c.user;
    EXPECT_EQ(event_texts(fresh), std::vector<std::string>{c.event}) << c.user;
    EXPECT_EQ(saved(state).device_token, "new-token") << c.user;
  }
  const auto sent = service.requests(Endpoint::BindDevice);
  ASSERT_EQ(sent.size(), 3u);
  // The page calls the argument code, the service expects bindCode.
  EXPECT_EQ(sent[0].body["bindCode"], "code-1");
}

// An earlier start sealed the login with a key; whatever now holds the key's place, that login
// is gone (the page agrees), and a new binding is answered ok only once it is on disk, sealed
// with a key that opens it at the next start.
TEST_F(AccountCommands, ABindingSurvivesARestartWhateverHeldTheKeysPlace) {
  struct Case {
    std::string name;
    // Called once the real key has been removed, with its path and its former bytes.
    std::function<void(const fs::path& key, const std::string& old_key)> plant;
    // False only for the folder, which a new key cannot replace.
    bool binds = true;
  };
  const auto write = [](std::string bytes) {
    // The bytes are captured by copy, because the parameter is gone by the time the row is used.
    return [bytes](const fs::path& key, const std::string&) { testing::write_text(key, bytes); };
  };
  // The lengths 31 and 33 lie on either side of the foreign key's 32. The link leads to the very
  // bytes that sealed the old login, yet that login must count as gone, so a key is not accepted
  // through a link.
  const Case cases[] = {
      {"no key", [](const fs::path&, const std::string&) {}},
      {"empty", write("")},
      {"31 bytes", write(std::string(31, 'k'))},
      {"33 bytes", write(std::string(33, 'k'))},
      {"a foreign key", write(std::string(32, 'f'))},
      {"a link to the old key's bytes",
       [](const fs::path& key, const std::string& old_key) {
         testing::write_text(key.parent_path() / "elsewhere.key", old_key);
         fs::create_symlink(key.parent_path() / "elsewhere.key", key);
       }},
      {"a folder",
       [](const fs::path& key, const std::string&) { fs::create_directories(key / "inside"); },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto earlier = state_in(std::to_string(++n), "old-token", "旧账号");
    // Changes nothing, but forces the save that puts the sealed login and its key on disk; until
    // then both the token and the label exist only in memory.
    ASSERT_TRUE(earlier.profile->settings.change([](store::Settings&) {}));
    const fs::path key = earlier.profile->settings.protection().key_file;
    const std::string old_key = testing::read_text(key);
    fs::remove(key);
    c.plant(key, old_key);

    auto state = testing::restarted(earlier);
    // The label outlives the key, the token does not: the page sees a logged-out user whose old
    // label is still known.
    EXPECT_EQ(login_shown(state), "false \"旧账号\"");
    EXPECT_FALSE(store::api_client(*state.profile).device_token) << "nothing to send";

    service.reply_data(Endpoint::BindDevice,
                       {{"deviceToken", "new-token"}, {"user", {{"nickname", "小明"}}}});
    FakeShell fresh;
    const CommandResult bound = invoke(state, fresh, "bind_code", {{"code", "c"}});
    // Loaded from disk after the binding, so it shows what the next start would find, whether the
    // save went through or not.
    const auto next = testing::restarted(state);
    const std::string file = testing::read_text(store::settings_path(state.profile->data_dir));
    // Searches the raw file, so the token would be found under any key. It holds for the failed
    // binding too.
    EXPECT_EQ(file.find("new-token"), std::string::npos) << "never in the clear";
    if (c.binds) {
      EXPECT_EQ(shown(bound), R"(value {"ok":true,"userLabel":"小明"})");
      EXPECT_EQ(next.profile->settings.snapshot().device_token, "new-token");
      EXPECT_EQ(login_shown(next), "true \"小明\"");
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error()["code"], "SETTINGS_SAVE_FAILED");
      EXPECT_EQ(bound.error()["message"],
                "写入设置失败: " + key.string() + ": 这里是文件夹，无法存放密钥");
      EXPECT_TRUE(fresh.events().empty());
      // The state that tried to bind must not keep a login that the disk lacks, or it would vanish
      // at the next start.
      EXPECT_EQ(login_shown(state), "false \"旧账号\"") << "nothing changed in memory either";
      EXPECT_EQ(login_shown(next), "false \"旧账号\"");
    }
    // Only the row with the link creates this file. Writing the new key through the link would
    // have overwritten the target and left the link in place.
    if (fs::exists(key.parent_path() / "elsewhere.key")) {
      EXPECT_FALSE(fs::is_symlink(key)) << "the link itself was replaced";
      EXPECT_EQ(testing::read_text(key.parent_path() / "elsewhere.key"), old_key)
          << "what it pointed to keeps its bytes";
    }
  }
}

// A login that cannot be written is no login: the answer, the events and the memory all keep
// the one the file holds; so does a logout.
TEST_F(AccountCommands, NothingAnswersOkThatWasNotSaved) {
  auto state = state_in("blocked", "old-token", "旧账号");
  block_saving(state);
  service.reply_data(Endpoint::BindDevice, {{"deviceToken", "new-token"}});
  FakeShell fresh;
  // The end of the message is the system's own text for a name that is already taken, here by the
  // folder.
  EXPECT_EQ(
      shown(invoke(state, fresh, "bind_code", {{"code", "c"}})),
      R"(rejection {"code":"SETTINGS_SAVE_FAILED","message":"写入设置失败: File exists","status":0})");
  EXPECT_EQ(state.profile->settings.snapshot().device_token, "old-token");
  EXPECT_EQ(login_shown(state), "true \"旧账号\"");

  EXPECT_EQ(shown(invoke(state, fresh, "logout")), testing::rejection("写入设置失败: File exists"));
  EXPECT_EQ(login_shown(state), "true \"旧账号\"");
  EXPECT_TRUE(fresh.events().empty());
  // The log must not report a successful binding either.
  EXPECT_TRUE(testing::lines_with(temp / "test.log", "设备绑定成功").empty());

  // With only the obstacle gone, the same state and the same scripted reply now succeed, so the
  // refusals above came from the failed save. The reply names no user, hence the empty label.
  fs::remove_all(store::settings_path(state.profile->data_dir).string() + ".tmp");
  EXPECT_EQ(shown(invoke(state, fresh, "bind_code", {{"code", "c"}})),
            R"(value {"ok":true,"userLabel":""})");
  EXPECT_EQ(testing::restarted(state).profile->settings.snapshot().device_token, "new-token");
}

TEST_F(AccountCommands, ExchangeLaunchTokenNeverChangesTheLogin) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // the login before
    testing::ScriptedResponse response;
    std::string shown;
  };
  // The data is passed on as it came, null entries included; only the keys are sorted by the dump.
  // A 403 without a body falls back to a general code and message but keeps its status. A 401 here
  // concerns the launch token, so it must not log the device out.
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
    // An unbound state gets no label either, as after a logout.
    auto state =
        state_in(std::to_string(++n), c.token, c.token ? std::optional("账号") : std::nullopt);
    const store::Settings before = state.profile->settings.snapshot();

    // The blank in front and the no-break space behind must reach the service untouched; the
    // request bodies are compared below.
    EXPECT_EQ(shown(invoke(state, fresh, "exchange_launch_token", {{"token", " lt\u00A0"}})),
              c.shown)
        << c.name;
    EXPECT_EQ(state.profile->settings.snapshot(), before) << c.name;
    // Stricter than comparing the settings: even saving the same values again would create the
    // file.
    EXPECT_FALSE(std::filesystem::exists(store::settings_path(state.profile->data_dir))) << c.name;
    EXPECT_TRUE(fresh.events().empty()) << c.name;
  }
  const auto sent = service.requests(Endpoint::LaunchGrant);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& request : sent) {
    EXPECT_EQ(request.http.body, "{\"launchToken\":\" lt\u00A0\"}");
    // Holds for the bound rows too: the device token is not sent along with a launch token.
    EXPECT_FALSE(request.bearer());
  }
}

// A service that sends its requests on to another origin gets a refusal from the client: the
// other end never sees the device id, the code, the token or the password, and its answer is
// never taken for the service's.
TEST_F(AccountCommands, NoSecretFollowsARedirectToAnotherOrigin) {
  FakeService other;  // same host, another port: another origin all the same
  // Gives the other end a reply that would pass as a success, so a redirect that was followed
  // would show up as a login with foreign-token.
  other.reply_data(Endpoint::BindDevice, {{"deviceToken", "foreign-token"}});
  struct Case {
    std::string command;
    json args;
    Endpoint endpoint;
    int status;
  };
  // 307 and 308 make a client repeat the method and the body, so following them would hand over
  // the secret in the arguments. The credits row has no arguments, which leaves the stored login
  // as what could leak.
  const Case cases[] = {
      {"bind_code", {{"code", "BIND-SECRET"}}, Endpoint::BindDevice, 307},
      {"exchange_launch_token", {{"token", "LAUNCH-SECRET"}}, Endpoint::LaunchGrant, 308},
      {"parse_share",
       {{"shareUrl", "https://pan/s/1"}, {"password", "SHARE-SECRET"}},
       Endpoint::ParseShare,
       307},
      {"credits", json::object(), Endpoint::Credits, 302},
  };
  auto state = state_in("redirected", "old-token", "旧账号");
  const std::string refused =
      "请求失败: 服务器要求转到另一个站点（" + other.origin() + "），请求没有发往那里";
  for (const auto& c : cases) {
    service.reply_with(c.endpoint, [&](const testing::ServiceRequest& request) {
      // The target is kept, so the redirect differs from the request in its origin alone.
      return testing::redirect_response(other.origin() + request.http.target, c.status);
    });
    FakeShell fresh;
    const CommandResult answer = invoke(state, fresh, c.command, c.args);
    EXPECT_EQ(shown(answer),
              "rejection " +
                  json({{"code", "NETWORK_ERROR"}, {"message", refused}, {"status", 0}}).dump())
        << c.command;
    EXPECT_TRUE(fresh.events().empty()) << c.command;
    // One request and no more: the refusal is final and is not tried again.
    EXPECT_EQ(service.requests(c.endpoint).size(), 1u) << c.command;
  }
  // Counts connections, not requests, so even opening one to the other origin would fail the test.
  EXPECT_EQ(other.server().connection_count(), 0u);
  EXPECT_EQ(login_shown(state), "true \"旧账号\"");
  EXPECT_FALSE(fs::exists(store::settings_path(state.profile->data_dir))) << "nothing saved";
}

TEST_F(AccountCommands, LogoutForgetsTokenAndLabelOnlyAndSaysSo) {
  auto state = state_in("bound", "tok-1", "小明");
  // These two edits give fields outside the login a value that differs from a new state, so a
  // logout that reset everything would be noticed.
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
  // Filled by position: two empty login fields, then the save folder, the service address and the
  // dismissed flag. Reordering the fields of Settings changes what this line means.
  const store::Settings expected{std::nullopt, std::nullopt, "/srv/dl", api_base, true};
  EXPECT_EQ(state.profile->settings.snapshot(), expected);
  // Memory and file are compared separately, since either could be right without the other.
  EXPECT_EQ(saved(state), expected);
  EXPECT_TRUE(service.requests().empty()) << "the service is not told";
}

TEST_F(AccountCommands, LogoutWhileUnboundStillSavesAndEmits) {
  auto state = state_in("unbound");
  // A token whose key is gone is kept for a later run; logging out must drop it too.
  testing::edit_settings(state, [&](store::Settings& s) {
    s.unopened_device_token = std::string(platform::kProtectedPrefix) + "AAAA";
  });
  // Calls the command directly, without the dispatcher, so its result comes back at once.
  EXPECT_EQ(shown(logout(shell, *state.profile)), value(nullptr));
  EXPECT_EQ(event_texts(shell), std::vector<std::string>{R"(auth:changed {"loggedIn":false})"});
  const std::string file = testing::read_text(store::settings_path(state.profile->data_dir));
  // Null in the file shows that the sealed text was not written back in place of a token.
  EXPECT_NE(file.find("\"device_token\": null"), std::string::npos) << file;
  EXPECT_FALSE(state.profile->settings.snapshot().unopened_device_token);
}

TEST_F(AccountCommands, ClearLoginIfTokenClearsOnlyTheSameStoredToken) {
  struct Case {
    std::optional<std::string> stored;
    std::string sent;
    bool cleared;
  };
  // The match is exact. A trailing blank makes another token, and no token is not the same as an
  // empty one, though an empty stored token does match an empty one sent. A login stored as tok-2
  // survives a clear meant for tok-1.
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
    // Token and label go together or stay together.
    EXPECT_EQ(now.user_label, c.cleared ? std::nullopt : std::optional<std::string>("label"));
    // Nothing to change is nothing to write.
    EXPECT_EQ(std::filesystem::exists(store::settings_path(state.profile->data_dir)), c.cleared);
  }
}

}  // namespace
}  // namespace tolvdl::commands
