/*
 * Answers HTTP requests the way the companion service would and lets a test script, delay and read
 * back the traffic. The loopback server hands a request to answer, which matches it against the
 * route table, counts it, waits while its endpoint is held, and then runs the test's script or
 * wraps the default payload. Scripts, holds and counts are shared between the test and the
 * server's callback under lock_, and changed_ signals both new arrivals and releases. The request
 * lists are not kept here: they are worked out again from the server's record with the same
 * matcher.
 */
#include "support/fake_service.hpp"

#include <gtest/gtest.h>

namespace tolvdl::testing {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kApiPrefix = "/api";
// A held request never outwaits a broken test by much.
constexpr auto kHoldLimit = 30s;

// One row of the route table. Method and number of segments have to agree exactly, so a "*" covers
// one segment and cannot span a slash.
struct Route {
  Endpoint endpoint;
  std::string_view method;
  std::vector<std::string_view> segments;  // "*" stands for one id
};

// The table is built on first use, which the language makes safe across threads. Its string_views
// point at literals, so they stay valid for the whole run.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {Endpoint::BindDevice, "POST", {"v1", "native", "devices"}},
      {Endpoint::LaunchGrant, "POST", {"v1", "native", "grants"}},
      {Endpoint::ListTasks, "GET", {"v1", "native", "devices", "me", "tasks"}},
      {Endpoint::CreateTask, "POST", {"v1", "native", "devices", "me", "tasks"}},
      {Endpoint::ParseShare, "POST", {"v1", "native", "devices", "me", "parse"}},
      {Endpoint::ExpandShare, "POST", {"v1", "native", "devices", "me", "expand"}},
      {Endpoint::Credits, "GET", {"v1", "native", "devices", "me", "credits"}},
      {Endpoint::AdStart, "POST", {"v1", "native", "devices", "me", "ads", "start"}},
      {Endpoint::AdPing, "POST", {"v1", "native", "devices", "me", "ads", "ping"}},
      {Endpoint::AdFinish, "POST", {"v1", "native", "devices", "me", "ads", "finish"}},
      {Endpoint::TaskGrant, "POST", {"v1", "native", "devices", "me", "tasks", "*", "grants"}},
      {Endpoint::FileAddress, "GET", {"v1", "native", "grants", "*", "files", "*"}},
      {Endpoint::FileProgress, "POST", {"v1", "native", "grants", "*", "files", "*", "progress"}},
  };
  return table;
}

// Cuts at slashes and keeps empty pieces: "a//b" gives "a", "" and "b", and an empty path gives
// one empty segment. The matcher needs the empty ones to tell a missing id from a shorter path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  // With <= a trailing slash still yields its empty last segment: for "a/" the second turn starts
  // at 2, the size, and adds "".
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    segments.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return segments;
}

ScriptedResponse json_envelope(const json& data) {
  return json_response(200, json{{"data", data}}.dump());
}

}  // namespace

std::string_view endpoint_text(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::BindDevice:
      return "POST /v1/native/devices";
    case Endpoint::LaunchGrant:
      return "POST /v1/native/grants";
    case Endpoint::ListTasks:
      return "GET /v1/native/devices/me/tasks";
    case Endpoint::CreateTask:
      return "POST /v1/native/devices/me/tasks";
    case Endpoint::ParseShare:
      return "POST /v1/native/devices/me/parse";
    case Endpoint::ExpandShare:
      return "POST /v1/native/devices/me/expand";
    case Endpoint::Credits:
      return "GET /v1/native/devices/me/credits";
    case Endpoint::AdStart:
      return "POST /v1/native/devices/me/ads/start";
    case Endpoint::AdPing:
      return "POST /v1/native/devices/me/ads/ping";
    case Endpoint::AdFinish:
      return "POST /v1/native/devices/me/ads/finish";
    case Endpoint::TaskGrant:
      return "POST /v1/native/devices/me/tasks/{}/grants";
    case Endpoint::FileAddress:
      return "GET /v1/native/grants/{}/files/{}";
    case Endpoint::FileProgress:
      return "POST /v1/native/grants/{}/files/{}/progress";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets a compiler
  // warn when a new endpoint has no text.
  return "?";
}

std::optional<std::string> ServiceRequest::bearer() const {
  const auto value = http.header("authorization");
  // The scheme is compared case by case, and its 7 characters with the space are cut off: "Bearer
  // tok" gives "tok", while "Bearer " gives an empty token, not an absent one.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

// Strips "/api/" and compares the remaining segments with the routes in turn. Routes with equal
// segments, such as ListTasks and CreateTask, are told apart by the method.
std::optional<ServiceRequest> match_service_request(const RecordedRequest& request) {
  const std::string path = request.path();
  // The slash belongs to the test, so that "/apix/v1" does not pass for the prefix.
  if (!path.starts_with(std::string(kApiPrefix) + "/")) return std::nullopt;
  const std::vector<std::string> segments = split_path(path.substr(kApiPrefix.size() + 1));
  for (const Route& route : routes()) {
    if (route.method != request.method || route.segments.size() != segments.size()) continue;
    std::vector<std::string> ids;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      if (route.segments[i] == "*") {
        // An empty id fails the route, so "tasks//grants" matches nothing. The empty string pushed
        // next does no harm, since ids is dropped with the failed route.
        matched = !segments[i].empty();
        ids.push_back(segments[i]);
      } else {
        matched = route.segments[i] == segments[i];
      }
    }
    if (matched) {
      // With exceptions switched off, parse returns a discarded value for an empty or malformed
      // body instead of throwing inside the server's callback.
      return ServiceRequest{route.endpoint, std::move(ids), request,
                            json::parse(request.body, nullptr, false)};
    }
  }
  return std::nullopt;
}

// Nested pairs that begin with a string become JSON objects. json::array() and json::object() are
// spelled out to fix the type of an empty value.
json FakeService::default_data(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::BindDevice:
      return {{"deviceToken", "fake-device-token"},
              {"user", {{"nickname", "测试用户"}, {"phoneTail", "6789"}}}};
    case Endpoint::LaunchGrant:
      return {{"grantId", "grant-launch-1"}, {"taskId", "task-1"}};
    case Endpoint::ListTasks:
      return {{"tasks", json::array()}};
    case Endpoint::CreateTask:
      return {{"taskId", "task-1"}, {"duplicate", false}, {"channel", "standard"}, {"cost", 1}};
    case Endpoint::ParseShare:
      return {
          {"files", json::array()}, {"limits", json::object()}, {"url", "https://pan.example/s/1"}};
    case Endpoint::ExpandShare:
      return {{"dir", "/"},
              {"files", json::array()},
              {"file_count", 0},
              {"dir_count", 0},
              {"total_size", 0}};
    case Endpoint::Credits:
      return {{"balance", 0},
              {"ad", {{"enabled", true}, {"remainingToday", 3}, {"reward", 1}, {"seconds", 15}}}};
    case Endpoint::AdStart:
      return {{"session", "ad-session-1"},
              {"nonce", "ad-nonce-1"},
              {"seconds", 15},
              {"heartbeatMs", 3000},
              {"requiredMs", 15000},
              {"reward", 1},
              {"ad", {{"image", "/static/ad.png"}, {"title", "广告"}}}};
    case Endpoint::AdPing:
      return {{"visibleMs", 3000}, {"requiredMs", 15000}, {"reached", false}};
    case Endpoint::AdFinish:
      return {{"reward", 1}, {"balance", 1}};
    case Endpoint::TaskGrant:
      return {{"grantId", "grant-1"}, {"files", json::array()}};
    case Endpoint::FileAddress:
      return {{"location", "/files/1"}, {"userAgent", "fake-agent/1"}};
    case Endpoint::FileProgress:
      // Sent as {"data":null}, which is still a success envelope.
      return nullptr;
  }
  return nullptr;
}

// The callback captures this and may run as soon as the server exists; server_ is declared last,
// so the lock, scripts and counts it uses are already constructed.
FakeService::FakeService()
    : server_(std::make_unique<LoopbackServer>(
          [this](const RecordedRequest& request) { return answer(request); })) {}

FakeService::~FakeService() {
  {
    std::lock_guard guard(lock_);
    // Set and announced before stop, so that a held answer wakes up now and not at the 30 s limit.
    // The lock is given up first because answer needs it to go on.
    closing_ = true;
  }
  changed_.notify_all();
  server_->stop();
}

std::string FakeService::origin() const {
  return server_->base_url();
}

std::string FakeService::api_base() const {
  return origin() + std::string(kApiPrefix);
}

// The reply variants all end in reply_with, which takes lock_. Taking it here too would deadlock,
// as std::mutex is not recursive.
void FakeService::reply(Endpoint endpoint, ScriptedResponse response) {
  reply_with(endpoint,
             [response = std::move(response)](const ServiceRequest&) { return response; });
}

void FakeService::reply(Endpoint endpoint, int status, std::string json_body) {
  reply(endpoint, json_response(status, std::move(json_body)));
}

void FakeService::reply_data(Endpoint endpoint, const json& data) {
  reply(endpoint, json_envelope(data));
}

void FakeService::reply_error(Endpoint endpoint, int status, std::string_view code,
                              std::string_view message) {
  reply(endpoint, status, json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// Also reaches a request that is being held, because answer looks up the script after the wait.
void FakeService::reply_with(Endpoint endpoint, ServiceHandler handler) {
  std::lock_guard guard(lock_);
  scripts_[endpoint] = std::move(handler);
}

void FakeService::reset(Endpoint endpoint) {
  std::lock_guard guard(lock_);
  scripts_.erase(endpoint);
}

void FakeService::hold(Endpoint endpoint) {
  std::lock_guard guard(lock_);
  held_.insert(endpoint);
}

void FakeService::release(Endpoint endpoint) {
  {
    std::lock_guard guard(lock_);
    held_.erase(endpoint);
  }
  // Waiters for different endpoints and wait_for share changed_, so all are woken and recheck
  // their own condition; notify_one could wake the wrong one.
  changed_.notify_all();
}

std::vector<ServiceRequest> FakeService::requests() const {
  std::vector<ServiceRequest> matched;
  for (const RecordedRequest& request : server_->requests()) {
    if (auto service_request = match_service_request(request)) {
      matched.push_back(std::move(*service_request));
    }
  }
  return matched;
}

std::vector<ServiceRequest> FakeService::requests(Endpoint endpoint) const {
  std::vector<ServiceRequest> matched = requests();
  std::erase_if(matched, [&](const ServiceRequest& r) { return r.endpoint != endpoint; });
  return matched;
}

// The complement of requests(): both use the same matcher on the server's record.
std::vector<RecordedRequest> FakeService::unmatched() const {
  std::vector<RecordedRequest> others = server_->requests();
  std::erase_if(others,
                [](const RecordedRequest& r) { return match_service_request(r).has_value(); });
  return others;
}

// Counts from the construction of the service, not from this call. A held request counts too,
// since answer raises the number before it waits.
bool FakeService::wait_for(Endpoint endpoint, std::size_t count,
                           std::chrono::milliseconds deadline) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, deadline, [&] {
    const auto seen = seen_.find(endpoint);
    return seen != seen_.end() && seen->second >= count;
  });
}

ScriptedResponse FakeService::answer(const RecordedRequest& request) {
  std::optional<ServiceRequest> matched = match_service_request(request);
  if (!matched) {
    // Returned before the counting and the hold, so unmatched requests affect neither.
    return json_response(404, R"({"error":{"code":"NOT_FOUND","message":"no such endpoint"}})");
  }
  ServiceHandler script;
  {
    std::unique_lock guard(lock_);
    ++seen_[matched->endpoint];
    changed_.notify_all();
    // Passes at once unless the endpoint is held. The wait gives up the lock, so other endpoints
    // are answered and release can get in.
    const bool released = changed_.wait_for(
        guard, kHoldLimit, [&] { return closing_ || !held_.contains(matched->endpoint); });
    if (!released) {
      // Marks the test as failed but does not stop here: the client still gets its answer.
      ADD_FAILURE() << "fake service: " << endpoint_text(matched->endpoint)
                    << " was held and never released";
    }
    if (const auto found = scripts_.find(matched->endpoint); found != scripts_.end()) {
      // Copied so that the handler runs without the lock: it may call back into this service, and
      // a reset meanwhile cannot destroy it while it runs.
      script = found->second;
    }
  }
  return script ? script(*matched) : json_envelope(default_data(matched->endpoint));
}

app::AppState service_state(const FakeService& service, const std::filesystem::path& folder,
                            std::optional<std::string> device_token,
                            std::optional<std::string> user_label) {
  StateParts parts{.data_dir = folder / "data", .device_id = std::string(kTestDeviceId)};
  // Creates missing parents as well and accepts a folder that is already there. The path is read
  // here, before parts is moved away.
  std::filesystem::create_directories(parts.data_dir);
  parts.protection.key_file = folder / "config" / "token.key";
  parts.settings.api_base = service.api_base();
  parts.settings.device_token = std::move(device_token);
  parts.settings.user_label = std::move(user_label);
  return make_state(std::move(parts));
}

}  // namespace tolvdl::testing
