#include "contract/emit.hpp"

#include "base/logger.hpp"
#include "base/text.hpp"
#include "contract/contract.hpp"

namespace tolvdl::contract {
namespace {

constexpr std::string_view kNoticeEvent = "notice";
constexpr std::string_view kEmitRefused = "事件「{}」发送失败：{}";

}  // namespace

void emit_checked(base::Shell& shell, std::string_view event, const nlohmann::json& payload) {
  // Callers hand over a JSON value already, so the step that could fail to serialise a payload
  // has nothing left to do; the same value is examined and sent.
  check_event(event, payload);
  if (auto sent = shell.emit(event, payload); !sent) {
    base::log_warn(base::kLogContract, base::fill(kEmitRefused, {event, sent.error()}));
  }
}

void emit_notice(base::Shell& shell, std::string_view level, std::string text) {
  nlohmann::json notice = {{"level", level}, {"text", std::move(text)}};
  emit_checked(shell, kNoticeEvent, notice);
}

}  // namespace tolvdl::contract
