/*
 * Drives the update commands from request to answer against a test host, with a key made for each
 * test and hooks in place of the program path and the script start. A test sets the host's
 * manifest, runs a command and compares its answer, the log, the requests the host saw, the
 * updates folder and the shell's events and exit code. Answers pass through shown, so success and
 * rejection can both be compared as text. The last test runs copies of a real probe program
 * instead, since its outcome depends on the file a running process was started from.
 */
#include "commands/update_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>

#include "base/logger.hpp"
#include "base/text.hpp"
#include "support/command_text.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "update/package.hpp"
#include "update_fixture.hpp"

// Handed to posix_spawn so that the probe program inherits the environment of the test.
extern char** environ;

namespace tolvdl::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tolvdl::testing::FakeShell;
using tolvdl::testing::KeyPair;
using tolvdl::testing::read_text;
using tolvdl::testing::rejection;
using tolvdl::testing::shown;
using tolvdl::testing::TempDir;
using tolvdl::testing::UpdateHost;
using tolvdl::testing::value;

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages go to a file in the test's own folder, because several outcomes can be told apart
    // only by what was logged.
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "log.txt"}}));
    state = tolvdl::testing::update_state(host.api_base(), temp.path());
    hooks.public_key = key.public_key;
    // Without this hook the command would work with the path of the test binary. The blank in the
    // folder name also puts the quoting in the script to use.
    hooks.current_executable = [this]() -> std::expected<fs::path, std::string> {
      return temp / "bin dir" / "tolvdl";
    };
    // Records the path and reports success without running anything, so the script stays on disk
    // for the test to read.
    hooks.start_script = [this](const fs::path& script) -> std::expected<void, std::string> {
      started.push_back(script);
      return {};
    };
  }
  // The logger is shut down while temp still exists, since the folder with its log file is removed
  // when the fixture is destroyed.
  void TearDown() override { base::shutdown_logger(); }

  // Returns everything logged since the test began. A search in it proves that a message was
  // written at some point, not that the latest call wrote it.
  std::string log() const { return read_text(temp / "log.txt"); }
  fs::path updates() const { return temp / "cache" / "net.tolv.quorveldl" / "updates"; }
  fs::path private_tmp() const { return temp / "cache" / "net.tolv.quorveldl" / "tmp"; }

  TempDir temp;
  UpdateHost host;
  // A new pair for each test. Its public half goes into the hooks, so manifests signed with it
  // pass where the built-in key would refuse them.
  KeyPair key = KeyPair::generate();
  FakeShell shell;
  app::AppState state;
  InstallHooks hooks;
  std::vector<fs::path> started;
};

TEST_F(UpdateCommands, CheckUpdateAnswersVerifiedNewerVersionsAndNullOtherwise) {
  // The content "package" has 7 bytes, which is where the size in the answer and in the log line
  // comes from.
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.1.0", "package", "/files/p"));
  EXPECT_EQ(shown(check_update(*state.profile, key.public_key)),
            value(json::parse(R"({"bytes":7,"currentVersion":"2.0.20","notes":"修复若干问题",)"
                              R"("version":"2.1.0"})")));
  EXPECT_NE(
      log().find("[tolvdl_lib::commands][INFO] 发现新版本：v2.0.20 → v2.1.0（7 字节，签名已校验）"),
      std::string::npos);

  // The compiled-in key has signed nothing: the same manifest is refused, never answered.
  EXPECT_EQ(shown(check_update(*state.profile)), value(nullptr));
  EXPECT_NE(log().find("检查更新未完成：更新包签名校验失败：来源不可信，已拒绝安装"),
            std::string::npos);

  // Correctly signed but equal to the running version, so the answer is null and the log says that
  // the program is up to date.
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.0.20", "package", "/files/p"));
  EXPECT_EQ(shown(check_update(*state.profile, key.public_key)), value(nullptr));
  EXPECT_NE(log().find("已是最新版本（v2.0.20）"), std::string::npos);

  // A malformed manifest is not a rejection either: the check answers null, and the reason can be
  // found only in the log.
  host.reply(tolvdl::testing::json_response(200, R"({"data":null})"));
  EXPECT_EQ(shown(check_update(*state.profile, key.public_key)), value(nullptr));
  EXPECT_NE(log().find("检查更新未完成：检查更新失败: 更新清单格式异常: "), std::string::npos);
}

TEST_F(UpdateCommands, InstallUpdateChecksThePackageWritesTheScriptStartsItAndExits) {
  const std::string package = tolvdl::testing::make_content(300000, 5);
  host.files().serve("/files/p", package);
  // The version carries path separators. The file name drops the slashes and keeps the dots, so
  // 2.1.0/../../x becomes 2.1.0....x and the package stays inside the updates folder. The log
  // keeps the version as it was sent.
  json manifest = tolvdl::testing::signed_manifest(key, "2.1.0/../../x", package, "/files/p");
  host.reply_data(manifest);

  // Success is a null answer together with exit code 0. The program has to end, because the script
  // waits for that before it replaces the file.
  EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)), value(nullptr));
  EXPECT_EQ(shell.exit_code(), 0);
  const fs::path path = updates() / "tolvdl-2.1.0....x";
  EXPECT_EQ(read_text(path), package);
  ASSERT_EQ(started.size(), 1u);
  // The name holds the process id, the same number that the script below receives as proc_id.
  const fs::path script =
      private_tmp() / ("quorvel-dl-update-" + std::to_string(::getpid()) + ".sh");
  EXPECT_EQ(started[0], script);
  const std::string text = read_text(script);
  EXPECT_NE(text.find("target='" + (temp / "bin dir" / "tolvdl").string() + "'\n"),
            std::string::npos);
  EXPECT_NE(text.find("package='" + path.string() + "'\n"), std::string::npos);
  EXPECT_NE(text.find("proc_id=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(text.find("fail_mark='" + (private_tmp() / "quorvel-dl-update-failed.txt").string()),
            std::string::npos);
  // The folder that holds the script and the failure marker is open to its owner alone.
  EXPECT_EQ(fs::status(private_tmp()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_NE(log().find("更新包已校验通过：v2.0.20 → 2.1.0/../../x（300000 字节）"),
            std::string::npos);
  const auto events = shell.events();
  ASSERT_FALSE(events.empty());
  // The first event comes before any bytes have arrived and already gives the total. Only the two
  // ends are compared, since the steps between them depend on how the data arrives in pieces.
  EXPECT_EQ(events.front().payload,
            json::parse(R"({"phase":"downloading","received":0,"total":300000})"));
  EXPECT_EQ(events.back().payload["received"], 300000);
}

TEST_F(UpdateCommands, InstallUpdateRejectsWithoutStartingAnything) {
  const std::string package = tolvdl::testing::make_content(1000, 9);
  host.files().serve("/files/p", package);
  // All rows that offer version 2.1.0 use this one path, so a file left behind by one would show
  // up in the next.
  const fs::path path = updates() / "tolvdl-2.1.0";
  struct Case {
    std::string name;
    json manifest;
    std::string rejection;
    bool package_left;
  };
  // The package and its digest are right, and only the size is changed afterwards. The signature
  // still passes, so the size check is what refuses: 1000 bytes came and 999 were announced.
  json wrong_size = tolvdl::testing::signed_manifest(key, "2.1.0", package, "/files/p");
  wrong_size["bytes"] = 999;
  // The digest is that of 1001 bytes, while the size is set back to the 1000 that will arrive. The
  // size check therefore passes and the digest check has to catch the difference.
  json wrong_digest = tolvdl::testing::signed_manifest(key, "2.1.0", package + "x", "/files/p");
  wrong_digest["bytes"] = 1000;
  json upper = tolvdl::testing::signed_manifest(key, "2.1.0", package, "/files/p");
  const std::string upper_digest = [&] {
    std::string d = upper["sha256"];
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  upper["sha256"] = upper_digest;
  // The signature covers the digest text as written, so after the change of case it has to be made
  // again.
  upper["signature"] = key.sign(upper_digest);
  // The blank is signed too, so the signature passes and the comparison with the file's digest
  // fails. Digests are compared without regard to case, but they are not trimmed.
  json spaced = upper;
  spaced["sha256"] = " " + upper_digest;
  spaced["signature"] = key.sign(" " + upper_digest);
  json missing = tolvdl::testing::signed_manifest(key, "2.1.0", package, "/files/none");
  const Case cases[] = {
      {"not newer", tolvdl::testing::signed_manifest(key, "2.0.20", package, "/files/p"),
       "已是最新版本", false},
      {"size", wrong_size, "更新包大小不符（1000 / 999 字节），可能下载不完整，请重试", false},
      {"digest", wrong_digest, "更新包校验失败（内容与清单不符），已删除", false},
      {"spaces", spaced, "更新包校验失败（内容与清单不符），已删除", false},
      {"missing", missing, "下载失败（HTTP 404）", false},
  };
  for (const auto& c : cases) {
    host.reply_data(c.manifest);
    EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)), rejection(c.rejection))
        << c.name;
    EXPECT_EQ(fs::exists(path), c.package_left) << c.name;
  }
  // The version that is not newer was turned down before a package was stored for it.
  EXPECT_FALSE(fs::exists(updates() / "tolvdl-2.0.20"));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(shell.exit_code(), std::nullopt);

  // An upper-case digest matches the lower-case one of the file; the later steps then fail.
  host.reply_data(upper);
  // A path with a line break cannot be quoted for the shell, so the package passes its checks and
  // the failure comes when the script is made.
  hooks.current_executable = []() -> std::expected<fs::path, std::string> {
    return fs::path("/opt/a\nb/tolvdl");
  };
  const auto newline = install_update(shell, *state.profile, hooks);
  ASSERT_FALSE(newline);
  EXPECT_TRUE(newline.error().get<std::string>().starts_with("创建更新脚本失败: "))
      << shown(newline);
  // From here on each replaced hook fails a different step, and each step has a prefix of its own
  // in front of the hook's text.
  hooks.current_executable = []() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("no /proc"));
  };
  EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)),
            rejection("取当前程序路径失败: no /proc"));
  // This path is merely written into the script. The start is made to fail below, so nothing runs
  // that could touch it.
  hooks.current_executable = []() -> std::expected<fs::path, std::string> { return "/opt/t"; };
  hooks.start_script = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)),
            rejection("启动更新脚本失败: No such file or directory"));
  EXPECT_TRUE(fs::exists(path));  // later failures leave the checked package
  EXPECT_EQ(shell.exit_code(), std::nullopt);

  // Signed by a stranger's key, with an address that has no package behind it. The answer names
  // the signature and not a failed download, so the signature is checked before the package is
  // fetched.
  host.reply_data(tolvdl::testing::signed_manifest(KeyPair::generate(), "2.1.0", package, "/p"));
  EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)),
            rejection("更新包签名校验失败：来源不可信，已拒绝安装"));
}

TEST_F(UpdateCommands, InstallUpdateNamesAHandleItCannotMakeAndAsksForNoPackage) {
  const std::string package = tolvdl::testing::make_content(1000, 9);
  host.files().serve("/files/p", package);
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.1.0", package, "/files/p"));
  // Makes the preparation of the transfer fail, which lies between reading the manifest and asking
  // for the package.
  hooks.make_stream_handle = []() -> std::expected<download::StreamHandle, std::string> {
    return std::unexpected(std::string("curl_easy_init failed"));
  };
  EXPECT_EQ(shown(install_update(shell, *state.profile, hooks)),
            rejection("初始化下载失败: curl_easy_init failed"));
  // One manifest request and no package request fix the order: the handle is made after the
  // manifest is read and before the host is asked for the file.
  EXPECT_EQ(host.manifest_requests().size(), 1u);
  EXPECT_TRUE(host.files().served("/files/p").empty());
  EXPECT_FALSE(fs::exists(updates() / "tolvdl-2.1.0"));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(shell.exit_code(), std::nullopt);
}

TEST_F(UpdateCommands, BothInstallsGiveUpOnAPackagePastItsSizeAndKeepNoPart) {
  tolvdl::testing::serve_oversized(host.files());
  // The manifest will describe this content correctly, so what goes wrong with it is the
  // connection alone.
  const std::string cut = tolvdl::testing::make_content(1000, 6);
  host.files().serve("/files/cut", cut);
  host.files().add_rule(tolvdl::testing::on_path("/files/cut"), tolvdl::testing::close_early(500));
  // Gives both install commands the same call shape, so that one loop can hold them to the same
  // rules. The size message differs between them and is therefore part of the row.
  struct Road {
    const char* name;
    std::string_view size_text;
    std::function<CommandResult(const std::string& url, const std::string& package)> install;
  };
  // The desktop road gets its size and digest from a signed manifest set on the host just before
  // the call. The Android road is handed the same facts as arguments.
  const Road roads[] = {
      {"desktop", "更新包大小不符（{} / {} 字节），可能下载不完整，请重试",
       [&](const std::string& url, const std::string& package) {
         host.reply_data(tolvdl::testing::signed_manifest(key, "2.1.0", package, url));
         return install_update(shell, *state.profile, hooks);
       }},
      {"android", "安装包大小不符（{} / {} 字节），可能下载不完整，请重试",
       [&](const std::string& url, const std::string& package) {
         return install_android_update(
             shell, *state.profile,
             {"2.1.0", url, package.size(), tolvdl::testing::sha256_hex(package)});
       }},
  };
  // The announced size is 79 bytes, and the oversized answers go past it.
  const std::string package = tolvdl::testing::make_content(79, 2);
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    for (const auto& oversized : tolvdl::testing::kOversizedPaths) {
      SCOPED_TRACE(oversized.path);
      // A transfer that read on would stall at the host's held byte and end on the request
      // limit, with a text of its own.
      const auto refused = road.install(std::string(oversized.path), package);
      ASSERT_FALSE(refused) << shown(refused);
      const std::string text = refused.error().get<std::string>();
      // How many bytes had arrived when the transfer was stopped can differ, so the number is read
      // back from the message, judged, and then used to build the full text expected.
      const auto seen = tolvdl::testing::reported_size(text);
      ASSERT_TRUE(seen) << text;
      EXPECT_TRUE(tolvdl::testing::stopped_at_first_sign(oversized, 79, *seen)) << *seen;
      EXPECT_EQ(text, base::fill(road.size_text, {std::to_string(*seen), "79"}));
      // The folder must exist and hold nothing. A missing folder would make is_empty throw instead
      // of passing unnoticed.
      EXPECT_TRUE(fs::is_empty(updates()));
    }
    // Size and digest are announced correctly, but the answer ends early. That has to be reported
    // as a broken transfer and not as a wrong size, and the part received has to go as well.
    const auto broken = road.install("/files/cut", cut);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().get<std::string>().starts_with("下载中断: ")) << shown(broken);
    EXPECT_TRUE(fs::is_empty(updates()));
  }
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateCommands, CheckAndroidUpdateAsksTheAndroidEndpoint) {
  // Leaves out size, notes and digest. They come back as 0 and empty texts, while the address is
  // passed on because the install command takes it as an argument.
  host.reply_data({{"version", "2.1.0"}, {"url", "/files/a.apk"}});
  EXPECT_EQ(shown(check_android_update(*state.profile)),
            value(json::parse(R"({"bytes":0,"currentVersion":"2.0.20","notes":"","sha256":"",)"
                              R"("url":"/files/a.apk","version":"2.1.0"})")));
  const auto requests = host.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/public/client/update?platform=android&current=2.0.20");
  // The request tells the host the platform and the current version, but carries no device id.
  EXPECT_EQ(requests[0].header("x-device-id"), std::nullopt);
  EXPECT_NE(log().find("发现安卓新版本：v2.0.20 → v2.1.0（0 字节）"), std::string::npos);

  // Unlike the fields left out above, the address is required. Without it the manifest counts as
  // malformed and the answer is null.
  host.reply_data({{"version", "2.1.0"}});
  EXPECT_EQ(shown(check_android_update(*state.profile)), value(nullptr));
  EXPECT_NE(log().find("安卓检查更新未完成：检查更新失败: 更新清单格式异常: missing field `url`"),
            std::string::npos);
  host.reply_data({{"version", "2.0.20"}, {"url", "/a"}});
  EXPECT_EQ(shown(check_android_update(*state.profile)), value(nullptr));
  EXPECT_NE(log().find("安卓端已是最新版本（v2.0.20）"), std::string::npos);
}

TEST_F(UpdateCommands, InstallAndroidUpdateChecksOrReusesThePackageThenRefuses) {
  const std::string apk = tolvdl::testing::make_content(5000, 11);
  host.files().serve("/files/a.apk", apk);
  const std::string digest = tolvdl::testing::sha256_hex(apk);
  const fs::path path = updates() / "tolvdl-2.1.0.apk";
  // Where APK files cannot be installed, a package that passes its checks still ends in this
  // rejection. In this test the text therefore means that download and checks succeeded.
  const std::string unsupported = rejection("当前平台不支持 APK 安装");
  using android_update::ApkRequest;

  // No size, no digest: fetched unchecked.
  EXPECT_EQ(shown(install_android_update(shell, *state.profile, {"2.1.0", "/files/a.apk", 0, ""})),
            unsupported);
  EXPECT_EQ(read_text(path), apk);
  // The number of times the host served the file is how the test tells a new download from a
  // reused copy.
  EXPECT_EQ(host.files().served("/files/a.apk").size(), 1u);
  EXPECT_NE(log().find("拉起安装界面失败：当前平台不支持 APK 安装"), std::string::npos);

  // A matching copy is reused: no request, no event.
  FakeShell quiet;
  EXPECT_EQ(
      shown(install_android_update(quiet, *state.profile, {"2.1.0", "/files/a.apk", 5000, digest})),
      unsupported);
  // Still one request: the copy on disk had the announced size and digest.
  EXPECT_EQ(host.files().served("/files/a.apk").size(), 1u);
  EXPECT_TRUE(quiet.events().empty());
  EXPECT_NE(log().find("[tolvdl_lib::android_update][INFO] 复用已下载的安装包：" + path.string()),
            std::string::npos);

  // Without a digest nothing is reused; a copy that does not match is fetched again.
  EXPECT_EQ(
      shown(install_android_update(shell, *state.profile, {"2.1.0", "/files/a.apk", 5000, ""})),
      unsupported);
  EXPECT_EQ(host.files().served("/files/a.apk").size(), 2u);
  // The announced size is 0 in the next call, so the digest alone has to reveal that this copy is
  // not the package.
  tolvdl::testing::write_text(path, "tampered");
  EXPECT_EQ(
      shown(install_android_update(shell, *state.profile, {"2.1.0", "/files/a.apk", 0, digest})),
      unsupported);
  EXPECT_EQ(host.files().served("/files/a.apk").size(), 3u);
  EXPECT_EQ(read_text(path), apk);

  // With no digest the size is still checked: 5000 bytes came and 4999 were announced, and the
  // file is deleted.
  EXPECT_EQ(
      shown(install_android_update(shell, *state.profile, {"2.1.0", "/files/a.apk", 4999, ""})),
      rejection("安装包大小不符（5000 / 4999 字节），可能下载不完整，请重试"));
  EXPECT_FALSE(fs::exists(path));
  // A digest of the right length that matches nothing, with no size given, so the digest check is
  // the one that refuses.
  EXPECT_EQ(shown(install_android_update(shell, *state.profile,
                                         {"2.1.0", "/files/a.apk", 0, std::string(64, 'a')})),
            rejection("安装包校验失败（内容与清单不符），已删除"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(shown(install_android_update(shell, *state.profile, {"../x", "/files/none", 0, ""})),
            rejection("下载失败（HTTP 404）"));
  EXPECT_FALSE(fs::exists(updates().parent_path() / "x.apk"));
}

}  // namespace
}  // namespace tolvdl::commands

namespace tolvdl::commands {
namespace {

// A copy of the install probe program, running with pipes on its standard input and output.
class ProbeCopy {
 public:
  // Copies the probe to the given path, starts that copy and keeps the far ends of its two pipes.
  // If the pipes cannot be made, the members keep their defaults, line gives empty text and the
  // destructor has nothing to end.
  ProbeCopy(const fs::path& copy, const std::vector<std::string>& args) {
    // Running from a copy lets a test rename over or remove the program file without touching the
    // built probe. copy_file fails on an existing file, so each copy needs a new path.
    fs::copy_file(TOLVDL_INSTALL_PROBE, copy);
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, and the dup2 actions give it
    // just the two it needs. Otherwise the child would hold the writing end of its own input and
    // could not see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The list is filled completely before pointers into it are taken, because a growing vector
    // would move the strings. The first entry is the program's own name.
    std::vector<std::string> texts = {copy.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number. Storing -1 then keeps the destructor from signalling a
    // process that does not exist.
    if (::posix_spawn(&pid_, copy.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = ::fdopen(out[0], "r");
  }
  ~ProbeCopy() {
    // The pipe ends are closed first, then the child is killed and reaped, so a test that stops
    // early leaves neither a running probe nor a zombie.
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_) std::fclose(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line the program printed; empty at its end. Each read is bounded by the caller's
  // test timeout: the program answers within the request limits it uses.
  std::string line() {
    // A line of more than 4095 characters would come back in pieces over several calls.
    char buffer[4096];
    if (!from_child_ || !std::fgets(buffer, sizeof buffer, from_child_)) return "";
    std::string text = buffer;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // Written straight to the pipe, so no flush is needed. The negation and the cast discard a
  // result the compiler may insist on having used.
  void go() { (void)!::write(to_child_, "go\n", 3); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
};

TEST_F(UpdateCommands, InstallUpdateWritesOnlyOverTheFileThatIsTheRunningProgram) {
  const std::string package = tolvdl::testing::make_content(1000, 3);
  host.files().serve("/files/p", package);
  host.reply_data(tolvdl::testing::signed_manifest(key, "2.1.0", package, "/files/p"));
  // What happens to the program file between the start of the probe and its install call.
  enum class Change { None, RenamedOver, Removed };
  struct Case {
    std::string name;
    Change change;
    bool installs;
  };
  const Case cases[] = {
      {"kept", Change::None, true},
      {"replaced by rename", Change::RenamedOver, false},
      {"removed", Change::Removed, false},
  };
  for (const auto& c : cases) {
    const fs::path work = temp / c.name;
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "tolvdl";
    ProbeCopy probe(program, {host.api_base(), work.string(), key.public_key});
    // Waiting for this line makes sure the probe is running from the file before that file is
    // changed.
    ASSERT_EQ(probe.line(), "ready") << c.name;
    if (c.change == Change::RenamedOver) {
      tolvdl::testing::write_text(bin / "tolvdl.new", "the upgraded program");
      // The rename puts a different file under the same name, while the running probe keeps the
      // old one. A check that the path exists would not notice.
      fs::rename(bin / "tolvdl.new", program);
    } else if (c.change == Change::Removed) {
      fs::remove(program);
    }
    // The probe held still until now, so the change to the file is complete before the install
    // begins.
    probe.go();
    std::string answer = probe.line();
    const fs::path script_dir = work / "cache" / "net.tolv.quorveldl" / "tmp";
    if (c.installs) {
      // A successful install prints two lines: first the script it would start, then the answer of
      // the command.
      ASSERT_TRUE(answer.starts_with("started ")) << c.name << ": " << answer;
      // Skips the 8 characters of "started "; the rest of the line is the path of the script.
      const std::string script = read_text(answer.substr(std::string("started ").size()));
      EXPECT_NE(script.find("target='" + program.string() + "'\n"), std::string::npos) << script;
      answer = probe.line();
      EXPECT_EQ(answer, value(nullptr)) << c.name;
    } else {
      // Both kinds of change give the same rejection, which names the original path.
      EXPECT_EQ(answer, rejection("取当前程序路径失败: 程序文件在运行期间已被替换或删除: " +
                                  program.string()))
          << c.name;
      EXPECT_FALSE(fs::exists(script_dir) && !fs::is_empty(script_dir)) << "no script written";
    }
    // Lists the program folder to show that the refusal changed nothing: the upgraded file is
    // still the one entry after a rename, and a removed program is not put back.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (c.change == Change::Removed ? std::set<std::string>{}
                                                  : std::set<std::string>{"tolvdl"}))
        << c.name;
  }
}

}  // namespace
}  // namespace tolvdl::commands
