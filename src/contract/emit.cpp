#include "contract/emit.hpp"

#include "contract/contract.hpp"
#include "lib/logger.hpp"
#include "lib/text.hpp"

namespace tolvdl::contract {
namespace {

constexpr std::string_view kNoticeEvent = "notice";
constexpr std::string_view kEmitRefused = "事件「{}」发送失败：{}";

}  // namespace

void emit_checked(lib::Shell& shell, std::string_view event, const nlohmann::json& payload) {
  // Callers hand over a JSON value already, so the step that could fail to serialise a payload
  // has nothing left to do; the same value is examined and sent.
  check_event(event, payload);
  if (auto sent = shell.emit(event, payload); !sent) {
    lib::log_warn(lib::kLogContract, lib::fill(kEmitRefused, {event, sent.error()}));
  }
}

void emit_notice(lib::Shell& shell, std::string_view level, std::string text) {
  nlohmann::json notice = {{"level", level}, {"text", std::move(text)}};
  emit_checked(shell, kNoticeEvent, notice);
}

}  // namespace tolvdl::contract
