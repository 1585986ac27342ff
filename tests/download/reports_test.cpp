// What the service hears of each file's progress while two jobs download at once, against a
// service that answers reports late or not at all. Judged from the service's own request log.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <mutex>

#include "download/download_job.hpp"
#include "download/progress.hpp"
#include "lib/logger.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/file_host.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::download {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::Endpoint;

// Each file's content size; its id is also its path on the file host.
const std::map<std::string, std::size_t> kSizes = {
    {"a", 60'000}, {"b", 48'000}, {"c", 54'000}, {"d", 42'000}};

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOLV_SEGMENTS", "1", 1);
    ASSERT_TRUE(lib::init_logger({.to_stdout = false, .files = {temp / "log"}}));
    state = testing::service_state(service, temp.path(), "tok-1");
    state->settings.save_dir = (temp / "save").string();
    auto client = build_download_client();
    ASSERT_TRUE(client);
    state->download_client = std::move(*client);
    state->download_client.limits.stall = 5s;
    std::uint64_t seed = 1;
    for (const auto& [id, size] : kSizes) host.serve("/" + id, testing::make_content(size, seed++));
    // Task "t1" grants files a and b, task "t2" files c and d.
    service.reply_with(Endpoint::TaskGrant, [](const testing::ServiceRequest& request) {
      const bool first = request.ids[0] == "t1";
      json files = json::array();
      for (const char* id : first ? std::array{"a", "b"} : std::array{"c", "d"}) {
        files.push_back({{"id", id}, {"name", std::string(id) + ".bin"}, {"bytes", kSizes.at(id)}});
      }
      return testing::json_response(
          200, json{{"data", {{"grantId", first ? "g-1" : "g-2"}, {"files", files}}}}.dump());
    });
    service.reply_with(Endpoint::FileAddress, [this](const testing::ServiceRequest& request) {
      return testing::json_response(
          200, json{{"data", {{"location", host.url("/" + request.ids[1])}}}}.dump());
    });
  }
  void TearDown() override {
    host.stop();
    wait_for_reports();
    lib::shutdown_logger();
  }

  JobInputs inputs(std::string task_id) {
    return JobInputs{&shell, state, api::api_client(*state), std::move(task_id), temp / "save", {},
                     {},     cancel};
  }

  // The bytesServed of one file's reports, in the order they reached the service.
  std::vector<std::uint64_t> reported(const std::string& file_id) const {
    std::vector<std::uint64_t> out;
    for (const auto& request : service.requests(Endpoint::FileProgress)) {
      if (request.ids.at(1) == file_id)
        out.push_back(request.body.at("bytesServed").get<std::uint64_t>());
    }
    return out;
  }

  // Scripts the report answers and notes when each report of a file arrived.
  void answer_reports(
      std::function<testing::ScriptedResponse(const std::string& file_id, std::uint64_t bytes)>
          answer) {
    service.reply_with(Endpoint::FileProgress,
                       [this, answer](const testing::ServiceRequest& request) {
                         const std::string file = request.ids.at(1);
                         {
                           std::lock_guard guard(arrivals_lock);
                           arrivals[file].push_back(Clock::now());
                         }
                         return answer(file, request.body.at("bytesServed").get<std::uint64_t>());
                       });
  }
  std::vector<Clock::time_point> arrivals_of(const std::string& file_id) {
    std::lock_guard guard(arrivals_lock);
    return arrivals[file_id];
  }

  // Whether the page was told of at least `received` bytes of the file.
  bool page_saw(const std::string& file_id, std::uint64_t received) const {
    std::string local_id;
    for (const auto& event : shell.events()) {
      const json& update = event.payload;
      if (event.name != "task:update") continue;
      if (update.value("fileId", "") == file_id) local_id = update["id"];
      if (!local_id.empty() && update["id"] == local_id && update.contains("received") &&
          update["received"].get<std::uint64_t>() >= received) {
        return true;
      }
    }
    return false;
  }

  testing::TempDir temp;
  testing::FakeService service;
  testing::FileHost host;
  testing::FakeShell shell;
  std::shared_ptr<lib::AppState> state;
  lib::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex arrivals_lock;
  std::map<std::string, std::vector<Clock::time_point>> arrivals;
};

TEST_F(ReportsTest, ALateServiceHearsEachFileEndOnItsFinalSize) {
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

  for (const auto& [id, size] : kSizes) {
    SCOPED_TRACE(id);
    EXPECT_EQ(testing::read_text(temp / "save" / (id + ".bin")).size(), size);
    const auto values = reported(id);
    ASSERT_GE(values.size(), 2u) << "progress while it ran, then the final size";
    EXPECT_EQ(values.back(), size) << "the last value the service heard is the final size";
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
        << "no older count arrived after a newer one, nor after the final report";
  }
}

TEST_F(ReportsTest, ASilentServiceNeitherPilesUpReportsNorDelaysAnotherFile) {
  // Reports of file a go unanswered until the job's 4 s limit; the final sizes and every report
  // of file c are answered at once.
  answer_reports([](const std::string& file_id, std::uint64_t bytes) {
    auto response = testing::json_response(200, R"({"data":null})");
    if (file_id == "a" && bytes != kSizes.at("a")) response.never_answer = true;
    return response;
  });
  host.add_rule(testing::on_path("/a"), testing::drip(3'000, 150ms));
  host.add_rule(testing::on_path("/c"), testing::drip(3'000, 60ms));

  JobInputs silent = inputs("t1");
  silent.client.request_limit = 4s;
  auto first = std::async(std::launch::async, [&] { download_job(silent); });
  // By now file a has asked for a second report while its first is still unanswered.
  const auto deadline = Clock::now() + 20s;
  while (!page_saw("a", 42'000) && Clock::now() < deadline) {
    shell.wait_for_events(shell.events().size() + 1, 200ms);
  }
  ASSERT_TRUE(page_saw("a", 42'000));
  ASSERT_FALSE(reported("a").empty());

  const auto second_started = Clock::now();
  auto second = std::async(std::launch::async, [&] { download_job(inputs("t2")); });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  wait_for_reports();

  const auto c_arrivals = arrivals_of("c");
  const auto c_values = reported("c");
  ASSERT_FALSE(c_arrivals.empty());
  EXPECT_LT(c_values.front(), kSizes.at("c")) << "a report made while file c ran came first";
  EXPECT_LT(c_arrivals.front() - second_started, 1500ms)
      << "file c's reports do not wait behind file a's unanswered ones";
  EXPECT_EQ(c_values.back(), kSizes.at("c"));
  EXPECT_TRUE(std::is_sorted(c_values.begin(), c_values.end()));

  const auto a_values = reported("a");
  EXPECT_LE(a_values.size(), 3u) << "one report under way at a time, then the final one";
  EXPECT_EQ(a_values.back(), kSizes.at("a"));
  EXPECT_TRUE(std::is_sorted(a_values.begin(), a_values.end()));
}

}  // namespace
}  // namespace tolvdl::download
