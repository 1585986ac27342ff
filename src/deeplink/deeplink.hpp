#pragma once
// Links of the program's own scheme from the service's web page: checked, confirmed by the user
// in a small window of their own, then a binding or a token exchange and maybe a download.
// One request at a time.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/shell.hpp"
#include "deeplink/link_parse.hpp"
#include "download/download_job.hpp"
#include "store/profile.hpp"

namespace tolvdl::deeplink {

inline constexpr std::chrono::milliseconds kDecisionSlice{100};

// The confirmation window's lead text for a request.
std::string_view confirmation_text(const DeepLinkRequest& request);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encode_query_text(std::string_view text);

// The window that asks the user: "confirm.html?text=…", frameless, on top, centred, focused.
base::WindowConfig confirmation_window(const DeepLinkRequest& request);

struct Sender;

// The one request in progress and the answer it waits for.
class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Admits a request when none is in progress.
  bool try_begin();
  void end();
  bool busy() const;

  // Ties the request's answer to the one window whose page may give it; drops any earlier one.
  void set_pending(base::WindowId window, std::unique_ptr<Sender> sender);
  enum class Asker { kPending, kOther, kNone };
  // The pending answer when `window` is the one that was asked.
  std::pair<std::unique_ptr<Sender>, Asker> take_pending(base::WindowId window);

 private:
  std::atomic<bool> busy_{false};
  std::mutex lock_;
  std::unique_ptr<Sender> pending_;
  base::WindowId pending_window_ = 0;
};

// What a link's road needs beside the shell.
struct DeeplinkContext {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<store::Profile> profile;
  std::shared_ptr<download::Downloads> downloads;
};

// The entry: admits the link when no other is in progress and starts its worker thread;
// returns at once.
void handle_deeplink(base::Shell& shell, DeeplinkContext context, std::string link);

// The worker's whole road, on the calling thread (tests call it directly).
void deeplink_worker(base::Shell& shell, const DeeplinkContext& context, const std::string& link);

// The confirmation page's answer. Only the window built for the pending request may give it:
// `window` is the identity of the window the command came from. The error is the page's text.
std::expected<void, std::string> deeplink_decision(Broker& broker, std::string_view window_label,
                                                   base::WindowId window, bool allow);

}  // namespace tolvdl::deeplink
