// The demo service driven by the client's own code: what the client sends, the demo must accept,
// and what the demo answers, the client must decode and act on.
#include "support/demo_service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <set>
#include <thread>

#include "android_update/android_update.hpp"
#include "api/account.hpp"
#include "api/api_client.hpp"
#include "api/http_client.hpp"
#include "api/remote.hpp"
#include "base/files.hpp"
#include "deeplink/link_parse.hpp"
#include "download/download_job.hpp"
#include "download/file_plan.hpp"
#include "download/progress.hpp"
#include "store/account_binding.hpp"
#include "support/app_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/file_host.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/package.hpp"

namespace tolvdl::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::Auth;
using api::Method;
using nlohmann::json;

// The id that the fixture's client presents. The launch-token test swaps in "device-demo-2" to
// show that an exchange opens the grant for the exchanging device alone.
constexpr std::string_view kDeviceId = "device-demo-1";

// A clock that moves only when the test says so.
class StepClock {
 public:
  // The returned function keeps a pointer to this object, so the clock must outlive the service
  // that holds the function. Copies of the function share one offset: an advance() is seen by the
  // running demo at its next reading.
  DemoClock clock() {
    return [this] { return start_ + std::chrono::milliseconds(offset_ms_.load()); };
  }
  void advance(std::chrono::milliseconds step) { offset_ms_ += step.count(); }

 private:
  // Taken once at construction, so the demo sees one frozen instant between two advances, however
  // slowly the test machine runs.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the test thread writes it while the service, which answers while that thread is
  // blocked in a request, reads it from another.
  std::atomic<std::int64_t> offset_ms_{0};
};

// Joins code, HTTP status and message into the text that a failed assertion prints; no test
// compares it.
std::string error_text(const api::ApiError& error) {
  return error.code + " " + std::to_string(error.status) + " " + error.message;
}

// Holds one demo service and one client state pointed at it. A test calls start() first, since the
// members stay empty until then, and bind() next if it needs device calls. The request helpers
// build their client from the profile on each use, so they pick up what binding stored there.
class DemoServiceTest : public ::testing::Test {
 protected:
  // Each test shapes the demo before it starts it; unthrottled unless a test asks for a rate.
  void start(DemoConfig config = {}, std::uint64_t rate = 0) {
    // These three fields overwrite what the passed config holds. A test that wants throttling must
    // therefore give `rate`; a large_file_rate set in its config has no effect.
    config.ad_image = fs::path(TOLVDL_DEMO_AD_IMAGE);
    config.large_file_rate = rate;
    config.clock = clock.clock();
    auto started = DemoService::start(std::move(config));
    ASSERT_TRUE(started) << started.error();
    demo = std::move(*started);

    // The state can be made only after the service listens, because api_base contains the port and
    // the config does not choose one.
    state = testing::make_state(
        {.data_dir = temp / "data",
         .device_id = std::string(kDeviceId),
         .protection = {.key_file = temp / "config" / "token.key"},
         .settings = {.save_dir = (temp / "save").string(), .api_base = demo->api_base()}});
    fs::create_directories(state.profile->data_dir);
  }

  // Binds the state's device through the client's own binding.
  void bind() {
    // Goes through the client's own function so that the device token lands in the profile's
    // settings, where client() finds it for later calls.
    auto label = store::bind_device(shell, *state.profile, kDemoBindCode);
    ASSERT_TRUE(label) << error_text(label.error());
  }

  // Built anew on each call, so a token stored in the meantime is carried. The caller owns the
  // result and may change its device id or token, as several tests do, without touching the
  // profile.
  api::ApiClient client() const { return store::api_client(*state.profile); }

  // For routes whose path a test spells out itself, such as grants and file addresses. A refusal
  // comes back as an ApiError in the payload, so tests can look at its code and status.
  api::Payload call(Method method, std::string path, const json* body = nullptr) const {
    return api::api_request(client(), method, path, Auth::Bearer, body);
  }

  // The device's own way to a grant. It works with a bound device, or after a launch-token
  // exchange made under the same device id.
  api::Payload grant_of(std::string_view task_id) const {
    return call(Method::Post, "/v1/native/devices/me/tasks/" + std::string(task_id) + "/grants");
  }

  // Fetches the whole list and picks one task. Trouble is recorded as a test failure and answered
  // with null: GoogleTest's ASSERT macros need a function returning void, so the value-returning
  // helpers here pair EXPECT with an early return.
  json task_listed(std::string_view task_id) const {
    auto listed = api::request_remote_tasks(client());
    EXPECT_TRUE(listed) << error_text(listed.error());
    if (!listed) return nullptr;
    for (const json& task : (*listed)["tasks"]) {
      if (task["taskId"] == task_id) return task;
    }
    ADD_FAILURE() << "no task " << task_id << " in " << listed->dump();
    return nullptr;
  }

  // Asks the service each time instead of keeping a count. -1 marks a failed request and cannot be
  // mistaken for a balance these tests expect.
  std::int64_t balance() const {
    auto credits = api::request_credits(client());
    EXPECT_TRUE(credits) << error_text(credits.error());
    return credits ? (*credits)["balance"].get<std::int64_t>() : -1;
  }

  // Plain HTTP beside the API helpers, for file bytes and the /demo control routes. It adds no
  // header of its own except Range, and that only when one is given. A failed transfer is recorded
  // and yields a default-constructed answer.
  api::HttpAnswer http_get(const std::string& url, std::optional<std::string> range = {},
                           std::string method = "GET") const {
    auto http = api::new_http_client({10s, {}});
    EXPECT_TRUE(http);
    api::HttpRequest request{std::move(method), url, {}, std::nullopt};
    if (range) request.headers.push_back({"Range", *range});
    auto answer = api::perform_request(*http, request);
    EXPECT_TRUE(answer) << url << ": " << (answer ? "" : answer.error().description);
    return answer ? *answer : api::HttpAnswer{};
  }

  // Declared before `demo` and so destroyed after it: the service calls into this clock for as
  // long as it lives. The order of these members matters.
  StepClock clock;
  TempDir temp;
  FakeShell shell;
  std::unique_ptr<DemoService> demo;
  app::AppState state;
};

TEST_F(DemoServiceTest, BindsOnlyTheDemoCodeAndChecksTheTokenOnEveryDeviceCall) {
  start();
  struct Case {
    std::string_view code;
    bool accepted;
  };
  // The refused codes come first, so the token read after the loop is the one from the last row,
  // the accepted binding.
  for (const Case& c : {Case{"111111", false}, Case{"", false}, Case{kDemoBindCode, true}}) {
    auto label = store::bind_device(shell, *state.profile, c.code);
    EXPECT_EQ(label.has_value(), c.accepted) << "code \"" << c.code << "\"";
    if (label) {
      EXPECT_EQ(*label, "演示用户");
    } else {
      // The deep link turns a code containing "INVALID" into its own hint; the page shows the
      // message as it is.
      EXPECT_EQ(label.error().status, 400);
      EXPECT_NE(label.error().code.find("INVALID"), std::string::npos);
      EXPECT_NE(label.error().message.find("绑定码"), std::string::npos);
    }
  }
  const std::optional<std::string> token = state.profile->settings.snapshot().device_token;
  ASSERT_TRUE(token);

  // A second binding gets a token of its own; both stay valid.
  api::ApiClient second = client();
  // Sent as a bare request, not through store::bind_device, so the profile keeps the first token
  // and the two can be compared side by side.
  const json bind_body = {{"bindCode", kDemoBindCode}};
  auto rebound =
      api::api_request(second, Method::Post, api::kBindDevicePath, Auth::None, &bind_body);
  ASSERT_TRUE(rebound) << error_text(rebound.error());
  second.device_token = (*rebound)["deviceToken"].get<std::string>();
  EXPECT_NE(second.device_token, token);

  struct Bearer {
    std::optional<std::string> token;
    bool accepted;
  };
  // The last row is a real token with one character added, which a check by prefix would let
  // through. The row without a token stands for an unbound device.
  for (const Bearer& b :
       {Bearer{token, true}, Bearer{second.device_token, true}, Bearer{std::nullopt, false},
        Bearer{"demo-forged", false}, Bearer{*token + "x", false}}) {
    api::ApiClient c = client();
    c.device_token = b.token;
    // Two different routes are tried with each token, so the check is seen to belong to device
    // calls in general and not to one handler.
    for (auto* request : {&api::request_credits, &api::request_remote_tasks}) {
      auto answer = (*request)(c);
      ASSERT_EQ(answer.has_value(), b.accepted) << b.token.value_or("(none)");
      if (!answer) {
        // 401 is what makes the client drop a revoked login.
        EXPECT_EQ(answer.error().status, 401);
        EXPECT_FALSE(answer.error().message.empty());
      }
    }
  }
}

TEST_F(DemoServiceTest, ShareLinkAndPasswordAreCheckedAsTheClientSendsThem) {
  start();
  bind();
  struct Case {
    std::string url;
    std::string password;
    std::string refused_code;  // empty: accepted
  };
  // The rows fix which password wins. A typed one overrides the link's: with "?pwd=xxxx" and
  // "demo" typed the share opens, with "?pwd=demo" and "wrong" typed it does not. The link's own
  // counts when nothing is typed. The last two rows carry the right password, so only the share id
  // or the host can be the reason for the refusal.
  const Case cases[] = {
      {std::string(kDemoShareUrl), "", ""},
      {"https://pan.quorvel.demo/s/1DemoShare", std::string(kDemoSharePassword), ""},
      {"https://pan.quorvel.demo/s/1DemoShare/?pwd=xxxx", std::string(kDemoSharePassword), ""},
      {"https://pan.quorvel.demo/s/1DemoShare?pwd=demo", "wrong", "SHARE_PASSWORD_WRONG"},
      {"https://pan.quorvel.demo/s/1DemoShare", "", "SHARE_PASSWORD_REQUIRED"},
      {"https://pan.quorvel.demo/s/2Other?pwd=demo", "", "SHARE_NOT_FOUND"},
      {"https://pan.example.com/s/1DemoShare?pwd=demo", "", "SHARE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    auto parsed = api::request_parse_share(client(), c.url, c.password);
    if (c.refused_code.empty()) {
      ASSERT_TRUE(parsed) << c.url << ": " << error_text(parsed.error());
      // A set, so the order of the listing does not matter. Parsing yields the top level only;
      // what lies deeper takes a request to expand a folder.
      std::set<std::string> names;
      for (const json& entry : (*parsed)["files"]) names.insert(entry["name"].get<std::string>());
      EXPECT_EQ(names, (std::set<std::string>{"欢迎使用.txt", "小文件.bin", "演示资料", "大文件"}));
      EXPECT_TRUE((*parsed)["channels"]["free"].is_object());
    } else {
      ASSERT_FALSE(parsed) << c.url;
      EXPECT_EQ(parsed.error().code, c.refused_code) << c.url;
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
  // Expanding and creating check the share the same way.
  auto expanded = api::request_expand_share(client(), kDemoShareUrl, "wrong", "/演示资料");
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().code, "SHARE_PASSWORD_WRONG");
  // The password and the entry id are both valid here, which leaves the unknown share as the one
  // cause of the error.
  auto created = api::request_create_task(client(), "https://pan.quorvel.demo/s/2Other", "demo",
                                          {"100"}, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "SHARE_NOT_FOUND");
}

TEST_F(DemoServiceTest, ExpandingFolderByFolderReachesEveryFileOnceWithItsServedSize) {
  start();
  bind();
  std::map<std::string, std::uint64_t> sizes;  // fs_id → listed size
  std::size_t deepest = 0;
  // A stack of folders still to list, each with its depth; the root has depth 0. Each listing
  // pushes the folders it finds, and the walk ends when none is left.
  std::vector<std::pair<std::string, std::size_t>> folders = {{"/", 0}};
  while (!folders.empty()) {
    // Copied, not bound by reference, because pop_back() on the next line destroys the element.
    const auto [dir, depth] = folders.back();
    folders.pop_back();
    auto listed = api::request_expand_share(client(), kDemoShareUrl, "", dir);
    ASSERT_TRUE(listed) << dir << ": " << error_text(listed.error());
    EXPECT_EQ((*listed)["dir"], dir);
    // Counted per listing and compared with the service's own figures below, which therefore cover
    // a folder's direct children and not the tree beneath it.
    std::uint64_t files = 0, dirs = 0, total = 0;
    for (const json& entry : (*listed)["files"]) {
      const std::string path = entry["path"];
      // The page finds an entry's parents by cutting its path at "/".
      EXPECT_EQ(path, (dir == "/" ? "" : dir) + "/" + entry["name"].get<std::string>());
      if (entry["is_dir"] == true) {
        ++dirs;
        folders.emplace_back(path, depth + 1);
        deepest = std::max(deepest, depth + 1);
      } else {
        ++files;
        total += entry["size"].get<std::uint64_t>();
        // emplace reports false for an fs_id seen before, so a file listed in two folders fails
        // here.
        EXPECT_TRUE(sizes.emplace(entry["fs_id"], entry["size"]).second) << path;
      }
    }
    EXPECT_EQ((*listed)["file_count"], files) << dir;
    EXPECT_EQ((*listed)["dir_count"], dirs) << dir;
    EXPECT_EQ((*listed)["total_size"], total) << dir;
  }
  EXPECT_GE(deepest, 3u);  // 演示资料/文档/附录

  // The expected sizes come from the bytes actually served, not from the `bytes` field of the
  // tree, so a listing that disagrees with the content is caught.
  std::map<std::string, std::uint64_t> expected;
  for (const DemoEntry& entry : demo_tree()) {
    if (!entry.is_dir) expected[std::string(entry.id)] = demo->content(entry.id).size();
  }
  // Comparing whole maps works both ways: a file the walk missed and a file unknown to the tree
  // both fail.
  EXPECT_EQ(sizes, expected);
  // A small file, a single-stream one and one large enough to be split into segments.
  EXPECT_EQ(expected["201"], 3u << 20);
  // 50,331,648 bytes, well above the throttle threshold of 8 MiB, while the 3 MiB file stays below
  // it. Other tests rely on both sides of that line.
  EXPECT_EQ(expected["301"], 48u << 20);
  EXPECT_LT(expected["101"], 64u << 10);

  // A folder that does not exist must be an error, not an empty listing.
  auto missing = api::request_expand_share(client(), kDemoShareUrl, "", "/没有这个目录");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

TEST_F(DemoServiceTest, ATaskIsQueuedThenTransferringThenReadyAndCostsCredits) {
  DemoConfig config;
  // Set here although they equal the defaults, because the steps below are computed from them; a
  // change of the defaults leaves this test standing.
  config.queued_for = 2s;
  config.transferring_for = 4s;
  start(std::move(config));
  bind();
  ASSERT_EQ(balance(), 10);

  // The folder stands for its five files, plus one: two credits at five files a credit.
  auto created = api::request_create_task(client(), kDemoShareUrl, "", {"200", "100"}, false);
  ASSERT_TRUE(created) << error_text(created.error());
  EXPECT_EQ((*created)["duplicate"], false);
  // Five files from the folder and one beside it make six. At five files a credit, rounded up,
  // that costs 2, and the balance goes from 10 to 8.
  EXPECT_EQ((*created)["cost"], 2);
  const std::string task_id = (*created)["taskId"];
  // The credits are taken when the task is created, not when it becomes ready.
  EXPECT_EQ(balance(), 8);

  struct Step {
    std::chrono::milliseconds advance;
    std::string_view status;
    std::size_t files;
  };
  // The advances add up to 0, 1999, 2000, 5999 and 6000 ms since creation. Each change of state is
  // thus tested one millisecond before and exactly at its limit: 2000 ends the queue, and 2000 +
  // 4000 ends the transfer. The files stay hidden until then.
  const Step steps[] = {{0ms, "QUEUED", 0},
                        {1999ms, "QUEUED", 0},
                        {1ms, "TRANSFERRING", 0},
                        {3999ms, "TRANSFERRING", 0},
                        {1ms, "READY", 6}};
  for (const Step& step : steps) {
    clock.advance(step.advance);
    const json task = task_listed(task_id);
    ASSERT_EQ(task["status"], step.status) << task.dump();
    EXPECT_EQ(task["files"].size(), step.files);
    if (step.status != "READY") {
      // Not downloadable yet, and the same selection again is the same task, for free.
      auto early = grant_of(task_id);
      ASSERT_FALSE(early);
      EXPECT_EQ(early.error().code, "TASK_NOT_READY");
      auto again = api::request_create_task(client(), kDemoShareUrl, "", {"200", "100"}, false);
      ASSERT_TRUE(again) << error_text(again.error());
      // This runs in each of the four steps before the task is ready, and the balance stays at 8
      // throughout, so a repeated selection neither pays again nor makes a second task.
      EXPECT_EQ((*again)["duplicate"], true);
      EXPECT_EQ((*again)["taskId"], task_id);
      EXPECT_EQ(balance(), 8);
    }
  }
  const json ready = task_listed(task_id);
  // The count in the title is that of the selected entries, two, not that of the six files they
  // stand for.
  EXPECT_EQ(ready["title"], "演示资料 等 2 项");
  std::set<std::string> paths;
  for (const json& file : ready["files"]) paths.insert(file["localRelPath"].get<std::string>());
  // Folders are kept below the share's name, and the folder entry itself has become its files,
  // down to the deepest level.
  EXPECT_EQ(paths,
            (std::set<std::string>{
                "演示分享/欢迎使用.txt", "演示分享/演示资料/中等文件.bin",
                "演示分享/演示资料/文档/使用手册.txt", "演示分享/演示资料/文档/图表.dat",
                "演示分享/演示资料/文档/附录/数据表.csv", "演示分享/演示资料/文档/附录/样本.bin"}));

  // Once ready, the same selection is a new task; an unknown entry and no entry are refused.
  auto later = api::request_create_task(client(), kDemoShareUrl, "", {"200", "100"}, false);
  ASSERT_TRUE(later) << error_text(later.error());
  EXPECT_EQ((*later)["duplicate"], false);
  // The free repeat ends once the task is ready: from then on the same selection starts afresh.
  // The 8 credits left are enough for it.
  EXPECT_NE((*later)["taskId"], task_id);
  for (const std::vector<std::string>& fids :
       {std::vector<std::string>{"999"}, std::vector<std::string>{}}) {
    auto refused = api::request_create_task(client(), kDemoShareUrl, "", fids, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
  }
}

TEST_F(DemoServiceTest, HeldTasksStayOnTheirWayUntilReleased) {
  start();
  bind();
  // The control routes take a POST and answer in JSON, which the caller indexes directly.
  const auto control = [&](std::string_view what) {
    return json::parse(http_get(demo->origin() + "/demo/" + std::string(what), {}, "POST").body);
  };
  // Returns the new task's id, or an empty string after a recorded failure.
  const auto created = [&](std::vector<std::string> fids) {
    auto answer = api::request_create_task(client(), kDemoShareUrl, "", fids, false);
    EXPECT_TRUE(answer) << error_text(answer.error());
    return answer ? (*answer)["taskId"].get<std::string>() : std::string();
  };
  // Made before holding starts, to show that a hold leaves earlier tasks alone.
  const std::string before = created({"100"});
  EXPECT_EQ(control("hold-tasks")["holding"], true);
  const std::string held = created({"101"});
  const auto status = [&](const std::string& id) { return task_listed(id)["status"]; };

  // Far past the demo's own times: only the task made while holding is still on its way.
  clock.advance(1h);
  EXPECT_EQ(status(before), "READY");
  // The clock still carries a held task out of the queue; it is the last step, to "READY", that
  // the hold withholds.
  EXPECT_EQ(status(held), "TRANSFERRING");
  EXPECT_EQ(json::parse(http_get(demo->origin() + "/demo/requests").body)["heldTasks"],
            json::array({held}));
  // The answer counts the tasks let go, here the single one created during the hold.
  EXPECT_EQ(control("release-tasks")["released"], 1);
  // No further advance is needed: the task's time had long run out, so releasing it makes it ready
  // at once.
  EXPECT_EQ(status(held), "READY");
  // Released, new tasks keep the demo's times again.
  const std::string after = created({"201"});
  clock.advance(1h);
  EXPECT_EQ(status(after), "READY");
}

TEST_F(DemoServiceTest, ATaskTheBalanceCannotPayIsRefusedWithoutSpending) {
  DemoConfig config;
  // One credit against a cost of two, so the request fails on price alone.
  config.starting_balance = 1;
  start(std::move(config));
  bind();
  auto refused = api::request_create_task(client(), kDemoShareUrl, "", {"200", "100"}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NO_CREDITS");  // the page offers an advertisement on it
  // A refusal takes nothing, not even the part the balance could cover.
  EXPECT_EQ(balance(), 1);
  // A single file still costs a full credit, and a balance equal to the cost is enough, leaving
  // exactly 0.
  auto one_file = api::request_create_task(client(), kDemoShareUrl, "", {"100"}, false);
  ASSERT_TRUE(one_file) << error_text(one_file.error());
  EXPECT_EQ(balance(), 0);
}

TEST_F(DemoServiceTest, AGrantNamesEveryFileWithAnAddressServingItsBytesInRanges) {
  start();
  bind();
  auto granted = grant_of(kDemoReadyTaskId);
  ASSERT_TRUE(granted) << error_text(granted.error());
  const download::GrantInfo grant = download::read_grant(*granted);
  ASSERT_FALSE(grant.grant_id.empty());
  EXPECT_EQ(grant.folder, "演示分享");

  std::set<std::string> ids;
  for (const json& entry : grant.files) {
    const download::FileEntry file = download::read_file_entry(entry);
    const std::string content = demo->content(file.file_id);
    // Must stop the test rather than note a failure: an empty content would make the `size() - 1`
    // below wrap around.
    ASSERT_FALSE(content.empty()) << file.file_id;
    ids.insert(file.file_id);
    EXPECT_EQ(file.expected_bytes, content.size()) << file.file_id;
    ASSERT_TRUE(file.rel_path) << file.file_id;
    EXPECT_TRUE(file.rel_path->ends_with("/" + file.file_name)) << *file.rel_path;
    // The client's own path check must accept the relative path; otherwise the download could not
    // place the file.
    ASSERT_TRUE(download::target_folder(temp / "save", file.rel_path)) << *file.rel_path;

    // The grant lists the files without serving them. The address of each is asked for separately,
    // with the grant id and the file id.
    auto address =
        call(Method::Get, "/v1/native/grants/" + grant.grant_id + "/files/" + file.file_id);
    ASSERT_TRUE(address) << error_text(address.error());
    EXPECT_EQ((*address)["userAgent"], kDemoFileUserAgent);
    const std::string location = (*address)["location"];
    ASSERT_TRUE(location.starts_with(demo->origin() + "/")) << location;

    // A range of up to 100 bytes starting a third of the way in, so that an answer ignoring the
    // offset is noticed. For the 3 MiB file it is 1048576 to 1048675. A file of 90 bytes would
    // give 30 to 89, cut at its last byte.
    const std::uint64_t first = content.size() / 3;
    const std::uint64_t last = std::min<std::uint64_t>(first + 99, content.size() - 1);
    const api::HttpAnswer part =
        http_get(location, "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    // 206 and not 200: the range was honoured, not answered with the whole file.
    EXPECT_EQ(part.status, 206) << location;
    EXPECT_EQ(part.body, content.substr(first, last - first + 1)) << location;
  }
  std::set<std::string> expected;
  for (const DemoEntry& entry : demo_tree()) {
    if (!entry.is_dir) expected.insert(std::string(entry.id));
  }
  // The ready task covers the whole share, so its grant must name each file of the tree.
  EXPECT_EQ(ids, expected);

  auto unknown = call(Method::Get, "/v1/native/grants/" + grant.grant_id + "/files/999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  auto no_task = grant_of("task-none");
  ASSERT_FALSE(no_task);
  EXPECT_EQ(no_task.error().status, 404);
}

// Runs the real download job against the demo, then compares three records: the events shown to
// the user, the files on disk and the requests the service saw. Two environment variables are
// cleared first so that values from the surrounding shell cannot reach the job.
TEST_F(DemoServiceTest, TheDownloadEngineFetchesTheReadyTaskByteForByte) {
  ::unsetenv("TOLV_SEGMENTS");
  ::unsetenv("TOLV_SEGMENT_MIN_MB");
  start();
  bind();
  auto download_client = download::build_download_client();
  ASSERT_TRUE(download_client) << download_client.error();
  state.downloads->client = std::move(*download_client);

  const download::JobInputs inputs{
      &shell,        state.downloads, client(),     std::string(kDemoReadyTaskId),
      temp / "save", std::nullopt,    std::nullopt, std::make_shared<std::atomic<bool>>(false)};
  // The job and then the outstanding reports must be finished before anything is read below;
  // otherwise the service's record could still lack a file's last report.
  download::download_job(inputs);
  download::wait_for_reports();

  std::size_t done = 0;
  for (const EmittedEvent& event : shell.events()) {
    // Only "done" events carrying a path are counted, and that number is later compared with the
    // number of files.
    if (event.name == "task:update" && event.payload["status"] == "done" &&
        event.payload.contains("path")) {
      ++done;
    }
    if (event.name == "notice") {
      EXPECT_NE(event.payload["level"], "error") << event.payload.dump();
    }
  }
  std::size_t files = 0;
  for (const DemoEntry& entry : demo_tree()) {
    if (entry.is_dir) continue;
    ++files;
    const fs::path target = temp / "save" / fs::path(demo_rel_path(entry.path).c_str());
    auto bytes = base::read_file(target);
    ASSERT_TRUE(bytes) << target << ": " << base::system_error_text(bytes.error());
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the path and not two copies of
    // up to 48 MiB.
    EXPECT_TRUE(*bytes == demo->content(entry.id)) << target;
  }
  EXPECT_EQ(done, files);

  const json seen = demo->requests();
  std::vector<std::string> large_ranges;
  for (const json& request : seen["files"]) {
    EXPECT_EQ(request["userAgent"], kDemoFileUserAgent) << request.dump();
    // A request without a Range header has no string here and is left out. The record is in
    // arrival order, so front() below is the first ranged request.
    if (request["path"] == "/files/301" && request["range"].is_string()) {
      large_ranges.push_back(request["range"]);
    }
  }
  // The 48 MiB file went as a probe and several ranges, not as one stream.
  ASSERT_FALSE(large_ranges.empty());
  EXPECT_EQ(large_ranges.front(), "bytes=0-0");
  // The one-byte probe plus at least two ranges.
  EXPECT_GE(large_ranges.size(), 3u);

  // Every file's last report names its whole size.
  std::map<std::string, std::uint64_t> reported;
  for (const json& report : seen["reports"]) {
    // A file may be reported more than once, so the largest figure is kept and the order of the
    // reports does not matter. A file never reported stays at 0 and fails the comparison below.
    auto& most = reported[report["fileId"].get<std::string>()];
    most = std::max(most, report["bytesServed"].get<std::uint64_t>());
  }
  for (const DemoEntry& entry : demo_tree()) {
    if (entry.is_dir) continue;
    EXPECT_EQ(reported[std::string(entry.id)], demo->content(entry.id).size()) << entry.path;
  }
}

// This test never calls bind(), so its client has no device token; what opens the grant is the
// launch token together with the device id.
TEST_F(DemoServiceTest, ThePrintedLinksParseAndTheLaunchTokenGrantsThatDeviceOnly) {
  start();
  const auto grant_link = deeplink::parse_deeplink(demo_grant_link());
  ASSERT_TRUE(grant_link) << grant_link.error();
  EXPECT_EQ(*grant_link, (deeplink::DeepLinkRequest{deeplink::GrantRequest{
                             std::string(kDemoLaunchToken), std::string(kDemoReadyTaskId)}}));
  const auto bind_link = deeplink::parse_deeplink(demo_bind_link());
  ASSERT_TRUE(bind_link) << bind_link.error();
  EXPECT_EQ(std::get<deeplink::BindRequest>(*bind_link).code, kDemoBindCode);

  auto refused = api::grant_from_launch_token(client(), "not-the-token");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code.find("INVALID"), std::string::npos);

  // Unbound, as a deep link may find the client: the exchange, then the task's own grant that
  // the download job asks for with the device id alone.
  ASSERT_FALSE(grant_of(kDemoReadyTaskId));
  auto exchanged = api::grant_from_launch_token(client(), kDemoLaunchToken);
  ASSERT_TRUE(exchanged) << error_text(exchanged.error());
  EXPECT_EQ((*exchanged)["taskId"], kDemoReadyTaskId);
  // The exchange itself answers with a usable grant, not merely with permission to ask for one.
  EXPECT_FALSE(download::read_grant(*exchanged).grant_id.empty());
  // The same call that was refused before the exchange, from the same device and still without a
  // token.
  auto granted = grant_of(kDemoReadyTaskId);
  ASSERT_TRUE(granted) << error_text(granted.error());
  EXPECT_FALSE(download::read_grant(*granted).files.empty());

  // A copy that differs in its device id only, so the 401 below shows that the exchange opened the
  // task for one device.
  api::ApiClient other = client();
  other.device_id = "device-demo-2";
  auto stranger = api::api_request(other, Method::Post,
                                   "/v1/native/devices/me/tasks/demo-ready/grants", Auth::Bearer);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().status, 401);
  // The exchange does not bind: device calls stay closed.
  ASSERT_FALSE(api::request_credits(client()));
}

TEST_F(DemoServiceTest, AnAdvertisementPaysOnlyAfterItsRequiredTime) {
  DemoConfig config;
  config.ad_required = 5s;
  // One viewing a day, so that a second start at the end of the test meets the limit.
  config.ads_per_day = 1;
  start(std::move(config));
  bind();
  auto credits = api::request_credits(client());
  ASSERT_TRUE(credits);
  EXPECT_EQ((*credits)["ad"]["enabled"], true);
  EXPECT_EQ((*credits)["ad"]["remainingToday"], 1);

  auto started = api::request_ad_start(client());
  ASSERT_TRUE(started) << error_text(started.error());
  EXPECT_EQ((*started)["requiredMs"], 5000);
  // Pings and the finish must name both the session and its nonce.
  const std::string session = (*started)["session"];
  const std::string nonce = (*started)["nonce"];

  // The page may load images from data: and https: only; the inline image is the served PNG.
  const std::string image = (*started)["ad"]["image"];
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(kPrefix));
  const std::string encoded = image.substr(kPrefix.size());
  // Base64 text is longer than the bytes it encodes, so a buffer of the text's length is large
  // enough; it is cut to the real size after decoding.
  std::string decoded(encoded.size(), '\0');
  std::size_t decoded_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              encoded.data(), encoded.size(), nullptr, &decoded_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(decoded_size);
  auto png = base::read_file(TOLVDL_DEMO_AD_IMAGE);
  ASSERT_TRUE(png);
  EXPECT_EQ(decoded, *png);
  // The comparison above would also hold for a file of another kind; the leading signature shows
  // that the bytes match the PNG type announced in the prefix.
  EXPECT_TRUE(decoded.starts_with("\x89PNG"));
  EXPECT_EQ(http_get(demo->origin() + "/demo/ad.png").body, *png);

  // A wrong nonce is refused without ending the session: the pings below go on with it.
  auto wrong_nonce = api::request_ad_ping(client(), session, "nope");
  ASSERT_FALSE(wrong_nonce);
  EXPECT_EQ(wrong_nonce.error().code, "AD_SESSION_INVALID");

  struct Step {
    std::chrono::milliseconds advance;
    std::int64_t visible;
    bool reached;
  };
  // `advance` is a step while `visible` is the sum: 2000, then 2000 + 2999 = 4999, one millisecond
  // short of the 5000 required. Both gaps exceed the default heartbeat of 1000 ms and still count
  // in full.
  for (const Step& step : {Step{2000ms, 2000, false}, Step{2999ms, 4999, false}}) {
    clock.advance(step.advance);
    auto ping = api::request_ad_ping(client(), session, nonce);
    ASSERT_TRUE(ping) << error_text(ping.error());
    EXPECT_EQ((*ping)["visibleMs"], step.visible);
    EXPECT_EQ((*ping)["reached"], step.reached);
    // Finishing too early pays nothing but leaves the session open, so the later finish can still
    // succeed.
    auto early = api::request_ad_finish(client(), session, nonce);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, "AD_NOT_REACHED");
    EXPECT_EQ(balance(), 10);
  }
  // Brings the sum to exactly 5000 ms, which already counts as reached.
  clock.advance(1ms);
  auto ping = api::request_ad_ping(client(), session, nonce);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["reached"], true);
  auto finished = api::request_ad_finish(client(), session, nonce);
  ASSERT_TRUE(finished) << error_text(finished.error());
  // The reward of 1 is added to the starting balance of 10.
  EXPECT_EQ((*finished)["reward"], 1);
  EXPECT_EQ((*finished)["balance"], 11);
  EXPECT_EQ(balance(), 11);

  // A viewing pays once, and the day's advertisements run out.
  EXPECT_FALSE(api::request_ad_finish(client(), session, nonce));
  EXPECT_EQ(balance(), 11);
  auto exhausted = api::request_ad_start(client());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().code, "AD_DAILY_LIMIT");
}

TEST_F(DemoServiceTest, TheUpdateManifestVerifiesWithTheDemoKeyAndNamesThePackageServed) {
  const std::string package = make_content(300'000, 77);
  write_text(temp / "package.bin", package);
  DemoConfig config;
  // The package file must be written before start(), which reads the configured files. There is no
  // bind() in this test: the manifest is fetched by an unbound client.
  config.update_package = temp / "package.bin";
  start(std::move(config));

  const update::ManifestOutcome outcome =
      update::fetch_and_verify_manifest(client(), demo_update_public_key());
  // The outcome is one of three: a verified manifest, an error text, or no newer version. The
  // failure message tells the last two apart.
  const auto* manifest = std::get_if<update::UpdateManifest>(&outcome);
  ASSERT_NE(manifest, nullptr) << (std::holds_alternative<std::string>(outcome)
                                       ? std::get<std::string>(outcome)
                                       : std::string("no newer version"));
  EXPECT_EQ(manifest->version, "2.0.21");
  EXPECT_EQ(manifest->bytes, package.size());

  // The client's own transfer and digest check: the served package is the signed one.
  const fs::path fetched = temp / "fetched.bin";
  // The expected size comes from the verified manifest and is passed as the cap too, so a transfer
  // of another length cannot pass for the package.
  auto downloaded =
      update::download_package(shell, client(), manifest->url, manifest->bytes, fetched,
                               update::SizeCap{manifest->bytes, "大小不符（{} / {} 字节）"});
  ASSERT_TRUE(downloaded) << downloaded.error();
  auto digest = update::sha256_file(fetched);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_TRUE(update::digest_matches(*digest, manifest->sha256));
  EXPECT_EQ(read_text(fetched), package);

  // Another key refuses the same manifest: the signature is real.
  unsigned char other_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_public, other_secret);
  // The length macro counts the closing NUL: 32 key bytes become 44 characters of Base64, 45 with
  // the terminator.
  char other_key[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES,
                                           sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(other_key, sizeof other_key, other_public, sizeof other_public,
                    sodium_base64_VARIANT_ORIGINAL);
  // The refusal must arrive as an error text. "No newer version" would hide that the signature did
  // not match.
  EXPECT_TRUE(
      std::holds_alternative<std::string>(update::fetch_and_verify_manifest(client(), other_key)));

  // There is no APK: the Android road hears of no update.
  EXPECT_TRUE(std::holds_alternative<android_update::NoNewerVersion>(
      android_update::fetch_android_manifest(client())));
}

TEST_F(DemoServiceTest, WithoutAPackageNoClientHearsOfAnUpdate) {
  start();
  // A service without a package gives a regular "nothing newer" answer, not an error, also to a
  // client that is not bound.
  EXPECT_TRUE(std::holds_alternative<update::NoNewerVersion>(
      update::fetch_and_verify_manifest(client(), demo_update_public_key())));
  EXPECT_TRUE(std::holds_alternative<android_update::NoNewerVersion>(
      android_update::fetch_android_manifest(client())));
}

TEST_F(DemoServiceTest, LargeShareFilesAreThrottledAndTheRecordKeepsNoSecret) {
  // A package as large as the share's large file comes at full speed all the same.
  write_text(temp / "package.bin", make_content(kDemoThrottleFrom + 1, 78));
  DemoConfig config;
  config.update_package = temp / "package.bin";
  // The rate goes in as the second argument because start() overwrites the one in the config. The
  // package is one byte over the throttle threshold, so its size alone would qualify it.
  start(std::move(config), 1u << 20);
  bind();
  ASSERT_TRUE(api::grant_from_launch_token(client(), kDemoLaunchToken));
  // Kept to search the record for it below.
  const std::string token = *state.profile->settings.snapshot().device_token;

  // 256 KiB at 1 MiB/s in chunks 50 ms apart: at least four pauses.
  const auto before = std::chrono::steady_clock::now();
  const api::HttpAnswer large = http_get(demo->origin() + "/files/301", "bytes=0-262143");
  // Measured in real time, since the stepped clock stands still here. At 1 MiB/s a piece of 50 ms
  // is about 52 KB, so 262,144 bytes need at least five pieces with four pauses between them, 200
  // ms; the limit of 190 leaves a little slack.
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(large.body.size(), 262144u);
  EXPECT_GE(took, 190ms);
  http_get(demo->origin() + "/files/201", "bytes=0-262143");
  EXPECT_EQ(http_get(demo->origin() + "/updates/tolvdl-2.0.21", "bytes=0-262143").body.size(),
            262144u);

  const api::HttpAnswer record = http_get(demo->origin() + "/demo/requests");
  ASSERT_EQ(record.status, 200);
  // The secrets are looked for in the raw text before it is parsed, so a leak in an unexpected
  // field is found as well.
  EXPECT_EQ(record.body.find(token), std::string::npos);
  EXPECT_EQ(record.body.find(kDemoLaunchToken), std::string::npos);
  EXPECT_EQ(record.body.find(kDemoBindCode), std::string::npos);
  const json seen = json::parse(record.body);
  // The three downloads above, in order. Reading /demo/requests does not add to this list.
  ASSERT_EQ(seen["files"].size(), 3u);
  EXPECT_EQ(seen["files"][0]["path"], "/files/301");
  EXPECT_EQ(seen["files"][0]["throttled"], true);
  EXPECT_EQ(seen["files"][0]["range"], "bytes=0-262143");
  EXPECT_EQ(seen["files"][1]["throttled"], false);
  EXPECT_EQ(seen["files"][2]["path"], "/updates/tolvdl-2.0.21");
  EXPECT_EQ(seen["files"][2]["throttled"], false);
  std::vector<std::string> targets;
  for (const json& call : seen["api"]) targets.push_back(call["target"]);
  // An exact list: the binding and the launch-token exchange. Calls to the /demo routes are not
  // recorded as API requests.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/native/devices", "/api/v1/native/grants"}));
  // "demo-launch" keeps its first four letters and the rest is masked, which still lets a reader
  // tell that a token was sent.
  EXPECT_EQ(seen["api"][1]["body"]["launchToken"], "demo****");
}

// A transfer of the large file in a thread of its own, counting what has arrived.
class Transfer {
 public:
  // The thread starts in the constructor's body, when the other members already exist. It works on
  // `this`, so the object must stay where it is.
  Transfer(std::string url, std::string range) : url_(std::move(url)), range_(std::move(range)) {
    thread_ = std::thread([this] { run(); });
  }
  // Waits for the transfer to end. A hold on its stream must therefore be released before the
  // object goes out of scope.
  ~Transfer() { thread_.join(); }
  // Atomic, so a waiting test can poll it without the lock and without copying megabytes of body.
  std::size_t received() const { return received_; }
  bool finished() const { return finished_; }
  std::string body() const {
    std::lock_guard guard(lock_);
    return body_;
  }

 private:
  // Static because libcurl takes a plain function pointer; the object comes back through the last
  // argument. The unnamed size parameter is always 1 in libcurl. Returning fewer bytes than were
  // given would abort the transfer, so the full count is returned.
  static std::size_t on_body(char* data, std::size_t, std::size_t bytes, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::lock_guard guard(transfer->lock_);
    transfer->body_.append(data, bytes);
    transfer->received_ = transfer->body_.size();
    return bytes;
  }
  void run() {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // libcurl adds "bytes=" itself, so the range is given bare, as in "0-8388607", unlike in
    // http_get.
    curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
    // Keeps libcurl from using signals for timeouts, which do not mix with a thread other than the
    // main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Set whether the transfer succeeded or failed; whether it was complete shows only in body().
    finished_ = true;
  }

  std::string url_, range_;
  mutable std::mutex lock_;
  std::string body_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

TEST_F(DemoServiceTest, AHeldStreamStopsAtItsByteUntilReleasedAndOnlyOnce) {
  // Fast pieces of 3.2 MiB: the hold falls inside one of them.
  start({}, 64u << 20);
  const std::string large = demo->origin() + "/files/301";
  const std::string content = demo->content("301");
  // Byte 5,243,003. Pieces of 3.2 MiB end at 3.2 and 6.4 MiB, so this lies inside the second one
  // and the service has to cut a piece to stop there.
  constexpr std::size_t kAt = (5u << 20) + 123;
  // The first 8 MiB. The last index counts too, so that is 8,388,608 bytes.
  constexpr std::string_view kRange = "0-8388607";
  const auto control = [&](std::string_view what, std::string_view query) {
    return http_get(demo->origin() + "/demo/" + std::string(what) + "?" + std::string(query), {},
                    "POST");
  };
  // Fetched anew at each call, because `reached` and `released` change while the stream runs.
  const auto holds = [&] {
    return json::parse(http_get(demo->origin() + "/demo/requests").body)["holds"];
  };

  // Refused: a byte outside the file, a path without content, a GET.
  EXPECT_EQ(control("hold", "path=/files/301&at=" + std::to_string(content.size())).status, 400);
  EXPECT_EQ(control("hold", "path=/files/999&at=10").status, 404);
  EXPECT_EQ(http_get(demo->origin() + "/demo/hold?path=/files/301&at=10").status, 405);
  // None of the refused requests may leave a hold behind that would catch the stream below.
  EXPECT_EQ(holds().size(), 0u);

  // Armed before the transfer begins, since a hold catches the next stream that starts at the
  // file's first byte.
  ASSERT_EQ(control("hold", "path=/files/301&at=" + std::to_string(kAt)).status, 200);
  {
    Transfer held(large, std::string(kRange));
    // Waits for both sides: the client has exactly the bytes before the hold, and the service says
    // a stream stopped there. Either may become visible first, so one alone would not settle it.
    ASSERT_TRUE(eventually(
        [&] {
          const json seen = holds();
          return held.received() == kAt && seen.size() == 1 && seen[0]["reached"] == 1;
        },
        60s, 20ms))
        << held.received() << " bytes, " << holds().dump();
    // The stream is stalled, not closed: a connection ended at the hold would have made the
    // transfer finish.
    EXPECT_FALSE(held.finished());
    EXPECT_EQ(holds()[0]["released"], false);

    const api::HttpAnswer released = control("release", "path=/files/301");
    EXPECT_EQ(json::parse(released.body)["released"], 1);
    ASSERT_TRUE(eventually([&] { return held.finished(); }, 60s));
    // The bytes after the stop join on without a gap or a repeat, across the piece that was cut.
    EXPECT_EQ(held.body(), content.substr(0, 8u << 20));
  }
  EXPECT_EQ(holds()[0]["released"], true);

  // The hold was for one stream: the next one runs through.
  EXPECT_EQ(http_get(large, "bytes=" + std::string(kRange)).body, content.substr(0, 8u << 20));
  // The second stream passed the same byte and the count stayed at 1, so the hold was used up by
  // the first.
  EXPECT_EQ(holds()[0]["reached"], 1);
}

}  // namespace
}  // namespace tolvdl::testing
