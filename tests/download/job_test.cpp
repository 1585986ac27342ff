// A whole job: grant, queueing, addresses, the files one after another, outcomes, and the
// commands that start and stop it, against a fake service and a real file host.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "download/download_job.hpp"
#include "download/progress.hpp"
#include "lib/logger.hpp"
#include "support/command_text.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/file_host.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Endpoint;

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENTS", "1", 1);
    ASSERT_TRUE(lib::init_logger({.to_stdout = false, .files = {temp / "log"}}));
    state = testing::service_state(service, temp.path(), "tok-1");
    state->settings.save_dir = (temp / "save").string();
    auto client = build_download_client();
    ASSERT_TRUE(client);
    state->download_client = std::move(*client);
    state->download_client.limits.stall = 1500ms;
    host.serve("/a", a);
    host.serve("/b", b);
    // Each file's address names the file host: the file id is the path.
    service.reply_with(Endpoint::FileAddress, [this](const testing::ServiceRequest& request) {
      return testing::json_response(
          200, json{{"data", {{"location", host.url("/" + request.ids[1])}, {"userAgent", "ua/1"}}}}
                   .dump());
    });
  }
  void TearDown() override {
    host.stop();
    wait_for_reports();
    lib::shutdown_logger();
  }

  JobInputs inputs(std::string task_id = "task-1", std::optional<std::string> dir = {},
                   std::optional<std::string> file_id = {}) {
    return JobInputs{&shell,        state,          api::api_client(*state), std::move(task_id),
                     temp / "save", std::move(dir), std::move(file_id),      cancel};
  }
  void grant(json files, std::string folder = "根目录") {
    service.reply_data(Endpoint::TaskGrant,
                       {{"grantId", "g-1"}, {"files", files}, {"folder", folder}});
  }
  std::vector<json> updates() const {
    std::vector<json> out;
    for (const auto& event : shell.events()) {
      if (event.name == "task:update") out.push_back(event.payload);
    }
    return out;
  }
  std::vector<json> notices() const {
    std::vector<json> out;
    for (const auto& event : shell.events()) {
      if (event.name == "notice") out.push_back(event.payload);
    }
    return out;
  }
  std::string log_text() const { return testing::read_text(temp / "log"); }

  testing::TempDir temp;
  testing::FakeService service;
  testing::FileHost host;
  testing::FakeShell shell;
  std::shared_ptr<lib::AppState> state;
  lib::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  const std::string a = testing::make_content(3000, 1);
  const std::string b = testing::make_content(500, 2);
};

TEST_F(JobTest, FetchesEveryFileAndTellsThePageAndTheService) {
  grant({{{"fileId", "a"},
          {"fileName", "报告:终稿.pdf"},
          {"bytes", 3000},
          {"localRelPath", "docs/x/报告.pdf"}},
         {{"id", "b"}, {"name", "b.txt"}, {"fileBytes", 500}},
         {{"fileId", 9}, {"id", "skipped"}}});
  download_job(inputs());

  EXPECT_EQ(testing::read_text(temp / "save/docs/x/报告_终稿.pdf"), a);
  EXPECT_EQ(testing::read_text(temp / "save/b.txt"), b);

  const auto all = updates();
  ASSERT_GE(all.size(), 8u);
  const json& queued = all[0];
  const std::string id_a = queued["id"];
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["taskId"], "task-1");
  EXPECT_EQ(queued["grantId"], "g-1");
  EXPECT_EQ(queued["fileId"], "a");
  EXPECT_EQ(queued["fileName"], "报告:终稿.pdf");
  EXPECT_EQ(queued["bytes"], 3000);
  EXPECT_EQ(queued["received"], 0);
  EXPECT_EQ(queued["percent"], 0);
  EXPECT_TRUE(queued["error"].is_null());
  EXPECT_TRUE(queued["path"].is_null());
  EXPECT_EQ(queued["relPath"], "docs/x/报告.pdf");
  EXPECT_EQ(queued["rootFolder"], "根目录");
  EXPECT_TRUE(queued["createdAt"].is_number_unsigned());
  EXPECT_EQ(all[1]["status"], "queued");
  EXPECT_TRUE(all[1]["relPath"].is_null());
  const std::string id_b = all[1]["id"];
  EXPECT_EQ(all[2], (json{{"id", id_a}, {"status", "downloading"}}));

  const json final_a = {
      {"bytes", 3000},  {"id", id_a},       {"path", (temp / "save/docs/x/报告_终稿.pdf").string()},
      {"percent", 100}, {"received", 3000}, {"status", "done"}};
  const auto final_at = std::find(all.begin(), all.end(), final_a);
  ASSERT_NE(final_at, all.end());
  EXPECT_EQ(*(final_at - 1), (json{{"bytes", 3000},
                                   {"id", id_a},
                                   {"percent", 100.0},
                                   {"received", 3000},
                                   {"status", "done"}}));
  EXPECT_EQ(*(final_at + 1), (json{{"id", id_b}, {"status", "downloading"}}));

  EXPECT_EQ(notices(),
            (std::vector<json>{{{"level", "success"}, {"text", "报告:终稿.pdf 下载完成"}},
                               {{"level", "success"}, {"text", "b.txt 下载完成"}}}));
  // The final report of each file went out before the job went on.
  const auto reports = service.requests(Endpoint::FileProgress);
  std::vector<json> final_reports;
  for (const auto& report : reports) {
    if (report.ids == std::vector<std::string>{"g-1", "a"} && report.body["bytesServed"] == 3000) {
      final_reports.push_back(report.body);
    }
  }
  EXPECT_FALSE(final_reports.empty());
  EXPECT_EQ(host.served("/a").front().user_agent, "ua/1");
  const std::string log = log_text();
  EXPECT_NE(log.find("下载完成 file=报告:终稿.pdf bytes=3000 path="), std::string::npos) << log;
  EXPECT_NE(log.find("取到下载地址 file=b.txt ua=ua/1 url_len="), std::string::npos) << log;
  EXPECT_EQ(log.find("[contract]"), std::string::npos) << "every payload fits the contract\n"
                                                       << log;
}

TEST_F(JobTest, EarlyEndsAreNotices) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::optional<std::string> dir, file_id;
    std::string notice;
  };
  const Case cases[] = {
      {"grant refused",
       [&] { service.reply_error(Endpoint::TaskGrant, 403, "NO_CREDIT", "积分不足"); },
       {},
       {},
       "积分不足"},
      {"no grant id",
       [&] {
         service.reply_data(Endpoint::TaskGrant, {{"grantId", 7}, {"id", "g"}, {"files", {1}}});
       },
       {},
       {},
       "服务端未返回授权编号"},
      {"no files", [&] { grant(json::array()); }, {}, {}, "这个任务没有可下载的文件"},
      {"no file ids",
       [&] {
         grant({{{"name", "x"}}});
       },
       {},
       {},
       "这个任务没有可下载的文件"},
      {"filter leaves nothing",
       [&] {
         grant({{{"id", "a"}}});
       },
       {},
       "zzz",
       "这个目录下没有可下载的文件"},
      {"folder leaves nothing",
       [&] {
         grant({{{"id", "a"}, {"localRelPath", "docs2/a"}}});
       },
       "docs",
       {},
       "这个目录下没有可下载的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = shell.events().size();
    c.script();
    download_job(inputs("task-1", c.dir, c.file_id));
    const auto events = shell.events();
    ASSERT_EQ(events.size(), before + 1) << "one notice and no task:update";
    EXPECT_EQ(events.back().name, "notice");
    EXPECT_EQ(events.back().payload, (json{{"level", "error"}, {"text", c.notice}}));
  }
  EXPECT_NE(log_text().find("[tolvdl_lib::commands][ERROR] 取授权失败 task=task-1：积分不足"),
            std::string::npos);
}

TEST_F(JobTest, AFileThatCannotStartLetsTheNextOneGo) {
  grant({{{"id", "a"}, {"name", "no-address"}},
         {{"id", "b"}, {"name", "empty-address"}},
         {{"id", "c"}, {"name", "bad-path"}, {"localRelPath", "../c"}},
         {{"id", "b"}, {"name", "good.txt"}, {"bytes", 500}}});
  auto calls = std::make_shared<std::atomic<int>>(0);
  service.reply_with(Endpoint::FileAddress, [this, calls](const testing::ServiceRequest&) {
    const int call = ++*calls;
    if (call == 1)
      return testing::json_response(500, R"({"error":{"code":"E","message":"地址服务出错"}})");
    if (call == 2) return testing::json_response(200, R"({"data":{"location":""}})");
    return testing::json_response(200, json{{"data", {{"location", host.url("/b")}}}}.dump());
  });
  download_job(inputs());

  const auto all = updates();
  std::vector<std::string> statuses;
  for (const auto& update : all) statuses.push_back(update["status"]);
  const std::string id_c = all[2]["id"];
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const json& u) { return u["id"] == id_c; }),
            2)
      << "queued and downloading, nothing more";
  EXPECT_NE(std::find(all.begin(), all.end(),
                      json{{"error", "地址服务出错"}, {"id", all[0]["id"]}, {"status", "failed"}}),
            all.end());
  EXPECT_NE(
      std::find(all.begin(), all.end(),
                json{{"error", "没有拿到下载地址"}, {"id", all[1]["id"]}, {"status", "failed"}}),
      all.end());
  EXPECT_EQ(notices(),
            (std::vector<json>{{{"level", "error"}, {"text", "no-address：地址服务出错"}},
                               {{"level", "error"}, {"text", "empty-address：没有拿到下载地址"}},
                               {{"level", "success"}, {"text", "good.txt 下载完成"}}}));
  EXPECT_EQ(testing::read_text(temp / "save/good.txt"), b);
  EXPECT_FALSE(fs::exists(temp / "c"));
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] 取地址返回空 file=empty-address"), std::string::npos);
  EXPECT_NE(log.find("[WARN] 跳过不合法的相对路径 ../c：路径包含非法层级"), std::string::npos);
}

// "a.bin.part" is a file of its own here, and also the name of a.bin's partial file.
TEST_F(JobTest, AFileNamedLikeAnotherFilesPartialFileKeepsItsOwnBytes) {
  const std::string other = testing::make_content(a.size(), 3);
  host.serve("/other", other);
  grant({{{"id", "a"}, {"name", "a.bin.part"}, {"bytes", a.size()}},
         {{"id", "other"}, {"name", "a.bin"}, {"bytes", other.size()}}});
  download_job(inputs());

  ASSERT_TRUE(fs::exists(temp / "save/a.bin.part")) << "taken by the other file";
  EXPECT_EQ(testing::read_text(temp / "save/a.bin.part"), a);
  EXPECT_FALSE(fs::exists(temp / "save/a.bin"));
  EXPECT_TRUE(host.served("/other").empty());
  const auto all = updates();
  EXPECT_EQ(all.back(),
            (json{{"error", "与同一任务中的文件“a.bin.part”重名，无法保存，请换个目录下载"},
                  {"id", all[1]["id"]},
                  {"status", "failed"}}));
}

TEST_F(JobTest, LinksBelowTheSaveFolderAreNeverWrittenThrough) {
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  fs::create_directories(temp / "save");
  testing::write_text(outside / "victim.txt", "keep me");
  testing::write_text(outside / "hard.txt", "keep me too");
  fs::create_directory_symlink(outside, temp / "save/sub");
  fs::create_symlink(outside / "victim.txt", temp / "save/y.bin.part");
  fs::create_hard_link(outside / "hard.txt", temp / "save/z.bin.part");
  grant({{{"id", "a"}, {"name", "x.bin"}, {"bytes", a.size()}, {"localRelPath", "sub/x.bin"}},
         {{"id", "b"}, {"name", "y.bin"}, {"bytes", b.size()}},
         {{"id", "b"}, {"name", "z.bin"}, {"bytes", b.size()}}});
  download_job(inputs());

  EXPECT_EQ(
      notices(),
      (std::vector<json>{
          {{"level", "error"}, {"text", "x.bin：保存目录中的“sub”是一个链接，为安全起见拒绝写入"}},
          {{"level", "error"},
           {"text", "y.bin：保存目录中的“y.bin.part”是一个链接，为安全起见拒绝写入"}},
          {{"level", "error"},
           {"text",
            "z.bin：打开缓存文件失败: 保存目录中的“z.bin.part”是一个链接，为安全起见拒绝写入"}}}));
  EXPECT_FALSE(fs::exists(outside / "x.bin"));
  EXPECT_EQ(testing::read_text(outside / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(temp / "save/y.bin.part"));
  EXPECT_FALSE(fs::exists(temp / "save/y.bin"));
  EXPECT_EQ(testing::read_text(outside / "hard.txt"), "keep me too");
  EXPECT_FALSE(fs::exists(temp / "save/z.bin"));
}

TEST_F(JobTest, ARelativeAddressIsTakenFromTheServiceBase) {
  grant({{{"id", "a"}, {"name", "a.bin"}}});
  service.reply_data(Endpoint::FileAddress, {{"location", "/files/1"}});
  download_job(inputs());
  const std::string expected = service.api_base() + "/files/1";
  EXPECT_NE(log_text().find("url_len=" + std::to_string(expected.size()) + "\n"),
            std::string::npos);
  bool asked = false;
  for (const auto& request : service.server().requests()) asked |= request.target == "/api/files/1";
  EXPECT_TRUE(asked);
}

TEST_F(JobTest, CancelByALocalIdEndsTheWholeJob) {
  grant({{{"id", "a"}, {"name", "a.bin"}, {"bytes", 3000}}, {{"id", "b"}, {"name", "b.bin"}}});
  host.add_rule(testing::on_path("/a"), testing::drip(100, 100ms));
  auto job = std::async(std::launch::async, [&] { download_job(inputs()); });
  ASSERT_TRUE(host.wait_for_requests(1, 5s));
  std::string id_a;
  for (const auto& update : updates()) {
    if (update["status"] == "queued" && update["fileId"] == "a") id_a = update["id"];
  }
  ASSERT_FALSE(id_a.empty());
  EXPECT_TRUE(cancel_download(*state, id_a));
  EXPECT_FALSE(cancel_download(*state, "no-such-id"));
  ASSERT_EQ(job.wait_for(5s), std::future_status::ready);

  const auto all = updates();
  EXPECT_EQ(all.back(), (json{{"id", id_a}, {"note", "已取消"}, {"status", "cancelled"}}));
  EXPECT_EQ(notices().back(), (json{{"level", "info"}, {"text", "a.bin 已取消"}}));
  EXPECT_TRUE(host.served("/b").empty()) << "the later file is not fetched";
  EXPECT_TRUE(cancel_download(*state, id_a)) << "an id stays known after its job";
}

TEST_F(JobTest, CommandsAnswerAtOnceAndRouteTheirArguments) {
  grant({{{"id", "a"}, {"name", "a.bin"}, {"localRelPath", "docs/a.bin"}},
         {{"id", "b"}, {"name", "b.bin"}, {"localRelPath", "other/b.bin"}}});
  service.hold(Endpoint::TaskGrant);
  lib::WorkerPool pool(2);
  commands::CommandContext context{state, &shell, &pool};
  std::promise<commands::CommandResult> answered;
  commands::CommandCall call{"download_dir",
                             {{"taskId", "task-9"}, {"dir", "docs"}},
                             "main",
                             commands::Responder("download_dir", [&](commands::CommandResult r) {
                               answered.set_value(std::move(r));
                             })};
  ASSERT_TRUE(commands::invoke_handler(context, call));
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "no wait for the grant";
  EXPECT_EQ(testing::shown(answer.get()), testing::value(nullptr));
  ASSERT_TRUE(service.wait_for(Endpoint::TaskGrant, 1, 5s));
  EXPECT_EQ(service.requests(Endpoint::TaskGrant)[0].ids, std::vector<std::string>{"task-9"});
  EXPECT_EQ(service.requests(Endpoint::TaskGrant)[0].http.body, "{}");

  std::promise<commands::CommandResult> cancelled;
  commands::CommandCall cancel_call{
      "cancel_download",
      {{"taskId", "task-9"}},
      "main",
      commands::Responder("cancel_download",
                          [&](commands::CommandResult r) { cancelled.set_value(std::move(r)); })};
  ASSERT_TRUE(commands::invoke_handler(context, cancel_call));
  EXPECT_EQ(testing::shown(cancelled.get_future().get()), testing::value(true));
  service.release(Endpoint::TaskGrant);
  // The job saw its flag: it ends with the cancelled file, and only the folder's file was queued.
  const auto ended = [&] {
    const auto all = notices();
    return !all.empty() && all.back() == json{{"level", "info"}, {"text", "a.bin 已取消"}};
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ended() && std::chrono::steady_clock::now() < until;) {
    shell.wait_for_events(shell.events().size() + 1, 100ms);
  }
  ASSERT_TRUE(ended());
  std::size_t queued = 0;
  for (const auto& update : updates()) queued += update["status"] == "queued";
  EXPECT_EQ(queued, 1u);
  EXPECT_NE(log_text().find("[INFO] 下载目录 task=task-9 dir=docs"), std::string::npos);
  EXPECT_NE(log_text().find("[INFO] 收到取消请求 id=task-9"), std::string::npos);
}

}  // namespace
}  // namespace tolvdl::download
