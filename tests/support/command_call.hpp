#pragma once
// A command sent through the dispatcher the way the page sends it, and its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/command.hpp"
#include "commands/dispatcher.hpp"

namespace tolvdl::testing {

// From window "main"; a name without a row answers "no row <name>" at once.
inline std::future<commands::CommandResult> dispatch(
    const commands::CommandContext& context, const std::string& name,
    nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::promise<commands::CommandResult>>();
  auto future = answer->get_future();
  commands::CommandCall call{name, std::move(args), "main",
                             commands::Responder(name, [answer](commands::CommandResult r) {
                               answer->set_value(std::move(r));
                             })};
  if (!commands::invoke_handler(context, call)) {
    answer->set_value(std::unexpected(nlohmann::json("no row " + name)));
  }
  return future;
}

// The answer, or "no answer from <name>" when none came before the deadline.
inline commands::CommandResult answer_within(std::future<commands::CommandResult>& future,
                                             std::chrono::milliseconds deadline,
                                             const std::string& name) {
  if (future.wait_for(deadline) != std::future_status::ready) {
    return std::unexpected(nlohmann::json("no answer from " + name));
  }
  return future.get();
}

}  // namespace tolvdl::testing
