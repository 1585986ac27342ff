#pragma once
// A local stand-in for the companion service, so that the client's whole road (binding, a share,
// a task that gets ready, grants, downloads, credits, an advertisement, an update) can be walked
// without an account, by hand or by the end-to-end tests. It keeps its state in memory, answers
// the shapes the client decodes, and listens on 127.0.0.1 only. Files and API share one port:
// the API lives under "/api", the files under "/files/", the update package under "/updates/".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvdl::testing {

inline constexpr std::string_view kDemoBindCode = "246810";
// Reusable, unlike a real launch token: one demo run serves many walks.
inline constexpr std::string_view kDemoLaunchToken = "demo-launch";
inline constexpr std::string_view kDemoShareUrl = "https://pan.quorvel.demo/s/1DemoShare?pwd=demo";
inline constexpr std::string_view kDemoSharePassword = "demo";
// The task that is ready from the start: the one the launch token grants.
inline constexpr std::string_view kDemoReadyTaskId = "demo-ready";
inline constexpr std::string_view kDemoFileUserAgent = "quorvel-demo-fetch/1.0";
// The share's files of this size and more are throttled, so that progress and a cancel can be
// watched; the update package is not.
inline constexpr std::uint64_t kDemoThrottleFrom = 8ull << 20;

// One entry of the demo share: a folder, or a file whose bytes are `text` when it has one,
// else make_content(bytes, seed).
struct DemoEntry {
  std::string_view id;    // the share's fs_id and the task's fileId
  std::string_view path;  // in the share, from "/"
  bool is_dir = false;
  std::uint64_t bytes = 0;
  std::uint64_t seed = 0;
  std::string_view text;
};

// The share's tree, parents before their children.
std::span<const DemoEntry> demo_tree();
// Where a task puts a share path below the save folder ("演示分享/…").
std::string demo_rel_path(std::string_view share_path);

// The clock that decides task states and advertisement time; tests step their own.
using DemoClock = std::function<std::chrono::steady_clock::time_point()>;

struct DemoConfig {
  // A PNG shown as the advertisement and served at /demo/ad.png; none: the ad has no image.
  std::optional<std::filesystem::path> ad_image;
  // Offered as `update_version` to older clients; none: every client is told it is current.
  std::optional<std::filesystem::path> update_package;
  std::string update_version = "2.0.21";
  std::uint64_t large_file_rate = 4ull << 20;  // bytes/s per connection; 0: unthrottled
  std::int64_t starting_balance = 10;
  std::int64_t ads_per_day = 3;
  std::int64_t ad_reward = 1;
  // Short on purpose: a walk through the demo should not wait for a real advertisement.
  std::chrono::milliseconds ad_required{5'000};
  std::chrono::milliseconds ad_heartbeat{1'000};
  // A new task is "QUEUED" this long, then "TRANSFERRING" this long, then "READY".
  std::chrono::milliseconds queued_for{2'000};
  std::chrono::milliseconds transferring_for{4'000};
  DemoClock clock;                              // steady_clock::now when empty
  std::function<void(const std::string&)> log;  // one line per API request; none: quiet
};

class DemoService {
 public:
  // Reads the configured files and starts listening; the error names what failed.
  static std::expected<std::unique_ptr<DemoService>, std::string> start(DemoConfig config);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string api_base() const;  // origin() + "/api": the setting api_base that reaches it
  std::uint16_t port() const;

  // The bytes served for a file id of the tree; empty for an unknown id.
  std::string content(std::string_view file_id) const;
  // What GET /demo/requests answers: {"files": [{method, path, range, status, throttled,
  // userAgent}], "api": [{method, target, status, authorized, body?}], "reports": [{grantId,
  // fileId, bytesServed}], "holds": [{path, at, reached, released}], "heldTasks": [id]}, in
  // arrival order; secrets
  // in bodies are masked, tokens never kept. A hold is armed by POST /demo/hold?path=P&at=N
  // (the next stream of P from its first byte stops at byte N; `reached` counts streams that
  // stopped there) and released by POST /demo/release?path=P. POST /demo/hold-tasks keeps the
  // tasks created from then on from getting ready (listed in "heldTasks") until POST
  // /demo/release-tasks.
  nlohmann::json requests() const;

  // Closes every connection; idempotent.
  void stop();

  struct Impl;

 private:
  explicit DemoService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Base64 of the Ed25519 key the demo signs update manifests with (a test fixture, not a secret).
std::string_view demo_update_public_key();

// Links of the program's own scheme that work against the demo: a launch-token grant of the
// ready task, and a binding that downloads it.
std::string demo_grant_link();
std::string demo_bind_link();

}  // namespace tolvdl::testing
