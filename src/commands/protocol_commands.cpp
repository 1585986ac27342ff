/*
 * Registers and removes the link scheme and reports its state. Both changing commands keep one
 * order: the registration step, then the dismissed flag, then a fresh read of the registration. A
 * failed step therefore returns before the flag is touched, and the answer shows what was found
 * afterwards, not what was asked for.
 */
#include "commands/protocol_commands.hpp"

#include "base/logger.hpp"
#include "base/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kNothingToRemove = "协议键本来就不存在，无需注销";
constexpr std::string_view kSaveIgnored = "保存协议选择失败（已忽略）: {}";

// Returns nothing, so no caller can turn an unsaved flag into a rejection of a registration change
// that has already happened.
void record_dismissed(store::Profile& profile, bool dismissed) {
  auto saved = profile.settings.change(
      [dismissed](store::Settings& settings) { settings.protocol_dismissed = dismissed; });
  // The registration itself stands; the choice reaches the file with the next save.
  if (!saved) base::log_warn(base::kLogProtocol, base::fill(kSaveIgnored, {saved.error()}));
}

CommandResult answer(const protocol::ProtocolStatus& status) {
  return protocol::serialize_protocol_status(status);
}

}  // namespace

protocol::ProtocolStatus protocol_status(const store::Profile& profile,
                                         const protocol::ProgramPath& program) {
  // An unknown program path becomes the empty text here, so the check still runs and no error has
  // to be returned.
  const bool ok = protocol::scheme_registered(protocol::scheme_files(profile.folders),
                                              program ? *program : std::string());
  return protocol::protocol_status_of(ok);
}

CommandResult protocol_status_answer(const store::Profile& profile,
                                     const protocol::ProgramPath& program) {
  return answer(protocol_status(profile, program));
}

CommandResult register_protocol(store::Profile& profile, const protocol::ProgramPath& program) {
  if (auto registered = protocol::register_scheme(protocol::scheme_files(profile.folders), program);
      !registered) {
    return std::unexpected(nlohmann::json(registered.error()));
  }
  record_dismissed(profile, false);
  return answer(protocol_status(profile, program));
}

CommandResult unregister_protocol(store::Profile& profile, const protocol::ProgramPath& program) {
  auto removed = protocol::unregister_scheme(protocol::scheme_files(profile.folders));
  if (!removed) return std::unexpected(nlohmann::json(removed.error()));
  // Finding nothing to remove counts as success: it is only logged, and the flag is still set to
  // true below.
  if (*removed == protocol::Removal::NothingRegistered) {
    base::log_info(base::kLogProtocol, kNothingToRemove);
  }
  record_dismissed(profile, true);
  return answer(protocol_status(profile, program));
}

}  // namespace tolvdl::commands
