#include "commands/protocol_commands.hpp"

#include "lib/logger.hpp"
#include "lib/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kNothingToRemove = "协议键本来就不存在，无需注销";
constexpr std::string_view kSaveIgnored = "保存协议选择失败（已忽略）: {}";

void record_dismissed(lib::AppState& state, bool dismissed) {
  auto saved = lib::change_settings(
      state, [dismissed](store::Settings& settings) { settings.protocol_dismissed = dismissed; });
  // The registration itself stands; the choice reaches the file with the next save.
  if (!saved) lib::log_warn(lib::kLogProtocol, lib::fill(kSaveIgnored, {saved.error()}));
}

CommandResult answer(const protocol::ProtocolStatus& status) {
  return protocol::serialize_protocol_status(status);
}

}  // namespace

protocol::ProtocolStatus protocol_status(const lib::AppState& state,
                                         const protocol::ProgramPath& program) {
  const bool ok = protocol::scheme_registered(protocol::scheme_files(state.folders),
                                              program ? *program : std::string());
  return protocol::protocol_status_of(ok);
}

CommandResult protocol_status_answer(const lib::AppState& state,
                                     const protocol::ProgramPath& program) {
  return answer(protocol_status(state, program));
}

CommandResult register_protocol(lib::AppState& state, const protocol::ProgramPath& program) {
  if (auto registered = protocol::register_scheme(protocol::scheme_files(state.folders), program);
      !registered) {
    return std::unexpected(nlohmann::json(registered.error()));
  }
  record_dismissed(state, false);
  return answer(protocol_status(state, program));
}

CommandResult unregister_protocol(lib::AppState& state, const protocol::ProgramPath& program) {
  auto removed = protocol::unregister_scheme(protocol::scheme_files(state.folders));
  if (!removed) return std::unexpected(nlohmann::json(removed.error()));
  if (*removed == protocol::Removal::NothingRegistered) {
    lib::log_info(lib::kLogProtocol, kNothingToRemove);
  }
  record_dismissed(state, true);
  return answer(protocol_status(state, program));
}

}  // namespace tolvdl::commands
