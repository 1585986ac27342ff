/*
 * Carries a command's result back to the page. Responder passes at most one answer to the sink,
 * claiming the atomic flag in State first; one that is destroyed or overwritten unanswered sends
 * an error instead, so the call is not left open. reply_text wraps a result as JSON text, and
 * ordered_answer moves a json tree into an ordered_json.
 */
#include "commands/command.hpp"

#include <vector>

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
    // The call held so far loses its responder here, so it is answered first. Moving other's state
    // out leaves other empty, and its destructor then sends nothing.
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
  // exchange returns the earlier value, so when two threads answer at once only one sees false and
  // goes on.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

bool Responder::answered() const {
  return !state_ || state_->answered.load();
}

CommandResult command_result(std::expected<nlohmann::json, api::ApiError> result) {
  if (result) return ordered_answer(std::move(*result));
  return std::unexpected(api::api_error_json(result.error()));
}

std::string reply_text(CommandResult result) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = result.has_value();
  if (result) {
    envelope["value"] = std::move(*result);
  } else {
    envelope["error"] = std::move(result.error());
  }
  // Compact output; the replace handler turns invalid UTF-8 into U+FFFD where the default handler
  // would throw.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json ordered_answer(nlohmann::json&& value) {
  using nlohmann::json;
  using nlohmann::ordered_json;
  // The containers being moved, outermost first.
  struct Open {
    json* from;
    ordered_json* to;
    std::size_t next = 0;               // the member to move next
    json::object_t::iterator member{};  // the same, for an object
  };
  // A stack of its own in place of recursion, so deep nesting takes heap and not call stack. For
  // {"a":[1]} the object is opened, then the array; 1 is moved, and the array closes before the
  // object.
  std::vector<Open> open;
  // Moves a plain value; a container is made in place, empty, and its members are left for later.
  const auto take = [&open](json& from, ordered_json& to) {
    switch (from.type()) {
      case json::value_t::array:
        to = ordered_json::array();
        // Sized in full before any member is visited: open keeps pointers into this storage, and
        // growing it later would leave them dangling.
        to.get_ref<ordered_json::array_t&>().resize(from.size());
        open.push_back({&from, &to});
        break;
      case json::value_t::object: {
        auto& members = from.get_ref<json::object_t&>();
        to = ordered_json::object();
        auto& out = to.get_ref<ordered_json::object_t&>();
        out.reserve(members.size());
        // The source keys are unique, so emplace_back needs no search for duplicates. Their order
        // is kept, which lets the iterator and the index walk in step later.
        for (const auto& member : members) out.emplace_back(member.first, nullptr);
        open.push_back({&from, &to, 0, members.begin()});
        break;
      }
      case json::value_t::string:
        to = std::move(from.get_ref<json::string_t&>());
        break;
      case json::value_t::boolean:
        to = from.get<bool>();
        break;
      case json::value_t::number_integer:
        to = from.get<json::number_integer_t>();
        break;
      case json::value_t::number_unsigned:
        to = from.get<json::number_unsigned_t>();
        break;
      case json::value_t::number_float:
        to = from.get<json::number_float_t>();
        break;
      case json::value_t::binary:
        to = ordered_json::binary(std::move(from.get_binary()));
        break;
      case json::value_t::discarded:
        to = ordered_json(ordered_json::value_t::discarded);
        break;
      case json::value_t::null:
        to = nullptr;
        break;
    }
  };

  ordered_json answer;
  take(value, answer);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.from->size()) {
      *top.from = nullptr;  // every member moved: its storage goes now
      open.pop_back();
      continue;
    }
    // The position moves on before take, which may push to open and so invalidate top; top must
    // not be used after that call.
    const std::size_t at = top.next++;
    if (top.from->is_array()) {
      take((*top.from)[at], (*top.to)[at]);
    } else {
      const auto member = top.member++;
      take(member->second, (top.to->get_ref<ordered_json::object_t&>().begin() + at)->second);
    }
  }
  return answer;
}

}  // namespace tolvdl::commands
