/*
 * Tests how a bind reply is decoded, how the device gets its name, and the whole binding against a
 * fake HTTP service and a fake shell. The decoding and most naming cases are tables run through
 * plain functions. The BindDevice tests script a reply, call store::bind_device and then compare
 * what it left behind: the request, the settings in memory and on disk, the emitted events and the
 * log. Together they hold one rule: a successful binding changes all of these, and a failed one
 * keeps the old login and emits nothing.
 */
#include "api/account.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/logger.hpp"
#include "store/account_binding.hpp"
#include "store/settings.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::api {
namespace {
using nlohmann::json;
using testing::Endpoint;
using testing::FakeService;
using testing::FakeShell;
using namespace std::chrono_literals;

// Sets (or unsets) an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before set() runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An old_ without a value unsets the variable again, so one that was missing before does not
  // come back as an empty one.
  ~EnvGuard() { set(old_); }

 private:
  // No value and an empty value are different here: the first removes the variable, the second
  // sets it to "". The device name tests depend on that difference.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a bare pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The nickname wins whenever it is a string, even an empty one; null or a missing member falls
// through to phoneTail. With neither there is no label, which is not the same as an empty label.
// Unknown members are ignored.
TEST(DecodeBindResult, TakesTheLabelFromNicknameElsePhoneTail) {
  struct Case {
    json payload;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {{{"deviceToken", "t"}, {"user", {{"nickname", "小明"}, {"phoneTail", "1234"}}}}, "小明"},
      {{{"deviceToken", "t"}, {"user", {{"phoneTail", "1234"}}}}, "1234"},
      {{{"deviceToken", "t"}, {"user", {{"nickname", nullptr}, {"phoneTail", "1234"}}}}, "1234"},
      {{{"deviceToken", "t"}, {"user", {{"nickname", ""}, {"phoneTail", "1234"}}}}, ""},
      {{{"deviceToken", "t"}, {"user", {{"nickname", nullptr}, {"phoneTail", nullptr}}}}, {}},
      {{{"deviceToken", "t"}, {"user", json::object()}}, {}},
      {{{"deviceToken", "t"}, {"user", nullptr}}, {}},
      {{{"deviceToken", "t"}}, {}},
      {{{"deviceToken", "t"}, {"user", {{"name", "x"}}}, {"extra", {1, 2}}}, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_bind_result(c.payload);
    // ASSERT ends the test here, because the lines below dereference the decoded value.
    ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error();
    EXPECT_EQ(decoded->device_token, "t");
    EXPECT_EQ(user_label(*decoded), c.label) << c.payload;
  }
}

// The full message is compared because bind_device shows it to the user behind a prefix, as the
// failure table further down expects. A missing deviceToken and a null one give different texts,
// and a number is reported as integer or floating point. A null user is accepted by the test
// above, while text or a number in its place is refused here.
TEST(DecodeBindResult, RefusesMembersOfAnotherType) {
  struct Case {
    json payload;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct BindResult"},
      {json::array({"t"}), "invalid type: sequence, expected struct BindResult"},
      {"t", "invalid type: string \"t\", expected struct BindResult"},
      {json::object(), "missing field `deviceToken`"},
      {{{"user", nullptr}}, "missing field `deviceToken`"},
      {{{"deviceToken", nullptr}}, "invalid type: null, expected a string"},
      {{{"deviceToken", 12}}, "invalid type: integer `12`, expected a string"},
      {{{"deviceToken", "t"}, {"user", "小明"}},
       "invalid type: string \"小明\", expected struct User"},
      {{{"deviceToken", "t"}, {"user", 7}}, "invalid type: integer `7`, expected struct User"},
      {{{"deviceToken", "t"}, {"user", {{"nickname", true}}}},
       "invalid type: boolean `true`, expected a string"},
      {{{"deviceToken", "t"}, {"user", {{"phoneTail", 1.5}}}},
       "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_bind_result(c.payload);
    ASSERT_FALSE(decoded) << c.payload;
    EXPECT_EQ(decoded.error(), c.message) << c.payload;
  }
}

// An environment value that is set but empty ends the search, whereas an empty system name still
// gives way to the fixed fallback. Bytes that are not UTF-8 make any of the three sources count as
// absent: \xFF never occurs in UTF-8, and \xC3 lacks its second byte.
TEST(DeviceName, ComputerNameComesFromTheFirstSourceThatHasOne) {
  using Name = std::optional<std::string>;
  struct Case {
    Name computername, hostname, system;
    std::string expected;
  };
  const Case cases[] = {
      {"PC-1", "host-1", "sys-1", "PC-1"},
      {"", "host-1", "sys-1", ""},  // set but empty still counts
      {{}, "host-1", "sys-1", "host-1"},
      {{}, "", "sys-1", ""},
      {"bad\xFF", "host-1", "sys-1", "host-1"},  // not UTF-8: as if unset
      {{}, {}, "sys-1", "sys-1"},
      {{}, {}, "", "我的电脑"},
      {{}, {}, {}, "我的电脑"},
      {{}, "bad\xC3", "sys\xFF", "我的电脑"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computer_name(c.computername, c.hostname, c.system), c.expected)
        << c.computername.value_or("<unset>") << " / " << c.hostname.value_or("<unset>");
  }
}

TEST(DeviceName, JoinsTheEnvironmentsComputerWithThePlatform) {
  {
    // Each block has its own guards, so the variables are restored before the next block sets
    // them.
    EnvGuard computer("COMPUTERNAME", "书房电脑");
    EnvGuard host("HOSTNAME", "ignored");
    EXPECT_EQ(device_name(), "书房电脑 · Linux");
  }
  {
    // HOSTNAME needs no guard: the empty COMPUTERNAME already decides, leaving nothing before the
    // separator.
    EnvGuard computer("COMPUTERNAME", "");
    EXPECT_EQ(device_name(), " · Linux");
  }
  {
    // Removed explicitly, as a value on the machine running the test would hide HOSTNAME.
    EnvGuard computer("COMPUTERNAME", std::nullopt);
    EnvGuard host("HOSTNAME", "box-7");
    EXPECT_EQ(device_name(), "box-7 · Linux");
  }
}

// GoogleTest builds a new fixture for each test, so folder, log, service and shell start fresh
// every time.
class BindDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test reads a log that was
    // never opened.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
  void TearDown() override { base::shutdown_logger(); }

  // A log file that does not exist reads as empty text, so a check that a line is absent works
  // even if nothing was logged.
  std::string log_text() const {
    return std::filesystem::exists(log_file) ? testing::read_text(log_file) : "";
  }
  store::Settings saved(const app::AppState& state) const { return testing::saved_settings(state); }

  // Must stay above log_file, whose initialiser uses it; members are initialised in the order of
  // declaration.
  testing::TempDir temp;
  std::filesystem::path log_file = temp / "test.log";
  FakeService service;
  FakeShell shell;
};

TEST_F(BindDevice, SendsTheCodeAsGivenWithTheDeviceNameAndNoToken) {
  // Fixes the computer name, so that the request body below is the same text on every machine.
  EnvGuard computer("COMPUTERNAME", "box-1");
  auto state = testing::service_state(service, temp / "app", "old-token", "旧账号");
  // The spaces, quotes and tab show that the code is neither trimmed nor altered, only escaped for
  // JSON.
  ASSERT_TRUE(store::bind_device(shell, *state.profile, " Ab \"12\"\t"));

  const auto requests = service.requests(Endpoint::BindDevice);
  ASSERT_EQ(requests.size(), 1u);
  const auto& http = requests[0].http;
  EXPECT_EQ(http.target, "/api/v1/native/devices");
  // Compared as text, not as parsed JSON, so the order of the members and the escaping count too.
  EXPECT_EQ(http.body, R"({"bindCode":" Ab \"12\"\t","deviceName":"box-1 · Linux"})");
  EXPECT_EQ(http.header("content-type"), "application/json");
  EXPECT_EQ(http.header("x-device-id"), "device-test-1");
  EXPECT_FALSE(http.header("authorization")) << "binding never sends the old token";
  EXPECT_TRUE(service.unmatched().empty());
}

TEST_F(BindDevice, StoresTokenAndLabelAndReportsTheLabel) {
  struct Case {
    std::optional<json> user;  // absent: no "user" member at all
    std::optional<std::string> label;
    std::string event;
  };
  // A user with two null members, a null user and no user at all must all end the same way: no
  // stored label and a null in the event. An empty nickname is stored and reported as "".
  const Case cases[] = {
      {json{{"nickname", "小明"}, {"phoneTail", "1234"}}, "小明",
       R"({"loggedIn":true,"userLabel":"小明"})"},
      {json{{"phoneTail", "1234"}}, "1234", R"({"loggedIn":true,"userLabel":"1234"})"},
      {json{{"nickname", ""}, {"phoneTail", "1234"}}, "", R"({"loggedIn":true,"userLabel":""})"},
      {json{{"nickname", nullptr}, {"phoneTail", nullptr}},
       {},
       R"({"loggedIn":true,"userLabel":null})"},
      {json(nullptr), {}, R"({"loggedIn":true,"userLabel":null})"},
      {std::nullopt, {}, R"({"loggedIn":true,"userLabel":null})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dump = c.user ? c.user->dump() : "<missing>";
    json data = {{"deviceToken", "new-token"}, {"extra", 1}};
    // Left out entirely for the missing case; json(nullptr) has a value, so that case sends
    // "user": null.
    if (c.user) data["user"] = *c.user;
    service.reply_data(Endpoint::BindDevice, data);
    FakeShell fresh;
    // Bound to another account before: token and label are both replaced (or the label removed).
    auto state = testing::service_state(service, temp / std::to_string(++n), "old-token", "旧账号");
    // An unrelated setting, to show that binding replaces the token and the label and keeps the
    // rest.
    testing::edit_settings(state, [&](store::Settings& s) { s.save_dir = "/srv/downloads"; });

    auto label = store::bind_device(fresh, *state.profile, "code-1");
    ASSERT_TRUE(label) << dump << ": " << label.error().message;
    // The returned label is "" both for an empty nickname and for none; the difference shows only
    // in the settings and the event, checked below.
    EXPECT_EQ(*label, c.label.value_or("")) << dump;

    const store::Settings memory = state.profile->settings.snapshot();
    EXPECT_EQ(memory.device_token, "new-token") << dump;
    EXPECT_EQ(memory.user_label, c.label) << dump;
    EXPECT_EQ(memory.save_dir, "/srv/downloads") << dump;
    EXPECT_EQ(saved(state), memory) << dump << ": the file holds what memory holds";

    const auto events = fresh.events();
    ASSERT_EQ(events.size(), 1u) << dump;
    EXPECT_EQ(events[0].name, "auth:changed");
    EXPECT_EQ(events[0].payload.dump(), c.event) << dump;
  }
  const std::string log = log_text();
  // One line for each form the label takes in the log: text, empty text and no label. They are
  // searched for after the loop, since all cases write to the same log file.
  for (const char* line : {"[tolvdl_lib::commands][INFO] 设备绑定成功 user=Some(\"小明\")\n",
                           "[tolvdl_lib::commands][INFO] 设备绑定成功 user=Some(\"\")\n",
                           "[tolvdl_lib::commands][INFO] 设备绑定成功 user=None\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(BindDevice, AMemberGivenTwiceCountsWithItsLastValue) {
  // Sent as raw text because a json value cannot hold the same member twice. The repetition occurs
  // in the user object as well as around it.
  service.reply(Endpoint::BindDevice, 200,
                R"({"data":{"deviceToken":"first","user":{"nickname":"a","nickname":"b"},)"
                R"("deviceToken":"second"}})");
  auto state = testing::service_state(service, temp / "app");
  ASSERT_EQ(store::bind_device(shell, *state.profile, "c"), "b");
  EXPECT_EQ(state.profile->settings.snapshot().device_token, "second");
}

// Errors from the service keep their HTTP status, 400 or 502, while a 200 reply with an unusable
// payload becomes NETWORK_ERROR with status 0. An empty body ends in the same error as a null
// payload.
TEST_F(BindDevice, AFailureKeepsTheOldLoginAndEmitsNothing) {
  struct Case {
    std::string name;
    testing::ScriptedResponse response;
    ApiError error;
  };
  const Case cases[] = {
      {"service refusal",
       testing::json_response(400,
                              R"({"error":{"code":"BIND_CODE_INVALID","message":"绑定码无效"}})"),
       {"BIND_CODE_INVALID", "绑定码无效", 400}},
      {"error page",
       testing::text_response(502, "<html>bad gateway</html>", "text/html"),
       {"HTTP_ERROR", "服务器返回了异常页面（HTTP 502），请稍后重试；若持续出现请联系站长", 502}},
      {"no token",
       testing::json_response(200, R"({"data":{"user":null}})"),
       {"NETWORK_ERROR", "响应格式异常: missing field `deviceToken`", 0}},
      {"null payload",
       testing::json_response(200, R"({"data":null})"),
       {"NETWORK_ERROR", "响应格式异常: invalid type: null, expected struct BindResult", 0}},
      {"empty body",
       testing::text_response(200, ""),
       {"NETWORK_ERROR", "响应格式异常: invalid type: null, expected struct BindResult", 0}},
      {"user as text",
       testing::json_response(200, R"({"data":{"deviceToken":"t","user":"x"}})"),
       {"NETWORK_ERROR", "响应格式异常: invalid type: string \"x\", expected struct User", 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    service.reply(Endpoint::BindDevice, c.response);
    FakeShell fresh;
    // A new folder for each case, so the check for a missing settings file below cannot be upset
    // by an earlier case.
    auto state = testing::service_state(service, temp / std::to_string(++n), "old-token", "旧账号");
    auto label = store::bind_device(fresh, *state.profile, "code-1");
    ASSERT_FALSE(label) << c.name;
    EXPECT_EQ(label.error(), c.error) << c.name << ": " << label.error().message;
    EXPECT_EQ(state.profile->settings.snapshot().device_token, "old-token") << c.name;
    EXPECT_EQ(state.profile->settings.snapshot().user_label, "旧账号") << c.name;
    // The state was never saved, so a file here would mean that the failed binding wrote one.
    EXPECT_FALSE(std::filesystem::exists(store::settings_path(state.profile->data_dir))) << c.name;
    EXPECT_TRUE(fresh.events().empty()) << c.name;
  }
  // Checked once after the loop: the log is shared, so a success line from any of the cases would
  // show up.
  EXPECT_EQ(log_text().find("设备绑定成功"), std::string::npos) << log_text();
}

TEST_F(BindDevice, NoConnectionIsTheConnectionError) {
  auto state = testing::service_state(service, temp / "app", "old-token");
  // Points the profile at a port without a listener, so the request fails before any HTTP reply
  // exists.
  testing::edit_settings(state, [&](store::Settings& s) {
    s.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api";
  });
  auto label = store::bind_device(shell, *state.profile, "code-1");
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), connection_error());
  EXPECT_EQ(state.profile->settings.snapshot().device_token, "old-token");
  EXPECT_TRUE(shell.events().empty());
}

// A login that is not on disk would be gone at the next start while the page showed it.
TEST_F(BindDevice, ASettingsFileThatCannotBeWrittenIsNoBinding) {
  // A regular file where the data folder should be: settings.json.tmp cannot be created.
  testing::write_text(temp / "not-a-folder", "x");
  // The key file gets a path outside the blocked data folder, so the settings file is what fails
  // to be written. The service address is the working one: the binding itself goes through and
  // only saving it fails.
  auto state = testing::make_state(
      {.data_dir = temp / "not-a-folder",
       .protection = {temp / "config/token.key"},
       .settings = {
           .device_token = "old-token", .user_label = "旧账号", .api_base = service.api_base()}});

  auto label = store::bind_device(shell, *state.profile, "code-1");
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), (ApiError{"SETTINGS_SAVE_FAILED", "写入设置失败: Not a directory", 0}));
  // The old token still being in memory shows that the new login is not kept when its save fails.
  EXPECT_EQ(state.profile->settings.snapshot().device_token, "old-token");
  EXPECT_EQ(state.profile->settings.snapshot().user_label, "旧账号");
  EXPECT_TRUE(shell.events().empty());
  const std::string log = log_text();
  EXPECT_NE(log.find("[tolvdl_lib::commands][WARN] 绑定结果未能保存，登录未生效: 写入设置失败: "
                     "Not a directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("设备绑定成功"), std::string::npos) << log;
}

TEST_F(BindDevice, LaunchTokenExchangeHandsThePayloadBackUnchanged) {
  const json grant = {{"grantId", "g-9"}, {"files", {{{"b", 2}, {"a", 1}}}}, {"z", nullptr}};
  service.reply_data(Endpoint::LaunchGrant, grant);
  // The client does hold a token, otherwise the check for a missing bearer below would prove
  // nothing.
  ApiClient client{service.api_base(), "device-9", "bound-token"};
  auto payload = grant_from_launch_token(client, " lt-1 ");
  ASSERT_TRUE(payload) << payload.error().message;
  // Compared as a whole JSON value, so the nested list and the null member must survive as they
  // were sent.
  EXPECT_EQ(*payload, grant);

  const auto requests = service.requests(Endpoint::LaunchGrant);
  ASSERT_EQ(requests.size(), 1u);
  // The spaces around the token are kept, like those of the bind code above.
  EXPECT_EQ(requests[0].http.body, R"({"launchToken":" lt-1 "})");
  EXPECT_FALSE(requests[0].bearer()) << "the exchange never sends the device token";
  EXPECT_EQ(requests[0].http.header("x-device-id"), "device-9");
}

}  // namespace
}  // namespace tolvdl::api
