/*
 * Builds the page's view of the client and applies the page's changes to the settings.
 * update_settings edits them inside one change_if call, checks a new service address there with
 * is_allowed_api_base, and answers with app_state, which reads everything again after the change.
 * The view is gathered as a plain struct first and turned into JSON in a second step.
 */
#include "commands/settings_commands.hpp"

#include <array>
#include <mutex>

#include "base/text.hpp"
#include "base/version.hpp"
#include "commands/protocol_commands.hpp"
#include "store/save_dir.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
// Compared with lower-cased text, so entries must be lower case. The IPv6 address keeps its
// brackets, which set its own colons apart from the one before a port.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};
constexpr unsigned long kLargestPort = 65535;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Empty, or up to five digits no larger than the largest port.
bool is_port(std::string_view port) {
  // The length limit keeps value at 99999 or less, so the sum cannot overflow. "65536" passes here
  // and fails the last comparison; an empty port leaves value at 0 and passes.
  if (port.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= kLargestPort;
}

// The authority of a plain http address must be a loopback host and nothing else: no user
// information, no other host that merely begins like one.
bool is_loopback_authority(std::string_view authority) {
  for (const std::string_view host : kLoopbackHosts) {
    if (!authority.starts_with(host)) continue;
    const std::string_view rest = authority.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && is_port(rest.substr(1))) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json serialize_app_state_view(const AppStateView& view) {
  using nlohmann::ordered_json;
  ordered_json settings = ordered_json::object();
  settings["saveDir"] = view.settings.save_dir;
  ordered_json object = ordered_json::object();
  object["settings"] = std::move(settings);
  object["loggedIn"] = view.logged_in;
  object["userLabel"] = view.user_label ? ordered_json(*view.user_label) : ordered_json(nullptr);
  object["version"] = view.version;
  object["packaged"] = view.packaged;
  object["protocolOk"] = view.protocol_ok;
  object["platform"] = view.platform;
  object["protocolDetail"] = protocol::serialize_protocol_status(view.protocol_detail);
  return object;
}

AppStateView app_state_view(const store::Profile& profile, const protocol::ProgramPath& program) {
  // One copy supplies both logged_in and user_label, so the two belong to the same moment even if
  // the settings change meanwhile.
  const store::Settings settings = profile.settings.snapshot();
  const protocol::ProtocolStatus status = protocol_status(profile, program);
  const std::filesystem::path save_dir = store::resolve_save_dir(profile);
  // A Linux path may hold bytes that are not UTF-8, which the JSON library by default refuses to
  // serialize, hence the lossy conversion.
  return AppStateView{
      .settings = {.save_dir = base::utf8_lossy(save_dir.native())},
      .logged_in = settings.device_token.has_value(),
      .user_label = settings.user_label,
      .version = std::string(base::kVersion),
      .packaged = true,
      .protocol_ok = status.ok,
      .platform = std::string(kPlatformName),
      .protocol_detail = status,
  };
}

CommandResult app_state(const store::Profile& profile) {
  return serialize_app_state_view(app_state_view(profile));
}

bool is_allowed_api_base(std::string_view trimmed) {
  const std::string lower = ascii_lower(trimmed);
  const std::string_view address = lower;
  if (address.starts_with(kHttps)) return true;
  if (!address.starts_with(kHttp)) return false;
  const std::string_view rest = address.substr(kHttp.size());
  return is_loopback_authority(rest.substr(0, rest.find('/')));
}

CommandResult update_settings(store::Profile& profile, const SettingsPatch& patch) {
  bool refused = false;
  auto saved = profile.settings.change_if([&](store::Settings& settings) {
    // A blank folder is no choice: the patch cannot clear save_dir.
    if (patch.save_dir && !base::trim_white_space(*patch.save_dir).empty()) {
      settings.save_dir = *patch.save_dir;
    }
    if (patch.api_base) {
      const std::string_view trimmed = base::trim_white_space(*patch.api_base);
      if (trimmed.empty()) {
        // A blank address removes the setting, while a patch without api_base leaves it alone.
        settings.api_base.reset();
      } else if (is_allowed_api_base(trimmed)) {
        settings.api_base = std::string(trimmed);
      } else {
        // What came before stays in memory unsaved, as the page's next view shows.
        refused = true;
        return false;
      }
    }
    // Reached only when the address was accepted, cleared or absent, so a refused patch leaves
    // this flag as it was.
    if (patch.protocol_dismissed) settings.protocol_dismissed = *patch.protocol_dismissed;
    return true;
  });
  if (refused) return std::unexpected(nlohmann::json(kApiBaseRefused));
  if (!saved) return std::unexpected(nlohmann::json(saved.error()));
  return app_state(profile);
}

}  // namespace tolvdl::commands
