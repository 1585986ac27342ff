/*
 * Checks how a command call finds its row, where its body runs and what comes back. A call is
 * built with a responder that writes into a shared list and passed to invoke_handler or
 * invoke_from; then the list, at times also the opened urls or the log, is compared with what is
 * expected. Main rows answer before the call returns, so their answers are read at once; those
 * from the pool are read after a wait or a join. The later tests use a small table of their own,
 * with bodies that throw or block.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/logger.hpp"
#include "support/app_state.hpp"
#include "support/command_text.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tolvdl::testing::FakeShell;

constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event

using tolvdl::testing::rejection;
using tolvdl::testing::shown;
using tolvdl::testing::value;

struct Answer {
  std::string command;
  CommandResult result;
  std::thread::id thread;
};

// The answer channel of the shell, as the tests see it: every answer, with the thread it came on.
class Answers {
 public:
  // The returned responder keeps a pointer to this object, so the object must outlive every call
  // and queued task that could still answer. The command name is copied into the closure and stays
  // valid without the caller's string.
  Responder responder(const std::string& command) {
    return Responder(command, [this, command](CommandResult result) {
      std::lock_guard guard(lock_);
      answers_.push_back({command, std::move(result), std::this_thread::get_id()});
      // Notified with the lock held: a waiter either sees the new entry when it tests its
      // condition or is already waiting and gets woken.
      changed_.notify_all();
    });
  }

  // True as soon as at least count answers are in, false when the deadline passes first. More
  // answers than count also satisfy it, so tests that need an exact number check the size
  // afterwards.
  bool wait_for(std::size_t count) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kDeadline, [&] { return answers_.size() >= count; });
  }

  // Blocks despite its name: it waits until an answer for this command arrives and returns false
  // only after the deadline. wait_for_task relies on that to hold up a main command.
  bool has_answer_for(const std::string& command) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kDeadline, [&] {
      for (const auto& answer : answers_) {
        if (answer.command == command) return true;
      }
      return false;
    });
  }

  // Returns a copy taken under the lock, so a test can walk it while pool threads go on adding
  // answers.
  std::vector<Answer> all() const {
    std::lock_guard guard(lock_);
    return answers_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class Dispatcher : public ::testing::Test {
 protected:
  // The same name goes to the call and to its responder, so an entry in answers can be traced to
  // the call it belongs to. Arguments default to an empty object, not to null.
  CommandCall call(const std::string& name, json args = json::object()) {
    return CommandCall{name, std::move(args), "main", answers.responder(name)};
  }

  Answers answers;  // declared first: outlives the pool's tasks
  FakeShell shell;
  app::AppState state = testing::make_state({});
  // Comes after shell and state because members are destroyed in reverse order: the pool joins its
  // threads while the objects its tasks use still exist.
  base::WorkerPool pool{2};
  CommandContext context = testing::command_context(state, &shell, &pool);
};

TEST_F(Dispatcher, NamesMatchOnlyExactly) {
  // The length 9 keeps the zero byte after the eight letters of open_url; without it the string
  // would end there and be the valid name.
  const std::string names[] = {"Open_url",  "OPEN_URL", "open_url ", " open_url",
                               "open-url",  "openUrl",  "",          std::string("open_url\0", 9),
                               "open_url2", "app_stat"};
  for (const auto& name : names) {
    CommandCall unknown = call(name, {{"url", "https://a.example"}});
    // False means no row has this name. The call must then still hold its unused responder,
    // because answering is left to the caller.
    EXPECT_FALSE(invoke_handler(context, unknown)) << name;
    // Given back intact, for the shell to answer.
    EXPECT_EQ(unknown.name, name);
    EXPECT_EQ(unknown.args, json({{"url", "https://a.example"}}));
    EXPECT_EQ(unknown.window_label, "main");
    EXPECT_FALSE(unknown.respond.answered()) << name;
    // Plays the shell's part. It also makes the count below meaningful: one answer per name, all
    // given here, so one more would have come from the dispatcher.
    unknown.respond.answer(std::unexpected(command_not_found(unknown.name)));
  }
  EXPECT_TRUE(shell.opened().empty());
  const auto all = answers.all();
  ASSERT_EQ(all.size(), std::size(names));
  EXPECT_EQ(shown(all[0].result), rejection("命令 Open_url 不存在"));
}

TEST_F(Dispatcher, MainCommandsAnswerOnTheCallingThreadBeforeReturning) {
  // open_downloads is given an empty object, an unrelated key, null, an array and a plain string.
  // The answer is the same for the five, so the shape of the arguments plays no part.
  for (const json& args :
       {json::object(), json{{"url", "x"}}, json(nullptr), json::array({1}), json("text")}) {
    CommandCall downloads = call("open_downloads", args);
    EXPECT_TRUE(invoke_handler(context, downloads));
  }
  const auto all = answers.all();  // taken right after the returns: nothing to wait for
  ASSERT_EQ(all.size(), 5u);
  for (const auto& answer : all) {
    EXPECT_EQ(shown(answer.result), rejection("当前平台不支持"));
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(shell.opened().empty());
}

// A key in the wrong case counts as missing, while a key that is present but null is a type error.
// Blanks around the url are trimmed and the one inside it stays.
TEST_F(Dispatcher, OpenUrlDecodesItsArgument) {
  struct Case {
    json args;
    CommandResult result;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {{{"url", " https://a.example/a b "}}, json(nullptr), {"https://a.example/a b"}},
      {json::object(), std::unexpected(json("命令 open_url 缺少参数 url")), {}},
      {{{"URL", "https://a.example"}}, std::unexpected(json("命令 open_url 缺少参数 url")), {}},
      {{{"url", nullptr}},
       std::unexpected(json("命令 open_url 的参数 url 类型不符：应为字符串，实际为null")),
       {}},
      {{{"url", "ftp://a.example"}}, std::unexpected(json("只支持 http/https 链接")), {}},
  };
  for (const auto& c : cases) {
    // A new shell per case keeps opened() to the urls of that case. The answers are shared by the
    // cases, so their number is noted before the call and must grow by exactly one.
    FakeShell fresh;
    CommandContext with_fresh = testing::command_context(state, &fresh, &pool);
    const std::size_t before = answers.all().size();
    CommandCall open = call("open_url", c.args);
    EXPECT_TRUE(invoke_handler(with_fresh, open));
    const auto all = answers.all();
    ASSERT_EQ(all.size(), before + 1) << c.args;
    EXPECT_EQ(shown(all.back().result), shown(c.result)) << c.args;
    EXPECT_EQ(fresh.opened(), c.opened) << c.args;
  }
}

TEST_F(Dispatcher, ReportContractIssueGetsItsThreeArguments) {
  tolvdl::testing::TempDir dir;
  const auto log_file = dir / "commands.log";
  // Sends the log to a file alone, so that the test can read back what the command wrote.
  ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));

  // The key extra is not one the command knows; the call still succeeds, so unknown keys are
  // ignored.
  CommandCall good = call("report_contract_issue", {{"kind", "event"},
                                                    {"name", "progress"},
                                                    {"problems", {"a 缺失", "b 类型不符"}},
                                                    {"extra", 1}});
  EXPECT_TRUE(invoke_handler(context, good));
  // The problems are checked before the body runs: nothing of these reaches the log.
  CommandCall bad = call("report_contract_issue",
                         {{"kind", "command"}, {"name", "credits"}, {"problems", {"a", 1}}});
  EXPECT_TRUE(invoke_handler(context, bad));
  // Keys are decoded in order: the first failure is the one reported.
  CommandCall first = call("report_contract_issue", {{"name", "credits"}, {"problems", 5}});
  EXPECT_TRUE(invoke_handler(context, first));
  // Stopped before the file is read below, so that nothing is still writing to it.
  base::shutdown_logger();

  const auto all = answers.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(shown(all[0].result), value(nullptr));
  // The index in the message counts from zero: in {"a", 1} the element at fault is the integer at
  // problems[1].
  EXPECT_EQ(shown(all[1].result), rejection("命令 report_contract_issue 的参数 problems[1] "
                                            "类型不符：应为字符串，实际为整数"));
  // This call has two faults, no kind and a number for problems. The missing kind is named because
  // it is decoded first.
  EXPECT_EQ(shown(all[2].result), rejection("命令 report_contract_issue 缺少参数 kind"));

  const std::string log = tolvdl::testing::read_text(log_file);
  EXPECT_NE(log.find("[contract] 前端校验失败 event「progress」：a 缺失；b 类型不符"),
            std::string::npos)
      << log;
  // Both rejected calls carry the name credits and the accepted one does not, so its absence shows
  // that neither rejected body logged.
  EXPECT_EQ(log.find("credits"), std::string::npos) << log;
}

TEST_F(Dispatcher, TaskCommandsReturnAtOnceAndAnswerOnThePool) {
  // The trailing slash is there on purpose: the url expected at the end of the test has lost it.
  testing::edit_settings(state,
                         [&](store::Settings& s) { s.api_base = "http://127.0.0.1:9/api/"; });
  std::promise<void> release;
  std::promise<std::thread::id> worker;
  base::WorkerPool single{1};  // after the promises: its queue runs before they go
  CommandContext on_single = testing::command_context(state, &shell, &single);

  // Hold the pool's only thread, so that the body cannot run before invoke_handler returns.
  single.post([&worker, gate = release.get_future().share()] {
    worker.set_value(std::this_thread::get_id());
    gate.wait_for(kDeadline);
  });

  CommandCall web = call("open_web", {{"ignored", true}});
  EXPECT_TRUE(invoke_handler(on_single, web));
  // No race here: the only worker is held at the gate. Had invoke_handler waited for the body, it
  // would have come back after the deadline with an answer already in the list.
  EXPECT_TRUE(answers.all().empty());
  EXPECT_TRUE(shell.opened().empty());

  release.set_value();
  ASSERT_TRUE(answers.wait_for(1));
  const auto all = answers.all();
  EXPECT_EQ(shown(all[0].result), value(nullptr));
  // Does not block: the holding task set this value before the command's body could start on the
  // same thread.
  EXPECT_EQ(all[0].thread, worker.get_future().get());
  EXPECT_NE(all[0].thread, std::this_thread::get_id());
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"http://127.0.0.1:9/api"});
}

TEST_F(Dispatcher, TheTableKeepsItsOrderAndKinds) {
  using enum CommandKind;
  const std::pair<std::string_view, CommandKind> order[] = {
      {"app_state", Main},
      {"update_settings", Main},
      {"choose_save_dir", Task},
      {"register_protocol", Main},
      {"unregister_protocol", Main},
      {"protocol_status", Main},
      {"refresh_tasks", Task},
      {"parse_share", Task},
      {"expand_share", Task},
      {"create_task", Task},
      {"credits", Task},
      {"ad_start", Task},
      {"ad_ping", Task},
      {"ad_finish", Task},
      {"download_task", Task},
      {"download_single", Task},
      {"download_dir", Task},
      {"cancel_download", Main},
      {"logout", Main},
      {"open_web", Task},
      {"open_path", Main},
      {"show_item", Main},
      {"downloads_summary", Task},
      {"list_downloads", Task},
      {"delete_downloads", Main},
      {"clear_downloads", Main},
      {"open_downloads", Main},
      {"open_url", Main},
      {"bind_code", Task},
      {"exchange_launch_token", Task},
      {"report_contract_issue", Main},
      {"check_update", Task},
      {"install_update", Task},
      {"check_android_update", Task},
      {"install_android_update", Task},
      {"take_update_failure", Main},
      {"deeplink_decision", Main},
  };
  // Both lists are walked together. A matched entry is passed for good, so a repeated or misplaced
  // row finds no partner and runs next to the end. Entries without a row are skipped: a table
  // going from app_state to choose_save_dir moves next from 1 to 2 and still passes.
  std::size_t next = 0;  // rows must appear in this order, each once
  for (const CommandRow& row : command_table()) {
    while (next < std::size(order) && order[next].first != row.name) ++next;
    // Must stop the test and not just note the failure, since order[next] is read on the following
    // line.
    ASSERT_LT(next, std::size(order)) << row.name << " is out of order or unknown";
    EXPECT_EQ(row.kind, order[next].second) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
    ++next;
  }
}

// Bodies of a test table; they reach the test through these.
Answers* g_answers = nullptr;

CommandResult throw_error(const CommandContext&, const CommandCall&) {
  throw std::runtime_error("boom");
}
// An int has no what(), so the dispatcher cannot quote a message and must fall back to its text
// for an unknown error.
CommandResult throw_other(const CommandContext&, const CommandCall&) {
  throw 42;
}
CommandResult answer_name(const CommandContext&, const CommandCall& call) {
  return call.name;
}
// Runs until the task invoked before it has answered, and answers whether it saw that.
CommandResult wait_for_task(const CommandContext&, const CommandCall&) {
  return g_answers->has_answer_for("quick_task");
}

// Rows hold plain function pointers, which cannot capture the fixture; that is why the bodies
// reach the answers through g_answers. throw_error serves a main row and a task row, to compare
// both paths.
constexpr CommandRow kTestTable[] = {
    {"throws", CommandKind::Main, &throw_error},
    {"throws_other", CommandKind::Main, &throw_other},
    {"throws_task", CommandKind::Task, &throw_error},
    {"slow_main", CommandKind::Main, &wait_for_task},
    {"quick_task", CommandKind::Task, &answer_name},
    {"after", CommandKind::Main, &answer_name},
};

// Points g_answers at this test's list while the test runs and clears it afterwards, so no body is
// left with a pointer to a destroyed fixture.
class DispatcherThreads : public Dispatcher {
 protected:
  void SetUp() override { g_answers = &answers; }
  void TearDown() override { g_answers = nullptr; }
};

TEST_F(DispatcherThreads, AThrowingBodyIsAnsweredExactlyOnce) {
  {
    // With one thread the two tasks run in the order they were posted, which fixes the order of
    // the answers. It also means quick_task can only run if that thread survived the exception.
    base::WorkerPool local{1};
    CommandContext on_local = testing::command_context(state, &shell, &local);
    CommandCall thrown = call("throws");
    CommandCall other = call("throws_other");
    CommandCall task = call("throws_task");
    CommandCall later = call("quick_task");
    EXPECT_TRUE(invoke_from(kTestTable, on_local, thrown));
    EXPECT_TRUE(invoke_from(kTestTable, on_local, other));
    EXPECT_TRUE(invoke_from(kTestTable, on_local, task));
    EXPECT_TRUE(invoke_from(kTestTable, on_local, later));  // the thread outlives the throw
  }  // the pool has joined and every call's channel is gone: a second answer would show now

  const auto all = answers.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(shown(all[0].result), rejection("命令 throws 执行失败: boom"));
  EXPECT_EQ(shown(all[1].result), rejection("命令 throws_other 执行失败: 未知错误"));
  EXPECT_EQ(shown(all[2].result), rejection("命令 throws_task 执行失败: boom"));
  EXPECT_NE(all[2].thread, std::this_thread::get_id());
  EXPECT_EQ(shown(all[3].result), value("quick_task"));
}

// slow_main blocks the calling thread until quick_task has answered, which works only if the task
// runs elsewhere. Were it queued for the calling thread, slow_main would wait out the deadline and
// answer false. The order of the three answers is therefore fixed and needs no further wait.
TEST_F(DispatcherThreads, ATaskRunsWhileASlowMainCommandWaits) {
  CommandCall quick = call("quick_task");
  CommandCall slow = call("slow_main");
  CommandCall after = call("after");
  EXPECT_TRUE(invoke_from(kTestTable, context, quick));
  EXPECT_TRUE(invoke_from(kTestTable, context, slow));
  EXPECT_TRUE(invoke_from(kTestTable, context, after));

  const auto all = answers.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].command, "quick_task");
  EXPECT_EQ(shown(all[0].result), value("quick_task"));
  EXPECT_EQ(all[1].command, "slow_main");
  EXPECT_EQ(shown(all[1].result), value(true));  // saw the task's answer while it ran
  EXPECT_EQ(all[2].command, "after");
  EXPECT_EQ(all[2].thread, std::this_thread::get_id());
}

TEST_F(DispatcherThreads, ATaskRowWithoutAPoolIsRejected) {
  CommandContext no_pool = testing::command_context(state, &shell, nullptr);
  CommandCall task = call("quick_task");
  // True although the body never runs: the name was found, so the dispatcher owns the answer. It
  // rejects the call and does not fall back to running the task on the calling thread.
  EXPECT_TRUE(invoke_from(kTestTable, no_pool, task));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(shown(all[0].result), rejection("命令 quick_task 执行失败: 没有可用的工作线程"));
}

}  // namespace
}  // namespace tolvdl::commands
