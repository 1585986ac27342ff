#include "commands/command.hpp"

#include <mutex>

namespace tolvdl::commands {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && !answered()) {
      answer(std::unexpected(nlohmann::json("命令 " + state_->command + " 未作答")));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !answered()) {
    answer(std::unexpected(nlohmann::json("命令 " + state_->command + " 未作答")));
  }
}

void Responder::answer(CommandResult result) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

bool Responder::answered() const {
  return !state_ || state_->answered.load();
}

CommandResult command_result(std::expected<nlohmann::json, api::ApiError> result) {
  if (result) return std::move(*result);
  return std::unexpected(api::api_error_json(result.error()));
}

}  // namespace tolvdl::commands
