/*
 * Checks the fake service by calling it with the client's own api_request, so that the fake and
 * the client are held against each other. A table of calls covers the endpoints and their
 * defaults; the other tests cover unmatched paths, scripted answers and held requests. Each test
 * has its own FakeService, so records and scripts do not carry over.
 */
#include "support/fake_service.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/api_client.hpp"

namespace tolvdl::testing {
namespace {
using api::Auth;
using api::Method;
using nlohmann::json;
using namespace std::chrono_literals;

// A client call together with the endpoint and path ids the fake should recognise in it.
struct Call {
  Method method;
  std::string path;
  Endpoint endpoint;
  std::vector<std::string> ids;
};

// The order matters: the recorded requests are compared with this table index by index. CreateTask
// stands in it once, which the first test relies on. The id "t%201" shows that ids come back still
// encoded.
const Call kCalls[] = {
    {Method::Post, "/v1/native/devices", Endpoint::BindDevice, {}},
    {Method::Post, "/v1/native/grants", Endpoint::LaunchGrant, {}},
    {Method::Get, "/v1/native/devices/me/tasks", Endpoint::ListTasks, {}},
    {Method::Post, "/v1/native/devices/me/tasks", Endpoint::CreateTask, {}},
    {Method::Post, "/v1/native/devices/me/parse", Endpoint::ParseShare, {}},
    {Method::Post, "/v1/native/devices/me/expand", Endpoint::ExpandShare, {}},
    {Method::Get, "/v1/native/devices/me/credits", Endpoint::Credits, {}},
    {Method::Post, "/v1/native/devices/me/ads/start", Endpoint::AdStart, {}},
    {Method::Post, "/v1/native/devices/me/ads/ping", Endpoint::AdPing, {}},
    {Method::Post, "/v1/native/devices/me/ads/finish", Endpoint::AdFinish, {}},
    {Method::Post, "/v1/native/devices/me/tasks/t%201/grants", Endpoint::TaskGrant, {"t%201"}},
    {Method::Get, "/v1/native/grants/g-1/files/f-2", Endpoint::FileAddress, {"g-1", "f-2"}},
    {Method::Post,
     "/v1/native/grants/g-1/files/f-2/progress",
     Endpoint::FileProgress,
     {"g-1", "f-2"}},
};

api::ApiClient client_of(const FakeService& service) {
  return api::ApiClient{service.api_base(), "dev", "tok"};
}

TEST(FakeService, AnswersEveryEndpointWithItsDefaultAndRecordsIt) {
  FakeService service;
  // A call returns before the next one starts, so arrival order equals table order.
  for (const Call& call : kCalls) {
    auto payload = api::api_request(client_of(service), call.method, call.path, Auth::Bearer);
    // An assertion rather than an expectation, because the payload is dereferenced next.
    ASSERT_TRUE(payload) << call.path << ": " << payload.error().message;
    EXPECT_EQ(*payload, FakeService::default_data(call.endpoint)) << call.path;
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), std::size(kCalls));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].endpoint, kCalls[i].endpoint) << kCalls[i].path;
    EXPECT_EQ(requests[i].ids, kCalls[i].ids) << kCalls[i].path;
    EXPECT_EQ(requests[i].bearer(), "tok");
  }
  EXPECT_EQ(service.requests(Endpoint::CreateTask).size(), 1u);
  EXPECT_TRUE(service.unmatched().empty());
}

TEST(FakeService, AnythingElseIsUnmatchedAndAnswered404) {
  FakeService service;
  // The last two rows fail on an empty id and on one segment too many.
  const std::pair<Method, std::string> others[] = {
      {Method::Get, "/v1/native/devices"},              // wrong method
      {Method::Post, "/v1/native/devices/me/credits"},  // wrong method
      {Method::Post, "/v1/native/devices/me/tasks//grants"},
      {Method::Get, "/v1/native/grants/g/files/f/extra"},
  };
  for (const auto& [method, path] : others) {
    auto failed = api::api_request(client_of(service), method, path, Auth::None);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().status, 404) << path;
  }
  auto outside = client_of(service);
  outside.base = service.origin();  // without "/api"
  EXPECT_FALSE(api::api_request(outside, Method::Post, "/v1/native/devices", Auth::None));
  // Four paths from the table plus the call without the prefix make 5.
  EXPECT_EQ(service.unmatched().size(), std::size(others) + 1);
  EXPECT_TRUE(service.requests().empty());
}

TEST(FakeService, ScriptsReplaceTheDefaultUntilReset) {
  FakeService service;
  const auto credits = [&] {
    return api::api_request(client_of(service), Method::Get, "/v1/native/devices/me/credits",
                            Auth::Bearer);
  };
  service.reply_error(Endpoint::Credits, 402, "NO_CREDITS", "积分不足");
  EXPECT_EQ(credits().error(), (api::ApiError{"NO_CREDITS", "积分不足", 402}));
  // Echoes the token, which proves that the handler sees the actual request.
  service.reply_with(Endpoint::Credits, [](const ServiceRequest& request) {
    return json_response(200, json{{"data", *request.bearer()}}.dump());
  });
  EXPECT_EQ(credits(), json("tok"));
  service.reset(Endpoint::Credits);
  EXPECT_EQ(credits(), FakeService::default_data(Endpoint::Credits));
}

TEST(FakeService, AHeldEndpointAnswersOnlyAfterRelease) {
  FakeService service;
  service.hold(Endpoint::AdPing);
  // launch::async forces a thread of its own; a deferred call would not start until get. If an
  // assertion below returns early, the future's destructor waits for the call, up to the fake's
  // hold limit, before service is destroyed.
  auto ping = std::async(std::launch::async, [&] {
    return api::api_request(client_of(service), Method::Post, "/v1/native/devices/me/ads/ping",
                            Auth::Bearer);
  });
  // Makes sure the ping has reached the fake; otherwise the timeout checked below could merely
  // mean that it had not been sent yet.
  ASSERT_TRUE(service.wait_for(Endpoint::AdPing, 1, 10s));
  // Other endpoints are not held meanwhile.
  EXPECT_TRUE(api::api_request(client_of(service), Method::Get, "/v1/native/devices/me/credits",
                               Auth::Bearer));
  // A zero wait just asks for the state: still unanswered.
  EXPECT_EQ(ping.wait_for(0s), std::future_status::timeout);
  service.release(Endpoint::AdPing);
  ASSERT_EQ(ping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ping.get(), FakeService::default_data(Endpoint::AdPing));
}

}  // namespace
}  // namespace tolvdl::testing
