#pragma once
// One command call from a page: name, arguments, calling window and the channel that answers it.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "base/shell.hpp"
#include "base/worker_pool.hpp"
#include "deeplink/deeplink.hpp"
#include "download/download_job.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

// The answer (a JSON value) or the rejection (a text, or the service's error object).
// Answers are ordered: a record keeps its field order, while JSON built as nlohmann::json (the
// service's data, objects of our own) arrives already sorted by key.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::json>;

// The service's payload, or its error as the object the page sees.
CommandResult command_result(std::expected<nlohmann::json, api::ApiError> result);

// The reply the page gets for a call: the envelope {"ok": true, "value": answer} or
// {"ok": false, "error": rejection}, written out in the answer's own order.
std::string reply_text(CommandResult result);

// The value as an answer, moved member by member, each container of the value freed as soon as
// it is moved, without recursion: a large payload is never held twice over.
nlohmann::ordered_json ordered_answer(nlohmann::json&& value);

// A rejection with a user-facing text.
inline CommandResult reject(std::string_view text) {
  return std::unexpected(nlohmann::json(text));
}

// Answers a call exactly once. A responder dropped without an answer rejects, so that no page
// promise is left hanging; answers after the first are ignored.
class Responder {
 public:
  using Sink = std::function<void(CommandResult)>;

  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void answer(CommandResult result);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;       // the page's arguments object
  std::string window_label;  // set by the shell from the window the call came from
  Responder respond;
  base::WindowId window_id = 0;  // the very window, set by the shell beside its label
};

// What the dispatcher supplies to command bodies beside the page's arguments.
struct CommandContext {
  // Set by the setup step before any call arrives.
  std::shared_ptr<store::Profile> profile;
  std::shared_ptr<download::Downloads> downloads;
  std::shared_ptr<deeplink::Broker> links;
  base::Shell* shell = nullptr;
  base::WorkerPool* pool = nullptr;
};

}  // namespace tolvdl::commands
