// A whole job: grant, queueing, addresses, the files one after another, outcomes, and the
// commands that start and stop it, against a fake service and a real file host.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/logger.hpp"
#include "commands/dispatcher.hpp"
#include "download/download_job.hpp"
#include "download/progress.hpp"
#include "download/transfer_rig.hpp"
#include "support/command_text.hpp"
#include "support/eventually.hpp"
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
using Clock = std::chrono::steady_clock;

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENTS", "1", 1);
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {temp / "log"}}));
    state = testing::service_state(service, temp.path(), "tok-1");
    testing::edit_settings(state,
                           [&](store::Settings& s) { s.save_dir = (temp / "save").string(); });
    auto client = build_download_client();
    ASSERT_TRUE(client);
    state.downloads->client = std::move(*client);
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
    base::shutdown_logger();
  }

  JobInputs inputs(std::string task_id = "task-1", std::optional<std::string> dir = {},
                   std::optional<std::string> file_id = {}) {
    return JobInputs{&shell,
                     state.downloads,
                     store::api_client(*state.profile),
                     std::move(task_id),
                     temp / "save",
                     std::move(dir),
                     std::move(file_id),
                     cancel};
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
  app::AppState state;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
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

TEST_F(JobTest, TwoFilesUnderOneNameNeverShareTheFirstOnesBytes) {
  grant({{{"id", "a"}, {"name", "same.bin"}, {"bytes", a.size()}},
         {{"id", "b"}, {"name", "same.bin"}, {"bytes", b.size()}}});
  download_job(inputs());

  EXPECT_EQ(testing::read_text(temp / "save/same.bin"), a);
  EXPECT_TRUE(host.served("/b").empty());
  const auto all = updates();
  EXPECT_EQ(all.back(),
            (json{{"error", "与同一任务中的文件“same.bin”重名，无法保存，请换个目录下载"},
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
  // z.bin.part was ours, and has been swapped for a hard link.
  ASSERT_TRUE(testing::leave_partial(temp / "save", "z.bin", "x"));
  fs::remove(temp / "save/z.bin.part");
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
           {"text", "z.bin：保存目录中的“z.bin.part”是一个链接，为安全起见拒绝写入"}}}));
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

TEST_F(JobTest, FolderNamesAreTakenFromTheRelativePathAndCleaned) {
  grant({{{"id", "a"}, {"name", "a.bin"}, {"localRelPath", "x/y/"}},
         {{"id", "b"}, {"name", "b.bin"}, {"localRelPath", "m\x01n\t/b.bin"}}});
  download_job(inputs());
  // A trailing separator is no folder level of its own; control characters become "_".
  for (const auto& [path, content] :
       {std::pair{temp / "save/x/a.bin", a}, std::pair{temp / "save/m_n_/b.bin", b}}) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(testing::read_text(path), content);
  }
  EXPECT_FALSE(fs::exists(temp / "save/x/y"));
}

TEST_F(JobTest, ATaskIdOfDotsStaysOneSegmentOfTheGrantPath) {
  grant(json::array());
  base::WorkerPool pool(1);
  commands::CommandContext context = testing::command_context(state, &shell, &pool);
  const std::pair<std::string, std::string> cases[] = {{"..", "%2E%2E"}, {".", "%2E"}};
  for (const auto& [task_id, encoded] : cases) {
    SCOPED_TRACE(task_id);
    const std::size_t notices_before = notices().size();
    std::promise<commands::CommandResult> answered;
    commands::CommandCall call{"download_task",
                               {{"taskId", task_id}},
                               "main",
                               commands::Responder("download_task", [&](commands::CommandResult r) {
                                 answered.set_value(std::move(r));
                               })};
    ASSERT_TRUE(commands::invoke_handler(context, call));
    ASSERT_EQ(answered.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(testing::eventually([&] { return notices().size() > notices_before; }, 60s))
        << "the job ended";
    const auto sent = service.server().requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, "/api/v1/native/devices/me/tasks/" + encoded + "/grants");
  }
  EXPECT_TRUE(service.unmatched().empty()) << service.unmatched().front().target;
}

// Each file's content size; its id is also its path on the file host.
const std::map<std::string, std::size_t> kReportedSizes = {
    {"a", 60'000}, {"b", 48'000}, {"c", 54'000}, {"d", 42'000}};

// Two jobs at once against a service that answers reports late or not at all, judged from the
// service's own request log.
class JobReportsTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    state.downloads->client.limits.stall = 5s;
    std::uint64_t seed = 1;
    for (const auto& [id, size] : kReportedSizes)
      host.serve("/" + id, testing::make_content(size, seed++));
    // Task "t1" grants files a and b, task "t2" files c and d.
    service.reply_with(Endpoint::TaskGrant, [](const testing::ServiceRequest& request) {
      const bool first = request.ids[0] == "t1";
      json files = json::array();
      for (const char* id : first ? std::array{"a", "b"} : std::array{"c", "d"}) {
        files.push_back(
            {{"id", id}, {"name", std::string(id) + ".bin"}, {"bytes", kReportedSizes.at(id)}});
      }
      return testing::json_response(
          200, json{{"data", {{"grantId", first ? "g-1" : "g-2"}, {"files", files}}}}.dump());
    });
  }
  // The bytesServed of one file's reports, in the order they reached the service.
  std::vector<std::uint64_t> reported(const std::string& file_id) const {
    return reported_in(service.requests(Endpoint::FileProgress), file_id);
  }

  // The sizes reported for one file among `heard`, in the order they came.
  static std::vector<std::uint64_t> reported_in(const std::vector<testing::ServiceRequest>& heard,
                                                const std::string& file_id) {
    std::vector<std::uint64_t> out;
    for (const auto& request : heard) {
      if (request.ids.at(1) == file_id)
        out.push_back(request.body.at("bytesServed").get<std::uint64_t>());
    }
    return out;
  }

  // Scripts the report answers and notes when each report arrived, also against the page's
  // events.
  void answer_reports(
      std::function<testing::ScriptedResponse(const std::string& file_id, std::uint64_t bytes)>
          answer) {
    service.reply_with(
        Endpoint::FileProgress, [this, answer](const testing::ServiceRequest& request) {
          const std::string file = request.ids.at(1);
          const std::uint64_t bytes = request.body.at("bytesServed").get<std::uint64_t>();
          const auto now = Clock::now();
          const std::size_t events = shell.events().size();
          testing::ScriptedResponse response = answer(file, bytes);
          const auto answered =
              response.never_answer ? now : Clock::now() + response.delay_before_headers;
          std::lock_guard guard(arrivals_lock);
          arrivals.push_back({file, bytes, now, answered, events});
          return response;
        });
  }
  struct Arrival {
    std::string file_id;
    std::uint64_t bytes = 0;
    Clock::time_point at;
    Clock::time_point answered;     // for one left unanswered, when it arrived
    std::size_t events_before = 0;  // page events sent when the report arrived
  };
  std::vector<Arrival> arrivals_of(const std::string& file_id) {
    std::lock_guard guard(arrivals_lock);
    std::vector<Arrival> out;
    for (const auto& arrival : arrivals) {
      if (arrival.file_id == file_id) out.push_back(arrival);
    }
    return out;
  }

  // The file's local id, from its queued event.
  std::string local_id_of(const std::string& file_id) const {
    for (const auto& update : updates()) {
      if (update.value("fileId", "") == file_id) return update["id"];
    }
    return "";
  }

  // Whether the page was told of at least `received` bytes of the file.
  bool page_saw(const std::string& file_id, std::uint64_t received) const {
    const std::string local_id = local_id_of(file_id);
    for (const auto& update : updates()) {
      if (!local_id.empty() && update["id"] == local_id && update.contains("received") &&
          update["received"].get<std::uint64_t>() >= received) {
        return true;
      }
    }
    return false;
  }

  // Whether the page was told that the file is done, with its path.
  bool page_saw_done(const std::string& file_id) const {
    const std::string local_id = local_id_of(file_id);
    for (const auto& update : updates()) {
      if (!local_id.empty() && update["id"] == local_id && update.value("path", json()).is_string())
        return true;
    }
    return false;
  }

  // What the service heard of a finished file: counts that never went back, ending on the final
  // size, and after the page's final "done" no more than the report then under way and the final
  // one.
  void expect_ends_on_final(const std::string& file_id) {
    SCOPED_TRACE(file_id);
    const std::uint64_t size = kReportedSizes.at(file_id);
    const auto values = reported(file_id);
    ASSERT_GE(values.size(), 2u) << "progress while it ran, then the final size";
    EXPECT_EQ(values.back(), size) << "the last value the service heard is the final size";
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
        << "no older count arrived after a newer one";

    const auto events = shell.events();
    const std::string local_id = local_id_of(file_id);
    std::size_t final_event = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].payload.value("id", "") == local_id && events[i].payload.contains("path")) {
        final_event = i;
      }
    }
    ASSERT_LT(final_event, events.size()) << "the page saw the file done";
    std::vector<std::uint64_t> after_final;
    for (const auto& arrival : arrivals_of(file_id)) {
      if (arrival.events_before > final_event) after_final.push_back(arrival.bytes);
    }
    // A service may act on a report only when it answers it: the final one is answered last.
    const auto file_arrivals = arrivals_of(file_id);
    const auto answered_last = std::max_element(
        file_arrivals.begin(), file_arrivals.end(),
        [](const Arrival& x, const Arrival& y) { return x.answered < y.answered; });
    EXPECT_EQ(answered_last - file_arrivals.begin(),
              static_cast<std::ptrdiff_t>(file_arrivals.size()) - 1)
        << "the final report went out only once the one before it had been answered";
    // The report under way when the file ended may still arrive; the final one comes after it.
    ASSERT_FALSE(after_final.empty());
    EXPECT_LE(after_final.size(), 2u) << "nothing waiting is sent once the file is done";
    EXPECT_EQ(after_final.back(), size);
  }

  std::mutex arrivals_lock;
  std::vector<Arrival> arrivals;
};

TEST_F(JobReportsTest, ALateServiceHearsEachFileEndOnItsFinalSize) {
  // Every report is answered after one to three seconds, while each file takes about two.
  auto count = std::make_shared<std::atomic<int>>(0);
  answer_reports([count](const std::string&, std::uint64_t) {
    auto response = testing::json_response(200, R"({"data":null})");
    response.delay_before_headers = std::chrono::milliseconds(1000 + (++*count % 3) * 1000);
    return response;
  });
  host.add_rule(testing::any_request(), testing::drip(3'000, 100ms));

  auto first = std::async(std::launch::async, [&] { download_job(inputs("t1")); });
  auto second = std::async(std::launch::async, [&] { download_job(inputs("t2")); });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  wait_for_reports();

  for (const auto& [id, size] : kReportedSizes) {
    EXPECT_EQ(testing::read_text(temp / "save" / (id + ".bin")).size(), size) << id;
    expect_ends_on_final(id);
  }
}

TEST_F(JobReportsTest, ASilentServiceNeitherPilesUpReportsNorDelaysAnotherFile) {
  // The reports of file a while it runs go unanswered until file a has ended and a report of file
  // c, a file of another job started later, has reached the service: were c's reports queued
  // behind a's, they would never come. The final sizes and every report of file c are answered
  // at once.
  auto c_heard = std::make_shared<std::atomic<bool>>(false);
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  answer_reports([this, c_heard, gave_up](const std::string& file_id, std::uint64_t bytes) {
    if (file_id == "c") c_heard->store(true);
    if (file_id == "a" && bytes != kReportedSizes.at("a") &&
        !testing::eventually([&] { return c_heard->load() && page_saw_done("a"); }, 30s)) {
      gave_up->store(true);
    }
    return testing::json_response(200, R"({"data":null})");
  });
  host.add_rule(testing::on_path("/a"), testing::drip(3'000, 150ms));
  host.add_rule(testing::on_path("/c"), testing::drip(3'000, 60ms));

  JobInputs silent = inputs("t1");
  silent.client.request_limit = 60s;  // the client never gives up on a's reports by itself
  auto first = std::async(std::launch::async, [&] { download_job(silent); });
  // By now file a has asked for a second report while its first is still unanswered.
  ASSERT_TRUE(testing::eventually([&] { return page_saw("a", 42'000); }, 60s));
  ASSERT_FALSE(reported("a").empty());

  auto second = std::async(std::launch::async, [&] { download_job(inputs("t2")); });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  wait_for_reports();

  const auto c_arrivals = arrivals_of("c");
  ASSERT_FALSE(c_arrivals.empty());
  EXPECT_LT(c_arrivals.front().bytes, kReportedSizes.at("c"))
      << "a report made while file c ran came first";
  EXPECT_FALSE(gave_up->load()) << "file c's reports do not wait behind file a's unanswered ones";
  for (const char* id : {"a", "b", "c", "d"}) expect_ends_on_final(id);
  EXPECT_LE(reported("a").size(), 3u) << "one report under way at a time, then the final one";
}

// Small files served at once, granted to task "small": each one's id, its content size.
std::vector<std::pair<std::string, std::size_t>> serve_small_files(testing::FileHost& host,
                                                                   testing::FakeService& service,
                                                                   std::size_t count) {
  std::vector<std::pair<std::string, std::size_t>> files;
  json entries = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    const std::size_t size = 1000 + i * 37;
    host.serve("/" + id, testing::make_content(size, 100 + i));
    entries.push_back({{"id", id}, {"name", id + ".bin"}, {"bytes", size}});
    files.emplace_back(id, size);
  }
  service.reply_data(Endpoint::TaskGrant, {{"grantId", "g-s"}, {"files", entries}});
  return files;
}

TEST_F(JobReportsTest, SmallFilesDoNotWaitForTheirReportsOneByOne) {
  constexpr std::size_t kFiles = 24;
  const auto files = serve_small_files(host, service, kFiles);
  answer_reports([&](const std::string&, std::uint64_t) {
    return testing::json_response(200, R"({"data":null})");
  });

  // No report is answered until every file is done: a job that waited for each file's reports
  // before the next file would never get there.
  service.hold(Endpoint::FileProgress);
  auto job = std::async(std::launch::async, [&] { download_job(inputs("small")); });
  const bool all_done = testing::eventually(
      [&] {
        return std::all_of(files.begin(), files.end(),
                           [&](const auto& file) { return page_saw_done(file.first); });
      },
      60s);
  service.release(Endpoint::FileProgress);
  ASSERT_TRUE(all_done) << "the files went on while their reports were unanswered";
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
  const auto ended = Clock::now();

  for (const auto& [id, size] : files) {
    SCOPED_TRACE(id);
    EXPECT_EQ(testing::read_text(temp / "save" / (id + ".bin")).size(), size);
    const auto seen = arrivals_of(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bytes, size) << "the final report comes last";
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].at, seen[i - 1].answered) << "one report of a file at a time";
    }
    EXPECT_LE(seen.back().answered, ended) << "the job ends once its final reports are answered";
  }
}

TEST_F(JobReportsTest, ASilentServiceHoldsTheEndOfAJobOfSmallFilesForOneTimeLimit) {
  // More files than report threads, so that most reports still wait their turn when the job ends.
  constexpr std::size_t kFiles = 40;
  constexpr std::size_t kReportThreads = 8;
  const auto files = serve_small_files(host, service, kFiles);
  const auto& [last_id, last_size] = files.back();
  // The last file stops halfway until the test lets it end.
  auto last_file = std::make_shared<testing::Gate>();
  host.add_rule(testing::on_path("/" + last_id), testing::hold_at(last_size / 2, last_file));

  // Reports of other files take every report thread until the test lets them go, so that how
  // long the downloads take decides nothing: none of the job's reports goes out while they run.
  // Then the service stays silent to the job's reports.
  std::vector<std::shared_ptr<testing::Gate>> busy;
  for (std::size_t i = 0; i < kReportThreads; ++i)
    busy.push_back(std::make_shared<testing::Gate>());
  struct OpenAtEnd {
    std::vector<std::shared_ptr<testing::Gate>> gates;
    ~OpenAtEnd() {
      for (const auto& gate : gates) gate->open();
    }
  } open_at_end{busy};
  open_at_end.gates.push_back(last_file);
  const auto is_busy = [](const std::string& file_id) { return file_id.starts_with("busy"); };
  answer_reports([busy, is_busy](const std::string& file_id, std::uint64_t) {
    auto response = testing::json_response(200, R"({"data":null})");
    if (is_busy(file_id)) {
      response.hold_after_body_bytes = 0;
      response.gate = busy.at(std::stoul(file_id.substr(4)));
    } else {
      response.never_answer = true;
    }
    return response;
  });
  const auto job_reports = [&] {
    std::vector<testing::ServiceRequest> heard;
    for (auto& request : service.requests(Endpoint::FileProgress)) {
      if (!is_busy(request.ids.at(1))) heard.push_back(std::move(request));
    }
    return heard;
  };

  testing::FakeShell busy_shell;
  std::vector<std::unique_ptr<ProgressContext>> busy_files;
  for (std::size_t i = 0; i < kReportThreads; ++i) {
    auto& context = *busy_files.emplace_back(std::make_unique<ProgressContext>());
    context.shell = &busy_shell;
    context.local_id = "busy-" + std::to_string(i);
    context.client = store::api_client(*state.profile);
    context.client.request_limit = 300s;
    context.grant_id = "g-busy";
    context.file_id = "busy" + std::to_string(i);
    context.limits = state.downloads->client.limits;
    emit_progress(context, 1, 2, false);
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return service.requests(Endpoint::FileProgress).size() == kReportThreads; }, 60s));

  JobInputs silent = inputs("small");
  silent.client.request_limit = 1s;
  auto job = std::async(std::launch::async, [&] { download_job(silent); });
  ASSERT_TRUE(testing::eventually([&] { return last_file->reached() == 1; }, 60s));
  EXPECT_TRUE(job_reports().empty()) << "the report threads were all taken";

  // The job's reports go out now, while the last file is still under way, and hang. They start
  // a little apart, as they would while files end one after another, so that the job's end wait
  // sees one time out every little while: a time-out is no answer and must not keep it waiting.
  // The spacing decides nothing when the job is right.
  for (std::size_t i = 0; i < kReportThreads; ++i) {
    busy[i]->open();
    ASSERT_TRUE(testing::eventually([&] { return job_reports().size() > i; }, 60s));
    std::this_thread::sleep_for(silent.client.request_limit / kReportThreads);
  }
  const auto last_let_go = Clock::now();
  last_file->open();
  ASSERT_EQ(job.wait_for(120s), std::future_status::ready);
  const auto took = Clock::now() - last_let_go;
  const std::size_t heard_by_the_end = job_reports().size();

  EXPECT_GE(took, silent.client.request_limit) << "the final reports were given their time";
  for (const auto& [id, size] : files) {
    EXPECT_EQ(testing::read_text(temp / "save" / (id + ".bin")).size(), size) << id;
  }
  EXPECT_EQ(notices().size(), kFiles);

  // Waiting out each file's report would have let every final report reach the service before
  // the job ended. Once the job stopped waiting, nothing queued is sent any more: only the
  // reports under way then (one per report thread at most) may still arrive, so the threads are
  // soon free for the next job.
  wait_for_reports();
  // Each file reports once while it runs, then its final size.
  std::size_t heard_to_the_end = 0;
  for (const auto& [id, size] : files) heard_to_the_end += reported(id).size() >= 2 ? 1 : 0;
  EXPECT_LT(heard_to_the_end, kFiles);
  EXPECT_LE(job_reports().size(), heard_by_the_end + kReportThreads);
}

// A service that answers every report, only slowly: the job waits for it as long as it answers,
// however long all the reports take together.
TEST_F(JobReportsTest, ASlowServiceHearsEveryFinalReportBeforeTheJobEnds) {
  constexpr std::size_t kFiles = 40;
  const auto files = serve_small_files(host, service, kFiles);
  // The service answers the reports one at a time, in the order they came, one every kPace as
  // the test lets them go: all of them (two per file) take several of the job's waits, while
  // the next answer is never further off than a small part of one.
  constexpr auto kPace = 150ms;
  JobInputs slow = inputs("small");
  slow.client.request_limit = 40 * kPace;
  struct Turns {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t released = 0;
  };
  auto turns = std::make_shared<Turns>();
  answer_reports([turns](const std::string&, std::uint64_t) {
    std::unique_lock guard(turns->lock);
    const std::size_t turn = turns->arrived++;
    turns->changed.wait_for(guard, 300s, [&] { return turns->released > turn; });
    return testing::json_response(200, R"({"data":null})");
  });
  const auto release_all = [turns] {
    std::lock_guard guard(turns->lock);
    turns->released = SIZE_MAX;
    turns->changed.notify_all();
  };
  struct ReleaseAll {
    std::function<void()> release;
    ~ReleaseAll() { release(); }
  } on_exit{release_all};

  const auto started = Clock::now();
  auto job = std::async(std::launch::async, [&] { download_job(slow); });
  while (job.wait_for(kPace) != std::future_status::ready) {
    std::lock_guard guard(turns->lock);
    if (turns->released < turns->arrived) ++turns->released;
    turns->changed.notify_all();
  }
  const auto took = Clock::now() - started;
  const auto heard = service.requests(Endpoint::FileProgress);
  release_all();
  EXPECT_GT(took, slow.client.request_limit) << "the reports took longer than one wait";
  for (const auto& [id, size] : files) {
    SCOPED_TRACE(id);
    const auto values = reported_in(heard, id);
    EXPECT_TRUE(!values.empty() && values.back() == size)
        << "the final report reached the service before the job ended";
  }
}

// The process ends when the last window closes, maybe right after a job's last notice: the final
// reports queued by then still go out, for one service time limit at most.
TEST_F(JobReportsTest, FinalReportsQueuedAtTheEndOfTheProcessStillGoOut) {
  constexpr std::size_t kFiles = 12;  // more than the report threads: some are only queued
  const auto files = serve_small_files(host, service, kFiles);
  service.hold(Endpoint::FileProgress);
  auto job = std::async(std::launch::async, [&] { download_job(inputs("small")); });
  ASSERT_TRUE(testing::eventually([&] { return notices().size() == kFiles; }, 60s))
      << "the job's last notice";
  ASSERT_TRUE(service.wait_for(Endpoint::FileProgress, 8, 60s));
  EXPECT_LT(service.requests(Endpoint::FileProgress).size(), 2 * kFiles) << "some still queued";

  EXPECT_FALSE(wait_for_queued_final_reports(200ms)) << "a silent service: the process goes";
  auto exiting = std::async(std::launch::async, [] { return wait_for_queued_final_reports(30s); });
  service.release(Endpoint::FileProgress);
  ASSERT_EQ(exiting.wait_for(40s), std::future_status::ready);
  EXPECT_TRUE(exiting.get());
  for (const auto& [id, size] : files) {
    const auto values = reported(id);
    EXPECT_TRUE(!values.empty() && values.back() == size) << id << ": its final size was heard";
  }
  ASSERT_EQ(job.wait_for(40s), std::future_status::ready);
}

TEST_F(JobTest, CancelByALocalIdEndsTheWholeJob) {
  grant({{{"id", "a"}, {"name", "a.bin"}, {"bytes", 3000}}, {{"id", "b"}, {"name", "b.bin"}}});
  host.add_rule(testing::on_path("/a"), testing::drip(100, 100ms));
  auto job = std::async(std::launch::async, [&] { download_job(inputs()); });
  ASSERT_TRUE(host.wait_for_requests(1, 60s));
  std::string id_a;
  for (const auto& update : updates()) {
    if (update["status"] == "queued" && update["fileId"] == "a") id_a = update["id"];
  }
  ASSERT_FALSE(id_a.empty());
  EXPECT_TRUE(cancel_download(*state.downloads, id_a));
  EXPECT_FALSE(cancel_download(*state.downloads, "no-such-id"));
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready);

  const auto all = updates();
  EXPECT_EQ(all.back(), (json{{"id", id_a}, {"note", "已取消"}, {"status", "cancelled"}}));
  EXPECT_EQ(notices().back(), (json{{"level", "info"}, {"text", "a.bin 已取消"}}));
  EXPECT_TRUE(host.served("/b").empty()) << "the later file is not fetched";
  EXPECT_FALSE(cancel_download(*state.downloads, id_a)) << "an ended job's ids are forgotten";
  EXPECT_EQ(state.downloads->jobs.size(), 0u);
}

TEST_F(JobTest, CommandsAnswerAtOnceAndRouteTheirArguments) {
  grant({{{"id", "a"}, {"name", "a.bin"}, {"localRelPath", "docs/a.bin"}},
         {{"id", "b"}, {"name", "b.bin"}, {"localRelPath", "other/b.bin"}}});
  service.hold(Endpoint::TaskGrant);
  base::WorkerPool pool(2);
  commands::CommandContext context = testing::command_context(state, &shell, &pool);
  std::promise<commands::CommandResult> answered;
  commands::CommandCall call{"download_dir",
                             {{"taskId", "task-9"}, {"dir", "docs"}},
                             "main",
                             commands::Responder("download_dir", [&](commands::CommandResult r) {
                               answered.set_value(std::move(r));
                             })};
  ASSERT_TRUE(commands::invoke_handler(context, call));
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "no wait for the grant";
  EXPECT_EQ(testing::shown(answer.get()), testing::value(nullptr));
  ASSERT_TRUE(service.wait_for(Endpoint::TaskGrant, 1, 60s));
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
  ASSERT_TRUE(testing::eventually(ended, 60s));
  std::size_t queued = 0;
  for (const auto& update : updates()) queued += update["status"] == "queued";
  EXPECT_EQ(queued, 1u);
  EXPECT_NE(log_text().find("[INFO] 下载目录 task=task-9 dir=docs"), std::string::npos);
  EXPECT_NE(log_text().find("[INFO] 收到取消请求 id=task-9"), std::string::npos);
}

}  // namespace
}  // namespace tolvdl::download
