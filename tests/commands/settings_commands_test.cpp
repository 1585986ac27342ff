#include "commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/protocol_commands.hpp"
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

class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    fs::create_directories(temp / "appdata");
    use_data_dir(temp / "appdata");
  }

  // A fresh state whose settings live in the folder, with the given settings in memory.
  void use_data_dir(const fs::path& data_dir, store::Settings settings = {}) {
    platform::UserFolders folders{.home = temp / "home",
                                  .data_home = temp / "data",
                                  .config_home = temp / "config",
                                  .downloads = temp / "Downloads"};
    state = testing::make_state({.data_dir = data_dir,
                                 .folders = folders,
                                 .protection = platform::data_protection_for(folders),
                                 .settings = std::move(settings)});
    context = testing::command_context(state, &shell);
  }

  fs::path settings_path() const { return state.profile->data_dir / "settings.json"; }
  json settings_file() const { return json::parse(testing::read_text(settings_path())); }

  // Calls a command through the table, as the page does.
  CommandResult call(const std::string& name, json args) {
    CommandResult answer = std::unexpected(json("not answered"));
    CommandCall command{name, std::move(args), "main",
                        Responder(name, [&](CommandResult result) { answer = std::move(result); })};
    EXPECT_TRUE(invoke_handler(context, command)) << name;
    return answer;
  }

  testing::TempDir temp;
  testing::FakeShell shell;
  app::AppState state;
  CommandContext context;
  std::string program = (temp / "opt/tolvdl").native();
};

TEST_F(SettingsCommands, TheViewIsWrittenFieldByFieldInItsOrder) {
  const std::string downloads = (temp / "Downloads/Quorvel文件下载器").native();
  EXPECT_EQ(
      serialize_app_state_view(app_state_view(*state.profile, program)).dump(),
      R"({"settings":{"saveDir":")" + downloads +
          R"("},"loggedIn":false,"userLabel":null,"version":"2.0.20","packaged":true,)"
          R"("protocolOk":false,"platform":"linux","protocolDetail":{"ok":false,)"
          R"("needsAction":true,"hint":"还没有注册，点击「立即注册」后才能从网页一键唤起"}})");
  // The default folder is made as the view is built.
  EXPECT_TRUE(fs::is_directory(downloads));

  ASSERT_TRUE(register_protocol(*state.profile, program));
  state.profile->settings.change([&](store::Settings& settings) {
    store::set_device_token(settings, "");  // any token, the empty one too, is a login
    settings.user_label = "阿青";
    settings.save_dir = " /srv/下载 ";
  });
  EXPECT_EQ(serialize_app_state_view(app_state_view(*state.profile, program)).dump(),
            R"({"settings":{"saveDir":" /srv/下载 "},"loggedIn":true,"userLabel":"阿青",)"
            R"("version":"2.0.20","packaged":true,"protocolOk":true,"platform":"linux",)"
            R"("protocolDetail":{"ok":true,"needsAction":true,"hint":"已可接收网页的下载请求"}})");

  // After a logout the label is null, its key still there.
  state.profile->settings.change([](store::Settings& settings) {
    store::set_device_token(settings, std::nullopt);
    settings.user_label.reset();
  });
  const json view = call("app_state", json::object()).value();
  EXPECT_EQ(view["loggedIn"], false);
  EXPECT_TRUE(view.contains("userLabel") && view["userLabel"].is_null());
  EXPECT_EQ(view["settings"], json({{"saveDir", " /srv/下载 "}}));
}

TEST_F(SettingsCommands, DecodesThePatch) {
  struct Case {
    json args;
    std::optional<SettingsPatch> patch;  // absent: rejected with `text`
    std::string text;
  };
  const Case cases[] = {
      {json::object(), std::nullopt, "命令 update_settings 缺少参数 patch"},
      {{{"Patch", json::object()}}, std::nullopt, "命令 update_settings 缺少参数 patch"},
      {{{"patch", nullptr}},
       std::nullopt,
       "命令 update_settings 的参数 patch 类型不符：应为struct SettingsPatch，实际为null"},
      {{{"patch", "save_dir"}},
       std::nullopt,
       "命令 update_settings 的参数 patch 类型不符：应为struct SettingsPatch，实际为字符串"},
      {{{"patch", json::array()}},
       std::nullopt,
       "命令 update_settings 的参数 patch 类型不符：应为struct SettingsPatch，实际为数组"},
      {{{"patch", {{"save_dir", 1}}}},
       std::nullopt,
       "命令 update_settings 的参数 patch.save_dir 类型不符：应为字符串或 null，实际为整数"},
      {{{"patch", {{"api_base", false}}}},
       std::nullopt,
       "命令 update_settings 的参数 patch.api_base 类型不符：应为字符串或 null，实际为布尔值"},
      {{{"patch", {{"protocol_dismissed", "true"}}}},
       std::nullopt,
       "命令 update_settings 的参数 patch.protocol_dismissed 类型不符：应为布尔值或 null，实际为"
       "字符串"},
      {{{"patch", {{"protocol_dismissed", 0}}}},
       std::nullopt,
       "命令 update_settings 的参数 patch.protocol_dismissed 类型不符：应为布尔值或 null，实际为"
       "整数"},
      {{{"patch", {{"save_dir", "/d"}, {"api_base", json::object()}}}},
       std::nullopt,
       "命令 update_settings 的参数 patch.api_base 类型不符：应为字符串或 null，实际为对象"},
      {{{"patch", json::object()}}, SettingsPatch{}, ""},
      {{{"patch", {{"save_dir", nullptr}, {"api_base", nullptr}, {"protocol_dismissed", nullptr}}}},
       SettingsPatch{},
       ""},
      // Only the snake_case keys count; others are ignored.
      {{{"patch", {{"saveDir", "/x"}, {"apiBase", 1}, {"extra", json::array()}}}},
       SettingsPatch{},
       ""},
      {{{"patch", {{"save_dir", ""}, {"api_base", " x "}, {"protocol_dismissed", false}}}},
       SettingsPatch{.save_dir = "", .api_base = " x ", .protocol_dismissed = false},
       ""},
  };
  for (const auto& c : cases) {
    const auto decoded = settings_patch_arg(PageArgs{"update_settings", c.args}, "patch");
    if (c.patch) {
      ASSERT_TRUE(decoded) << c.args.dump() << " " << decoded.error().dump();
      EXPECT_EQ(*decoded, *c.patch) << c.args.dump();
    } else {
      ASSERT_FALSE(decoded) << c.args.dump();
      EXPECT_EQ(decoded.error(), json(c.text)) << c.args.dump();
    }
  }
}

TEST_F(SettingsCommands, AnUndecodablePatchChangesNothing) {
  use_data_dir(temp / "appdata", {.save_dir = "/old"});
  EXPECT_EQ(
      shown(call("update_settings", {{"patch", {{"save_dir", "/new"}, {"api_base", 7}}}})),
      rejection("命令 update_settings 的参数 patch.api_base 类型不符：应为字符串或 null，实际为"
                "整数"));
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, "/old");
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(SettingsCommands, TakesOnlySecureOrLoopbackServiceAddresses) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // absent: the setting is cleared
    bool accepted;
  };
  const Case cases[] = {
      {"https://svc.example/api", "https://svc.example/api", true},
      {"  HTTPS://Svc.Example/API \t", "HTTPS://Svc.Example/API", true},
      {" HTTP://LocalHost:8080/Api/ ", "HTTP://LocalHost:8080/Api/", true},
      {"http://localhost", "http://localhost", true},
      {"http://localhost/", "http://localhost/", true},
      {"http://localhost:", "http://localhost:", true},
      {"http://localhost/@evil.example", "http://localhost/@evil.example", true},
      {"http://127.0.0.1:65535/v1", "http://127.0.0.1:65535/v1", true},
      {"http://[::1]", "http://[::1]", true},
      {"http://[::1]:9/api", "http://[::1]:9/api", true},
      {"", std::nullopt, true},
      {"  \t\n", std::nullopt, true},
      {"\xE3\x80\x80", std::nullopt, true},  // U+3000
      {"http://localhostx/", {}, false},
      {"http://localhost.evil.example/", {}, false},
      {"http://127.0.0.1.evil.example/", {}, false},
      {"http://127.0.0.10/", {}, false},
      {"http://[::1].evil.example/", {}, false},
      {"http://[::2]/", {}, false},
      {"http://localhost:80@evil.example/", {}, false},
      {"http://localhost@evil.example/", {}, false},
      {"http://user:pass@localhost/", {}, false},
      {"http://localhost:8080@127.0.0.1/", {}, false},
      {"http://localhost\\@evil.example/", {}, false},
      {"http://localhost?@evil.example/", {}, false},
      {"http://localhost#@evil.example/", {}, false},
      {"http://localhost:65536/", {}, false},
      {"http://localhost:80x/", {}, false},
      {"http://localhost:-1/", {}, false},
      {"http://svc.example/", {}, false},
      {"http:/localhost", {}, false},
      {"ftp://svc.example/", {}, false},
      {"svc.example", {}, false},
      {"localhost:8080", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path case_dir = temp / "cases" / std::to_string(&c - cases);
    fs::create_directories(case_dir);
    use_data_dir(case_dir, {.api_base = "https://old.example", .protocol_dismissed = false});
    const CommandResult result = update_settings(
        *state.profile, SettingsPatch{.api_base = c.given, .protocol_dismissed = true});
    if (c.accepted) {
      ASSERT_TRUE(result) << c.given << " " << shown(result);
      EXPECT_EQ(state.profile->settings.snapshot().api_base, c.stored) << c.given;
      EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed) << c.given;
      EXPECT_EQ(settings_file()["api_base"], c.stored ? json(*c.stored) : json(nullptr)) << c.given;
      EXPECT_EQ((*result)["platform"], "linux") << c.given;
    } else {
      EXPECT_EQ(shown(result), rejection("服务地址必须以 https:// 开头")) << c.given;
      EXPECT_EQ(state.profile->settings.snapshot().api_base, "https://old.example") << c.given;
      EXPECT_FALSE(state.profile->settings.snapshot().protocol_dismissed)
          << c.given;  // not reached
      EXPECT_FALSE(fs::exists(settings_path())) << c.given;
    }
  }
}

TEST_F(SettingsCommands, ARefusedAddressKeepsTheNewFolderInMemoryOnly) {
  ASSERT_TRUE(update_settings(*state.profile, SettingsPatch{.save_dir = "/old"}));
  EXPECT_EQ(
      shown(update_settings(*state.profile,
                            SettingsPatch{.save_dir = "/new", .api_base = "http://evil.example"})),
      rejection("服务地址必须以 https:// 开头"));
  EXPECT_EQ(call("app_state", json::object()).value()["settings"]["saveDir"], "/new");
  EXPECT_EQ(settings_file()["save_dir"], "/old");
}

TEST_F(SettingsCommands, ABlankFolderIsNoChoiceButTheFileIsStillWritten) {
  use_data_dir(temp / "appdata", {.save_dir = "/kept"});
  const CommandResult result =
      call("update_settings", {{"patch", {{"save_dir", " \t\xE3\x80\x80"}}}});
  ASSERT_TRUE(result) << shown(result);
  EXPECT_EQ((*result)["settings"]["saveDir"], "/kept");
  EXPECT_EQ(settings_file()["save_dir"], "/kept");

  // A real folder is stored as given, spaces and all.
  ASSERT_TRUE(call("update_settings", {{"patch", {{"save_dir", " /srv/dl "}}}}));
  EXPECT_EQ(settings_file()["save_dir"], " /srv/dl ");
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, " /srv/dl ");
}

TEST_F(SettingsCommands, AFailedSaveRejectsAndKeepsTheChangeInMemory) {
  use_data_dir(temp / "missing/folder");
  const CommandResult result =
      update_settings(*state.profile, SettingsPatch{.save_dir = "/new",
                                                    .api_base = "https://new.example",
                                                    .protocol_dismissed = true});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().get<std::string>().starts_with("写入设置失败: ")) << shown(result);
  EXPECT_EQ(state.profile->settings.snapshot().save_dir, "/new");
  EXPECT_EQ(state.profile->settings.snapshot().api_base, "https://new.example");
  EXPECT_TRUE(state.profile->settings.snapshot().protocol_dismissed);

  // The next successful save takes them to the file.
  fs::create_directories(temp / "missing/folder");
  ASSERT_TRUE(update_settings(*state.profile, SettingsPatch{}));
  EXPECT_EQ(settings_file()["api_base"], "https://new.example");
  EXPECT_EQ(settings_file()["protocol_dismissed"], true);
}

// A key file that is no key must not stop every later save of a login that is open in memory.
TEST_F(SettingsCommands, AnUnusableKeyFileDoesNotStopSaving) {
  const fs::path key = platform::data_protection_for(state.profile->folders).key_file;
  fs::create_directories(key.parent_path());
  testing::write_text(key, "");
  use_data_dir(temp / "appdata", {.device_token = "tok", .user_label = "小明"});

  ASSERT_TRUE(call("update_settings", {{"patch", {{"save_dir", "/srv/dl"}}}}));
  const auto next = testing::restarted(state);
  EXPECT_EQ(next.profile->settings.snapshot().device_token, "tok");
  EXPECT_EQ(next.profile->settings.snapshot().save_dir, "/srv/dl");
  EXPECT_EQ(fs::file_size(key), 32u);
}

}  // namespace
}  // namespace tolvdl::commands
