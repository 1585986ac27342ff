#pragma once
// The companion service, faked over a LoopbackServer: every native endpoint answers a success
// envelope of its own until a test scripts something else for it (any status and body, a delay,
// a broken connection, or a handler that looks at the request). Requests to an endpoint can be
// held until the test releases them, so that a test can act while a request is under way.
// What the client sent is read back from the server's own record.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_state.hpp"
#include "support/loopback_server.hpp"

namespace tolvdl::testing {

// The service's native endpoints. The paths are written here on their own, not taken from the
// client, so that a wrong path in the client is a failed match rather than an agreement.
enum class Endpoint {
  BindDevice,    // POST /v1/native/devices
  LaunchGrant,   // POST /v1/native/grants
  ListTasks,     // GET  /v1/native/devices/me/tasks
  CreateTask,    // POST /v1/native/devices/me/tasks
  ParseShare,    // POST /v1/native/devices/me/parse
  ExpandShare,   // POST /v1/native/devices/me/expand
  Credits,       // GET  /v1/native/devices/me/credits
  AdStart,       // POST /v1/native/devices/me/ads/start
  AdPing,        // POST /v1/native/devices/me/ads/ping
  AdFinish,      // POST /v1/native/devices/me/ads/finish
  TaskGrant,     // POST /v1/native/devices/me/tasks/{task}/grants
  FileAddress,   // GET  /v1/native/grants/{grant}/files/{file}
  FileProgress,  // POST /v1/native/grants/{grant}/files/{file}/progress
};

inline constexpr Endpoint kAllEndpoints[] = {
    Endpoint::BindDevice,  Endpoint::LaunchGrant, Endpoint::ListTasks, Endpoint::CreateTask,
    Endpoint::ParseShare,  Endpoint::ExpandShare, Endpoint::Credits,   Endpoint::AdStart,
    Endpoint::AdPing,      Endpoint::AdFinish,    Endpoint::TaskGrant, Endpoint::FileAddress,
    Endpoint::FileProgress};

// "POST /v1/native/devices/me/tasks/{}/grants" and the like, for messages.
std::string_view endpoint_text(Endpoint endpoint);

// One request that matched an endpoint.
struct ServiceRequest {
  Endpoint endpoint;
  std::vector<std::string> ids;  // the path's id segments in order, as sent (still encoded)
  RecordedRequest http;
  nlohmann::json body;  // the parsed body; discarded when there is none or it is no JSON

  // The token of "authorization: Bearer <token>"; absent without that header.
  std::optional<std::string> bearer() const;
};

using ServiceHandler = std::function<ScriptedResponse(const ServiceRequest&)>;

class FakeService {
 public:
  FakeService();  // serves at once
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string api_base() const;  // origin() + "/api": the setting api_base that reaches it
  LoopbackServer& server() { return *server_; }

  // The payload of the endpoint's default answer {"data": …} (status 200).
  static nlohmann::json default_data(Endpoint endpoint);

  // Scripts every later answer of the endpoint; the last call wins.
  void reply(Endpoint endpoint, ScriptedResponse response);
  void reply(Endpoint endpoint, int status, std::string json_body);
  void reply_data(Endpoint endpoint, const nlohmann::json& data);  // 200 {"data": data}
  // {"error": {"code", "message"}} with the status.
  void reply_error(Endpoint endpoint, int status, std::string_view code, std::string_view message);
  void reply_with(Endpoint endpoint, ServiceHandler handler);
  void reset(Endpoint endpoint);  // back to the default answer

  // Requests to a held endpoint are recorded, then wait for release (or the service's end)
  // before they are answered.
  void hold(Endpoint endpoint);
  void release(Endpoint endpoint);

  // Matched requests in arrival order, all or of one endpoint.
  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests(Endpoint endpoint) const;
  // Requests that matched no endpoint (answered 404).
  std::vector<RecordedRequest> unmatched() const;
  // Whether `count` requests of the endpoint have been recorded before the deadline.
  bool wait_for(Endpoint endpoint, std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<Endpoint, ServiceHandler> scripts_;
  std::set<Endpoint> held_;
  std::map<Endpoint, std::size_t> seen_;
  bool closing_ = false;
  std::unique_ptr<LoopbackServer> server_;  // last: stops before the state above goes
};

// Matches a recorded request against the endpoints; none for any other path or method.
std::optional<ServiceRequest> match_service_request(const RecordedRequest& request);

// An application state whose settings reach the service: data folder "<folder>/data", the
// token key under "<folder>/config", device id "device-test-1", api_base the service's, and
// the given login. Nothing is written until a setting changes.
app::AppState service_state(const FakeService& service, const std::filesystem::path& folder,
                            std::optional<std::string> device_token = {},
                            std::optional<std::string> user_label = {});

inline constexpr std::string_view kTestDeviceId = "device-test-1";

}  // namespace tolvdl::testing
