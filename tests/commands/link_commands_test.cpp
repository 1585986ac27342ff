/*
 * Runs open_url and open_web against a fake shell that records what it was asked to open. Most
 * checks come from tables: a row gives an input and the address that should reach the shell, and
 * an empty address means a rejection with nothing opened. A new shell for each row keeps the
 * recorded addresses apart. Two more tests set an opener failure and expect its text behind the
 * prefix of the command that was called.
 */
#include "commands/link_commands.hpp"

#include <gtest/gtest.h>

#include "support/app_state.hpp"
#include "support/command_text.hpp"
#include "support/fake_shell.hpp"

namespace tolvdl::commands {
namespace {

using nlohmann::json;
using tolvdl::testing::FakeShell;

using tolvdl::testing::rejection;
using tolvdl::testing::shown;
using tolvdl::testing::value;

constexpr std::string_view kOnlyHttp = "只支持 http/https 链接";

TEST(OpenUrl, OpensTheTrimmedWebAddressUnchanged) {
  struct Case {
    std::string url;
    std::string opened;  // empty: rejected with kOnlyHttp, nothing opened
  };
  const Case cases[] = {
      {"  https://a.example/x y?q=1  ", "https://a.example/x y?q=1"},
      {"\xE3\x80\x80https://a.example/\xE3\x80\x80", "https://a.example/"},  // U+3000
      {"\t\r\nhttp://127.0.0.1:8/p\xC2\xA0", "http://127.0.0.1:8/p"},        // U+00A0
      {"https://", "https://"},
      {"HTTPS://a.example/", ""},
      {"Http://a.example/", ""},
      {"ftp://a.example/f", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https:/a.example", ""},
      {"\xE2\x80\x8Bhttps://a.example", ""},  // U+200B is no white space
      {"", ""},
      {"   ", ""},
      {"https://a.example/\xFF", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    FakeShell shell;
    const CommandResult result = open_url(shell, c.url);
    if (c.opened.empty()) {
      EXPECT_EQ(shown(result), rejection(kOnlyHttp)) << c.url;
      EXPECT_TRUE(shell.opened().empty()) << c.url;
    } else {
      EXPECT_EQ(shown(result), value(nullptr)) << c.url;
      EXPECT_EQ(shell.opened(), std::vector<std::string>{c.opened}) << c.url;
    }
  }
}

TEST(OpenUrl, CarriesTheOpenersFailure) {
  FakeShell shell;
  shell.opener_failure = "no handler for https";
  EXPECT_EQ(shown(open_url(shell, " https://a.example ")),
            rejection("打开链接失败: no handler for https"));
}

TEST(OpenWeb, OpensTheSiteOfTheServiceBase) {
  struct Case {
    std::optional<std::string> api_base;
    std::string opened;  // empty: rejected with kOnlyHttp, nothing opened
  };
  // The accepted rows fit this order: trailing "/api" parts go first, then trailing slashes.
  // ".../api/api" loses both parts and leaves the bare site, but ".../api/" does not end in
  // "/api", so it loses just the slash and keeps "/api". "/api/api" shrinks to nothing and is
  // rejected.
  const Case cases[] = {
      {std::nullopt, "https://quorvel.tolv.net"},
      {"https://svc.example/api/api", "https://svc.example"},
      {"https://svc.example/api/", "https://svc.example/api"},
      {"https://svc.example/api//", "https://svc.example/api"},
      {"https://svc.example/", "https://svc.example"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"https://svc.example/apis", "https://svc.example/apis"},
      {"file:///home/u/api", ""},
      {"HTTPS://svc.example/api", ""},
      {" https://svc.example/api", ""},  // the setting is taken as it is, not trimmed
      {"/api/api", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    app::AppState state = testing::make_state({.settings = {.api_base = c.api_base}});
    const CommandResult result = open_web(shell, *state.profile);
    // The label stands in for the missing setting, since a row without one has no text to print.
    const std::string label = c.api_base.value_or("(no setting)");
    if (c.opened.empty()) {
      EXPECT_EQ(shown(result), rejection(kOnlyHttp)) << label;
      EXPECT_TRUE(shell.opened().empty()) << label;
    } else {
      EXPECT_EQ(shown(result), value(nullptr)) << label;
      EXPECT_EQ(shell.opened(), std::vector<std::string>{c.opened}) << label;
    }
  }
}

TEST(OpenWeb, CarriesTheOpenersFailure) {
  FakeShell shell;
  shell.opener_failure = "no browser";
  app::AppState state = testing::make_state({});
  EXPECT_EQ(shown(open_web(shell, *state.profile)), rejection("打开浏览器失败: no browser"));
}

}  // namespace
}  // namespace tolvdl::commands
