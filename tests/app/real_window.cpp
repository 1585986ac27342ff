// The real program in a real window: run under xvfb-run and dbus-run-session, each test with a
// home folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "x_screen.hpp"

extern char** environ;

namespace tolvdl::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What a wait allows before it counts as a hang: the machine may be very busy, and a test that
// waits on an event goes on as soon as it comes.
constexpr std::chrono::seconds kPatience{180};

constexpr std::string_view kResultMark = "[contract] 前端校验失败 probe「result」：";

struct Process {
  pid_t pid = -1;
  std::optional<int> exit_code;

  ~Process() { stop(); }

  void stop() {
    if (pid <= 0 || exit_code) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    exit_code = -1;
  }

  // The exit code once the process ended within the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    const auto ended = [&] {
      int status = 0;
      if (!exit_code && ::waitpid(pid, &status, WNOHANG) == pid) {
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return exit_code.has_value();
    };
    return eventually(ended, deadline, 20ms) ? exit_code : std::nullopt;
  }
};

// Starts `argv` (ended by a null; its first word is looked up on PATH unless it holds a slash)
// with its standard output written to `out`, and its standard error to `err` when given.
std::unique_ptr<Process> spawn(const std::vector<char*>& argv, char* const* envp,
                               const fs::path& out, const fs::path* err = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  auto process = std::make_unique<Process>();
  if (::posix_spawnp(&process->pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
  }
  posix_spawn_file_actions_destroy(&actions);
  return process;
}

std::size_t occurrences(std::string_view text, std::string_view of) {
  std::size_t found = 0;
  for (auto at = text.find(of); at != std::string_view::npos; at = text.find(of, at + 1)) ++found;
  return found;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(data_dir());
    // A service base that is no web address: open_web must refuse it, and no test may ever
    // start a browser towards a real host.
    write_text(data_dir() / "settings.json", R"({"api_base":"file:///etc/api"})");
  }

  fs::path data_dir() const { return home / ".local/share/tolv/quorveldl/data"; }
  fs::path log_file() const { return data_dir() / "logs/tolvdl.log"; }

  std::unique_ptr<Process> start(const char* program, std::vector<std::string> args = {},
                                 std::vector<std::string> env_text = {}) {
    env_text.push_back("HOME=" + home.path().string());
    env_text.push_back("LANG=C.UTF-8");
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "PATH"}) {
      if (std::find(unset_env.begin(), unset_env.end(), name) != unset_env.end()) continue;
      if (const char* value = std::getenv(name))
        env_text.push_back(std::string(name) + "=" + value);
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // The program also logs to standard output; the test reads its log file instead.
    return spawn(argv, envp.data(), "/dev/null", stderr_file ? &*stderr_file : nullptr);
  }

  std::string log_text() const {
    return fs::exists(log_file()) ? read_text(log_file()) : std::string();
  }

  // The probe page's report, once it arrived in the log.
  std::optional<json> wait_for_probe(std::chrono::milliseconds deadline) const {
    std::optional<json> report;
    const auto arrived = [&] {
      const std::string log = log_text();
      if (auto at = log.find(kResultMark); at != std::string::npos) {
        const auto start = at + kResultMark.size();
        const auto line_end = log.find('\n', start);
        if (line_end != std::string::npos) {
          report = json::parse(log.substr(start, line_end - start), nullptr, false);
        }
      }
      return report.has_value();
    };
    return eventually(arrived, deadline, 50ms) ? report : std::nullopt;
  }

  std::size_t log_count(std::string_view text) const { return occurrences(log_text(), text); }

  bool wait_log(std::string_view text, std::size_t occurrences = 1,
                std::chrono::milliseconds deadline = kPatience) const {
    return eventually([&] { return log_count(text) >= occurrences; }, deadline, 50ms);
  }

  // The first instance's setup step ran.
  bool wait_until_set_up() const {
    return eventually([&] { return fs::exists(data_dir() / "device.id"); }, kPatience, 50ms);
  }

  // Keys go to the window under the pointer: Xvfb runs no window manager to hand out focus, and
  // the confirmation window sits centred on top of everything.
  static void press(const std::string& keys) {
    ASSERT_EQ(std::system(("xdotool mousemove 640 400 sleep 0.2 key " + keys).c_str()), 0);
  }

  // Keys reach the page once its window is mapped and loaded: press until the answer shows in
  // the log for the `occurrence`-th time.
  bool press_until(const std::string& keys, std::string_view answer, std::size_t occurrence = 1,
                   const std::string& pointer = "") const {
    for (int attempt = 0; attempt < 15; ++attempt) {
      if (pointer.empty()) {
        press(keys);
      } else {
        EXPECT_EQ(std::system(("xdotool " + pointer).c_str()), 0);
      }
      if (wait_log(answer, occurrence, 2s)) return true;
    }
    return false;
  }

  TempDir home;
  // What start() leaves out of the environment it passes on, and where the program's standard
  // error goes (inherited when unset).
  std::vector<std::string> unset_env;
  std::optional<fs::path> stderr_file;
};

TEST_F(AppTest, PageReachesCommandsAndEventsThroughTheBridge) {
  auto probe = start(TOLVDL_PROBE);
  const auto results = wait_for_probe(kPatience);
  ASSERT_TRUE(results) << log_text();
  ASSERT_TRUE(results->is_object()) << log_text();
  const json& r = *results;
  EXPECT_FALSE(r.contains("exception")) << r.dump(2);

  // The served policy: the hashed inline script runs, the nonced style applies, a style
  // attribute does not, and the page cannot open windows.
  EXPECT_EQ(r["inlineRan"], true);
  EXPECT_EQ(r["noncedColor"], "rgb(1, 2, 3)");
  EXPECT_NE(r["attributeColor"], "rgb(9, 9, 9)");
  EXPECT_EQ(r["windowOpen"], true);
  EXPECT_EQ(r["stayed"], true) << "navigation to an outside page is refused";
  EXPECT_EQ(r["contractHasNotice"], true);

  EXPECT_EQ(r["sync"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["syncRejected"], (json{{"ok", false}, {"error", "只支持 http/https 链接"}}));
  EXPECT_EQ(r["async"], (json{{"ok", false}, {"error", "只支持 http/https 链接"}}));
  EXPECT_EQ(r["unknown"],
            (json{{"ok", false}, {"error", commands::command_not_found("no_such_command")}}));
  ASSERT_EQ(r["badArgument"]["ok"], false);
  const std::string argument_error = r["badArgument"]["error"].get<std::string>();
  EXPECT_NE(argument_error.find("open_url"), std::string::npos) << argument_error;
  EXPECT_NE(argument_error.find("url"), std::string::npos) << argument_error;

  json expected_notices = json::array();
  for (int i = 0; i < 20; ++i) expected_notices.push_back(std::to_string(i));
  EXPECT_EQ(r["emitted"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["notices"], expected_notices) << "every event, in the order emitted";
  EXPECT_EQ(r["others"], json::array({json{{"received", 1}}}));
  EXPECT_EQ(r["noticesAfterStop"], 20) << "an unlistened callback gets nothing more";
  EXPECT_EQ(r["offMain"], (json{{"ok", true},
                                {"value",
                                 {{"exists", false},
                                  {"shown", false},
                                  {"unminimized", false},
                                  {"focused", false},
                                  {"closed", false},
                                  {"created", "不在主线程：create_window"}}}}))
      << "window operations off the main thread are refused";

  const std::string log = log_text();
  EXPECT_NE(log.find("[tolvdl_lib::commands][ERROR] [contract] 前端校验失败 事件「probe」：a；b\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("不匹配"), std::string::npos) << "the probe's events fit the contract";
  for (const char* operation :
       {"window_exists(main)", "show_window(main)", "unminimize_window(main)", "focus_window(main)",
        "close_window(main)", "create_window(off-main)"}) {
    EXPECT_NE(log.find(std::string("[ERROR] 程序错误：在主线程之外调用了 ") + operation),
              std::string::npos)
        << operation << "\n"
        << log;
  }
  EXPECT_EQ(log.find("无法加载窗口图标"), std::string::npos) << log;

  // What a person would see: the window is there and not blank.
  const fs::path shot = fs::path(TOLVDL_BUILD_DIR) / "app-window.png";
  fs::remove(shot);
  ASSERT_EQ(std::system(("import -window root " + shot.string()).c_str()), 0);
  EXPECT_GT(fs::file_size(shot), 0u);
  probe->stop();
}

TEST_F(AppTest, ASecondLaunchHandsItsLinkToTheFirstAndExits) {
  auto first = start(TOLVDL_PROBE);
  ASSERT_TRUE(wait_for_probe(kPatience)) << log_text();

  auto second = start(TOLVDL_PROBE, {"--ignored", "quorveldl://grant?token=SECRET-TOKEN&task=t1"});
  EXPECT_EQ(second->wait(kPatience), 0);
  auto third = start(TOLVDL_PROBE);
  EXPECT_EQ(third->wait(kPatience), 0);
  EXPECT_FALSE(first->wait(0ms)) << "the first instance keeps running";

  const std::string log = log_text();
  EXPECT_NE(log.find("[tolvdl_lib][INFO] 第二实例传入深链：quorveldl://grant\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos) << log;
  EXPECT_EQ(log.find("第二实例传入深链", log.find("第二实例传入深链") + 1), std::string::npos)
      << "a launch without a link logs nothing";
}

TEST_F(AppTest, TheProgramItselfStartsAndStaysUp) {
  auto app = start(TOLVDL_PROGRAM);
  ASSERT_TRUE(wait_until_set_up()) << "the setup step ran";
  EXPECT_FALSE(app->wait(1s)) << "still running";
  EXPECT_TRUE(fs::exists(home / ".local/state/net.tolv.quorveldl/logs/Quorvel文件下载器.log"));
  app->stop();
}

TEST_F(AppTest, ALinkIsConfirmedInItsOwnWindow) {
  FakeService service;
  write_text(data_dir() / "settings.json", json{{"api_base", service.api_base()}}.dump());
  auto app = start(TOLVDL_PROGRAM);
  ASSERT_TRUE(wait_until_set_up()) << "the first instance is up";

  // A refusal: Escape in the confirmation window.
  auto refused = start(TOLVDL_PROGRAM, {"quorveldl://open?bind=CODE-SECRET-1"});
  EXPECT_EQ(refused->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：bind(code=CODE****（13 位）, task=None)")) << log_text();
  ASSERT_TRUE(press_until("Escape", "用户在确认窗口选择了：取消")) << log_text();
  ASSERT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();
  EXPECT_TRUE(service.requests(Endpoint::BindDevice).empty());

  // Consent: a click on "继续" (right in the footer of the 440×216 window centred on the
  // 1280×800 screen); the bind goes out and the named task starts.
  auto allowed =
      start(TOLVDL_PROGRAM, {"quorveldl://open?bind=CODE-SECRET-2&task=task-42&dir=docs"});
  EXPECT_EQ(allowed->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：bind(code=CODE****（13 位）, task=Some(\"task-42\"))"))
      << log_text();
  ASSERT_TRUE(press_until("", "用户在确认窗口选择了：继续", 1, "mousemove 806 476 click 1"))
      << log_text();
  ASSERT_TRUE(service.wait_for(Endpoint::BindDevice, 1, kPatience));
  EXPECT_EQ(service.requests(Endpoint::BindDevice)[0].body["bindCode"], "CODE-SECRET-2");
  ASSERT_TRUE(service.wait_for(Endpoint::TaskGrant, 1, kPatience)) << log_text();
  EXPECT_EQ(service.requests(Endpoint::TaskGrant)[0].ids, std::vector<std::string>{"task-42"});
  ASSERT_TRUE(wait_log("深链绑定成功")) << log_text();

  // No log of the program holds a code whole.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.path().extension() != ".log") continue;
    const std::string text = read_text(entry.path());
    EXPECT_EQ(text.find("CODE-SECRET"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("docs"), std::string::npos) << entry.path();
  }
  app->stop();
}

// The keys of an object in the order the text holds them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(AppTest, AnswersBuiltFromRecordsReachThePageInFieldOrder) {
  const fs::path downloads = home / "下载";
  fs::create_directories(downloads);
  write_text(downloads / "a.bin", "abc");
  write_text(data_dir() / "settings.json",
             json{{"api_base", "file:///etc/api"}, {"save_dir", downloads.string()}}.dump());
  auto probe = start(TOLVDL_PROBE, {}, {"TOLVDL_PROBE_PAGE=records.html"});
  const auto results = wait_for_probe(kPatience);
  ASSERT_TRUE(results && results->is_object()) << log_text();
  ASSERT_FALSE(results->contains("exception")) << results->dump(2);

  const auto reply = [&](const char* command) {
    const auto text = results->value(command, std::string());
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << command << ": " << text;
    if (!parsed.is_object()) return nlohmann::ordered_json::object();
    EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"ok", "value"})) << text;
    return parsed;
  };
  const std::vector<std::string> view_keys = {"settings", "loggedIn",      "userLabel",
                                              "version",  "packaged",      "protocolOk",
                                              "platform", "protocolDetail"};
  const std::vector<std::string> status_keys = {"ok", "needsAction", "hint"};
  for (const char* command : {"app_state", "update_settings"}) {
    const auto view = reply(command)["value"];
    EXPECT_EQ(keys_of(view), view_keys) << command;
    EXPECT_EQ(keys_of(view["protocolDetail"]), status_keys) << command;
  }
  EXPECT_EQ(keys_of(reply("protocol_status")["value"]), status_keys);
  EXPECT_EQ(results->value("downloads_summary", ""),
            R"({"ok":true,"value":{"files":1,"bytes":3}})");
  EXPECT_EQ(results->value("delete_downloads", ""), R"({"ok":true,"value":{"files":0,"bytes":0}})")
      << "what was removed: nothing";
  const auto items = reply("list_downloads")["value"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(keys_of(items[0]),
            (std::vector<std::string>{"id", "name", "bytes", "done", "relPath"}));
  EXPECT_EQ((*results)["appStateKeys"], json(view_keys)) << "as page code holds it";
  probe->stop();
}

TEST_F(AppTest, WithoutADisplayStartUpEndsWithTheFatalText) {
  unset_env = {"DISPLAY"};     // WAYLAND_DISPLAY is never passed on
  const rlimit no_core{0, 0};  // the abort is expected: no core file (inherited by the child)
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  stderr_file = home / "stderr.txt";
  auto app = start(TOLVDL_PROGRAM);
  EXPECT_EQ(app->wait(kPatience), 128 + SIGABRT) << "the fast-fail, not an exit code of GTK's";
  EXPECT_EQ(read_text(*stderr_file), "启动失败\n");
  EXPECT_NE(log_text().find("[tolvdl_lib][ERROR] 无法打开图形显示：WAYLAND_DISPLAY=（未设置），"
                            "DISPLAY=（未设置）\n"),
            std::string::npos)
      << log_text();

  // A later launch needs no display: it only hands its link to the running instance.
  unset_env.clear();
  stderr_file.reset();
  auto first = start(TOLVDL_PROBE);
  ASSERT_TRUE(wait_for_probe(kPatience)) << log_text();
  unset_env = {"DISPLAY"};
  EXPECT_EQ(start(TOLVDL_PROBE, {"quorveldl://grant?token=SECRET"})->wait(kPatience), 0);
  EXPECT_TRUE(wait_log("[tolvdl_lib][INFO] 第二实例传入深链：quorveldl://grant\n")) << log_text();
  first->stop();
}

// The calls that hand a launch's command line to the running instance, as the session bus
// carries them, written to `file` as they pass.
std::unique_ptr<Process> watch_hand_overs(const fs::path& file) {
  std::string rule = "type='method_call',interface='org.gtk.Application',member='CommandLine'";
  std::vector<char*> argv = {const_cast<char*>("dbus-monitor"), const_cast<char*>("--session"),
                             rule.data(), nullptr};
  return spawn(argv, environ, file);
}

TEST_F(AppTest, ASecondLaunchHandsOverAndExitsWhateverItsArguments) {
  auto first = start(TOLVDL_PROBE);
  ASSERT_TRUE(wait_for_probe(kPatience)) << log_text();
  // A hand-over is one message to the running instance, after which the launch ends. A launch
  // taken into GApplication's service mode sends none and lingers for its 10 s of inactivity;
  // one that took an option as another application's id would stay as that application.
  const fs::path calls = home / "hand-overs.txt";
  auto monitor = watch_hand_overs(calls);
  const auto count_in_calls = [&](std::string_view text) {
    return occurrences(fs::exists(calls) ? read_text(calls) : std::string(), text);
  };
  constexpr std::string_view kCall = "member=CommandLine";
  // The monitor is in place once the bus has taken its name back.
  ASSERT_TRUE(eventually([&] { return count_in_calls("member=NameLost") > 0; }, kPatience, 20ms));
  constexpr std::string_view kHanded = "[tolvdl_lib][INFO] 第二实例传入深链：quorveldl://grant\n";
  struct Case {
    std::vector<std::string> args;
    bool link_handed_over;
  };
  const Case cases[] = {
      {{"--gapplication-service"}, false},
      {{"--gapplication-service", "quorveldl://grant&token=SECRET-1"}, true},
      {{"--help", "--gapplication-app-id=net.tolv.other", "-x"}, false},
      {{"quorveldl://grant?token=\xFF"}, false},  // not UTF-8: no link, as at a first launch
      {{"-x", "quorveldl://grant?token=SECRET-2"}, true},
  };
  std::size_t launches = 0, handed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(start(TOLVDL_PROBE, c.args)->wait(kPatience), 0);
    ++launches;
    EXPECT_TRUE(eventually([&] { return count_in_calls(kCall) >= launches; }, kPatience, 20ms))
        << "the launch did not hand over";
    EXPECT_EQ(count_in_calls(kCall), launches) << "one message per launch";
    if (c.link_handed_over) ++handed;
    EXPECT_EQ(log_count(kHanded), handed) << c.args.back() << "\n" << log_text();
  }
  EXPECT_FALSE(first->wait(0ms)) << "the first instance keeps running";
  EXPECT_EQ(log_text().find("SECRET"), std::string::npos) << log_text();
}

TEST_F(AppTest, ANewConfirmationWindowAnswersOnlyWhatTheUserDoesInIt) {
  FakeService service;
  write_text(data_dir() / "settings.json", json{{"api_base", service.api_base()}}.dump());
  auto app = start(TOLVDL_PROGRAM);
  ASSERT_TRUE(wait_until_set_up());
  constexpr std::string_view kAllowed = "用户在确认窗口选择了：继续";
  constexpr std::string_view kRefused = "用户在确认窗口选择了：取消";

  // A bind confirmed with a click on 继续 (the keys have a test of their own).
  EXPECT_EQ(start(TOLVDL_PROGRAM, {"quorveldl://open?bind=CODE-SECRET-1"})->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：bind(")) << log_text();
  ASSERT_TRUE(press_until("", kAllowed, 1, "mousemove 806 476 click 1")) << log_text();
  ASSERT_TRUE(wait_log("深链绑定成功")) << log_text();

  // A grant refused with Escape.
  EXPECT_EQ(start(TOLVDL_PROGRAM, {"quorveldl://grant?token=TOKEN-SECRET-1"})->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：grant(")) << log_text();
  ASSERT_TRUE(press_until("Escape", kRefused)) << log_text();
  ASSERT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();

  // Some seconds later, as a user would come back with another link, a new window: it stays
  // open and undecided, whatever happened in the earlier ones, until the user acts in it.
  std::this_thread::sleep_for(3s);  // the user's pause
  EXPECT_EQ(start(TOLVDL_PROGRAM, {"quorveldl://grant?token=TOKEN-SECRET-2"})->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：grant(", 2)) << log_text();
  const auto visible_windows = [] {
    // Both windows carry the product name as their title.
    FILE* listing = ::popen("xdotool search --onlyvisible --name Quorvel", "r");
    int count = 0;
    for (char line[64]; listing && std::fgets(line, sizeof line, listing);) ++count;
    if (listing) ::pclose(listing);
    return count;
  };
  ASSERT_TRUE(eventually([&] { return visible_windows() >= 2; }, kPatience, 50ms))
      << "the confirmation window did not appear" << log_text();
  ASSERT_EQ(visible_windows(), 2) << "the confirmation window beside window main";

  // The user answers otherwise than the last time, with a click on 继续. What came to the
  // window before it (a key left over from the Escape, a stale answer) reaches it first: had
  // the window answered by itself, that answer would be 取消 and come before the user's.
  ASSERT_TRUE(press_until("", "用户在确认窗口选择了", 3, "mousemove 806 476 click 1"))
      << log_text();
  EXPECT_EQ(log_count(kAllowed), 2u) << "the window answered before the user\n" << log_text();
  EXPECT_EQ(log_count(kRefused), 1u) << log_text();
  ASSERT_TRUE(service.wait_for(Endpoint::LaunchGrant, 1, kPatience)) << log_text();
  EXPECT_EQ(log_count("用户取消了这个网页请求"), 1u) << log_text();
  app->stop();
}

// A confirmation window that is still open when a request comes (here one opened by the probe
// page, whose page keeps answering 取消) is closed and the request's own window built in the
// same turn: the new window is there, and only what the user does in it decides.
TEST_F(AppTest, OnlyTheRequestsOwnWindowAnswersIt) {
  FakeService service;
  write_text(data_dir() / "settings.json", json{{"api_base", service.api_base()}}.dump());
  auto app = start(TOLVDL_PROBE, {}, {"TOLVDL_PROBE_PAGE=late_answer.html"});
  const auto results = wait_for_probe(kPatience);
  ASSERT_TRUE(results && results->is_object()) << log_text();
  ASSERT_TRUE((*results)["opened"].is_number()) << results->dump();

  EXPECT_EQ(start(TOLVDL_PROBE, {"quorveldl://grant?token=TOKEN-SECRET-1"})->wait(kPatience), 0);
  ASSERT_TRUE(wait_log("收到网页请求：grant(")) << log_text();
  // No answer, no failure, and no window taken for closed, while the earlier page goes on
  // answering until it is gone.
  EXPECT_FALSE(wait_log("用户在确认窗口选择了", 1, 2s)) << log_text();
  EXPECT_EQ(log_count("确认窗口创建失败"), 0u) << log_text();
  EXPECT_EQ(log_count("确认窗口被直接关闭"), 0u) << log_text();
  EXPECT_EQ(log_count("用户取消了这个网页请求"), 0u) << log_text();

  // The new window answers the user.
  ASSERT_TRUE(press_until("Escape", "用户在确认窗口选择了：取消")) << log_text();
  EXPECT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();
  EXPECT_EQ(log_count("用户在确认窗口选择了"), 1u) << log_text();
  EXPECT_FALSE(app->wait(0ms)) << "still running";
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
}

// The confirmation window as a person meets it: each test runs the probe program, which holds
// the confirmation page back until the test lets it come (as a loaded machine would make it
// late), and watches the X server for the window to appear and take the keyboard.
class ConfirmWindowTest : public AppTest {
 protected:
  static constexpr std::string_view kHeld = "页面暂缓送出：/confirm.html";
  static constexpr std::string_view kAllowed = "用户在确认窗口选择了：继续";
  static constexpr std::string_view kRefused = "用户在确认窗口选择了：取消";
  static constexpr Rgb kContinueBlue{0x4c, 0x8d, 0xff};
  static constexpr Rgb kPageBackground{0x0f, 0x11, 0x15};

  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped()) return;
    write_text(data_dir() / "settings.json", json{{"api_base", service.api_base()}}.dump());
    screen = XScreen::open();
    ASSERT_TRUE(screen);
  }

  // The probe program with the confirmation page held back, and the given wait for a page that
  // does not paint.
  void start_probe(std::chrono::milliseconds paint_deadline) {
    app = start(TOLVDL_PROBE, {},
                {"TOLVDL_PROBE_CONFIRM_RELEASED_BY=" + release.string(),
                 "TOLVDL_PROBE_PAINT_DEADLINE_MS=" + std::to_string(paint_deadline.count())});
    ASSERT_TRUE(wait_for_probe(kPatience)) << log_text();
  }

  // A link from a second launch, whose page is then asked for and held.
  void send_link(const std::string& link) {
    std::error_code ignored;
    fs::remove(release, ignored);
    const std::size_t held = log_count(kHeld);
    EXPECT_EQ(start(TOLVDL_PROBE, {link})->wait(kPatience), 0);
    ASSERT_TRUE(wait_log(kHeld, held + 1)) << log_text();
  }

  void release_page() const { write_text(release, ""); }

  // The confirmation window once it is on the screen with the keyboard.
  std::optional<ShownWindow> wait_for_window() const {
    std::optional<ShownWindow> shown;
    const auto ready = [&] {
      shown = screen->shown(440, 216);
      return shown && screen->has_focus(*shown);
    };
    return eventually(ready, kPatience, 1ms) ? shown : std::nullopt;
  }

  // A link whose window comes with its page, answered with the keys: the decision is logged
  // (for the first time) and the window goes.
  void answer(const std::string& link, const std::string& pressed, std::string_view decision) {
    const std::size_t before = log_count(decision);
    send_link(link);
    release_page();
    ASSERT_TRUE(wait_for_window()) << log_text();
    keys(pressed);
    ASSERT_TRUE(wait_log(decision, before + 1)) << log_text();
    ASSERT_TRUE(eventually([&] { return !screen->shown(440, 216); }, kPatience));
  }

  struct ConfirmationOverMain {
    ShownWindow confirm;
    ShownWindow main;
  };

  // A link whose window comes with its page: the window once it has the keyboard, and window
  // main below it.
  std::optional<ConfirmationOverMain> confirmation_over_main(const std::string& link) {
    send_link(link);
    release_page();
    const auto confirm = wait_for_window();
    const auto main = screen->shown(760, 620);
    if (!confirm || !main) return std::nullopt;
    return ConfirmationOverMain{*confirm, *main};
  }

  static void keys(const std::string& keys) {
    ASSERT_EQ(std::system(("xdotool " + keys).c_str()), 0) << keys;
  }

  FakeService service;
  std::unique_ptr<XScreen> screen;
  std::unique_ptr<Process> app;
  fs::path release = home / "release-confirm";
};

// The window appears only once its page has painted: keys pressed the moment it appears land on
// that page, with its focus on 取消 already set. Tab and Enter continue, Escape cancels.
TEST_F(ConfirmWindowTest, KeysPressedAsTheConfirmationWindowAppearsReachItsPage) {
  start_probe(std::chrono::minutes(10));
  struct Case {
    const char* link;
    const char* keys;
    std::string_view decision;
    const char* shot;
  };
  const Case cases[] = {
      {"quorveldl://open?bind=CODE-SECRET-1", "key Tab Return", kAllowed,
       "app-confirm-appears-continue.png"},
      {"quorveldl://grant?token=TOKEN-SECRET-1", "key Escape", kRefused,
       "app-confirm-appears-cancel.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    send_link(c.link);
    EXPECT_FALSE(screen->shown(440, 216)) << "on the screen before its page came";
    release_page();
    const auto confirm = wait_for_window();
    ASSERT_TRUE(confirm) << "the confirmation window did not appear\n" << log_text();
    const Picture first = screen->grab(*confirm);
    keys(c.keys);

    const fs::path shot = fs::path(TOLVDL_BUILD_DIR) / c.shot;
    EXPECT_TRUE(first.save_png(shot)) << shot;
    EXPECT_GT(first.count_near(kContinueBlue, 24), 500u)
        << "the window appeared before its page was painted: " << shot;
    ASSERT_TRUE(wait_log(c.decision, 1)) << "the keys were lost\n" << log_text();
    ASSERT_TRUE(eventually([&] { return !screen->shown(440, 216); }, kPatience))
        << "the window closes once answered";
  }
  EXPECT_TRUE(service.wait_for(Endpoint::BindDevice, 1, kPatience)) << log_text();
  EXPECT_TRUE(wait_log("深链绑定成功")) << log_text();
  EXPECT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
  EXPECT_EQ(log_count("用户在确认窗口选择了"), 2u) << log_text();
  EXPECT_EQ(log_count("页面没有及时画出"), 0u) << log_text();
  EXPECT_FALSE(app->wait(0ms)) << "still running";
}

// A page that does not come is no reason to leave the user without the window: after its wait
// the window shows, painted in the page's own colour rather than black or whatever lay below,
// and the keys typed into it meanwhile reach the page once it is there, in order.
TEST_F(ConfirmWindowTest, KeysTypedBeforeALatePageReachItInOrder) {
  start_probe(100ms);
  struct Case {
    const char* link;
    const char* keys;
    std::string_view decision;
  };
  const Case cases[] = {
      {"quorveldl://open?bind=CODE-SECRET-1", "key Tab Return", kAllowed},
      {"quorveldl://grant?token=TOKEN-SECRET-1", "key Escape", kRefused},
  };
  std::size_t late = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    send_link(c.link);
    const auto confirm = wait_for_window();
    ASSERT_TRUE(confirm) << "the window did not come without its page\n" << log_text();
    EXPECT_TRUE(
        wait_log("[tolvdl_lib][WARN] 页面没有及时画出，窗口先显示：deeplink-confirm\n", ++late))
        << log_text();
    const Picture first = screen->grab(*confirm);
    const std::size_t pixels = first.pixels.size();
    EXPECT_GT(first.count_near(kPageBackground, 2), pixels * 9 / 10)
        << "the first frame is not painted";
    keys(c.keys);
    EXPECT_EQ(log_count(c.decision), 0u) << "answered without its page";
    release_page();
    ASSERT_TRUE(wait_log(c.decision, 1)) << "the keys were lost\n" << log_text();
    ASSERT_TRUE(eventually([&] { return !screen->shown(440, 216); }, kPatience));
  }
  EXPECT_TRUE(service.wait_for(Endpoint::BindDevice, 1, kPatience)) << log_text();
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
  EXPECT_EQ(log_count("用户在确认窗口选择了"), 2u) << log_text();
}

// A key still down from before the window came (the Escape that refused the last request, held
// or never let go) is no answer to the new window, however long it repeats; the keys pressed in
// the window are.
TEST_F(ConfirmWindowTest, AKeyHeldFromBeforeTheWindowDoesNotAnswerIt) {
  start_probe(std::chrono::minutes(10));
  // Whatever happens, the keyboard is left as it was found for the tests that follow.
  struct LetGo {
    ~LetGo() { [[maybe_unused]] const int ignored = std::system("xdotool keyup Escape"); }
  } let_go;

  ASSERT_NO_FATAL_FAILURE(
      answer("quorveldl://open?bind=CODE-SECRET-1", "key Tab Return", kAllowed));
  ASSERT_NO_FATAL_FAILURE(
      answer("quorveldl://grant?token=TOKEN-SECRET-1", "keydown Escape", kRefused));

  // Escape is still down when the next window takes the keyboard; pressed again while down it
  // comes as a repeat, as the keyboard's own repeats do.
  send_link("quorveldl://grant?token=TOKEN-SECRET-2");
  release_page();
  ASSERT_TRUE(wait_for_window()) << log_text();
  keys("keydown Escape");
  keys("keyup Escape");
  keys("key Tab Return");
  ASSERT_TRUE(wait_log(kAllowed, 2)) << "Tab Enter did not confirm\n" << log_text();
  EXPECT_EQ(log_count(kRefused), 1u) << log_text();
  EXPECT_TRUE(service.wait_for(Endpoint::LaunchGrant, 1, kPatience)) << log_text();
}

// A key held as the window appears but let go while another window has the keyboard is no
// longer held once the window has the keyboard back: pressed again, it answers. Here Enter on
// 取消, where the focus starts; had it been lost, Tab Enter would answer 继续 instead.
TEST_F(ConfirmWindowTest, AHeldKeyLetGoElsewhereAnswersWhenPressedAgain) {
  start_probe(std::chrono::minutes(10));
  struct LetGo {
    ~LetGo() { [[maybe_unused]] const int ignored = std::system("xdotool keyup Return"); }
  } let_go;
  keys("keydown Return");
  const auto shown = confirmation_over_main("quorveldl://grant?token=TOKEN-SECRET-1");
  ASSERT_TRUE(shown) << log_text();

  const auto give_keyboard = [&](const ShownWindow& to) {
    keys("windowfocus " + std::to_string(to.id));
    return eventually([&] { return screen->has_focus(to); }, kPatience, 1ms);
  };
  ASSERT_TRUE(give_keyboard(shown->main));
  keys("keyup Return");
  ASSERT_TRUE(give_keyboard(shown->confirm));
  keys("key Return Tab Return");
  ASSERT_TRUE(wait_log("用户在确认窗口选择了")) << log_text();
  EXPECT_EQ(log_count(kRefused), 1u) << "the fresh Enter was taken for the held one\n"
                                     << log_text();
  EXPECT_EQ(log_count(kAllowed), 0u) << log_text();
  EXPECT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
}

// A second link while a confirmation waits is refused, and the confirmation keeps the keyboard
// and its place on top: the main window does not come up over it.
TEST_F(ConfirmWindowTest, ASecondLinkLeavesTheWaitingConfirmationOnTopWithTheKeyboard) {
  start_probe(std::chrono::minutes(10));
  const auto shown = confirmation_over_main("quorveldl://grant?token=TOKEN-SECRET-1");
  ASSERT_TRUE(shown) << log_text();
  const ShownWindow& confirm = shown->confirm;
  const ShownWindow& main = shown->main;

  EXPECT_EQ(start(TOLVDL_PROBE, {"quorveldl://grant?token=TOKEN-SECRET-2"})->wait(kPatience), 0);
  EXPECT_TRUE(wait_log("上一条网页请求还没处理完，忽略新链接：quorveldl://grant")) << log_text();
  // A launch handed over later than the refused one: by the time it is done, whatever the
  // refused one did to the windows has reached the screen.
  EXPECT_EQ(start(TOLVDL_PROBE)->wait(kPatience), 0);
  EXPECT_TRUE(screen->has_focus(confirm)) << "the main window took the keyboard";
  EXPECT_TRUE(screen->above(confirm, main)) << "the main window came up over the confirmation";

  keys("key Escape");
  ASSERT_TRUE(wait_log(kRefused, 1)) << log_text();
  EXPECT_TRUE(wait_log("用户取消了这个网页请求")) << log_text();
  EXPECT_TRUE(service.requests(Endpoint::LaunchGrant).empty());
}

}  // namespace
}  // namespace tolvdl::testing
