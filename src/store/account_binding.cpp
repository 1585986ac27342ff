#include "store/account_binding.hpp"

#include <nlohmann/json.hpp>

#include "api/account.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "contract/emit.hpp"

namespace tolvdl::store {
namespace {

using nlohmann::json;

constexpr std::string_view kAuthChanged = "auth:changed";
constexpr std::string_view kBound = "设备绑定成功 user={}";
constexpr std::string_view kNotSaved = "绑定结果未能保存，登录未生效: {}";
// The code of the failure when the login cannot be written: no service code contains it.
constexpr std::string_view kSaveFailedCode = "SETTINGS_SAVE_FAILED";

}  // namespace

std::expected<std::string, api::ApiError> bind_device(base::Shell& shell, Profile& profile,
                                                      std::string_view code) {
  auto bound = api::request_binding(api_client(profile), code);
  if (!bound) return std::unexpected(std::move(bound).error());

  const std::optional<std::string> label = api::user_label(*bound);
  // A login that is not on disk would be gone at the next start while the page shows it: it
  // counts only once saved.
  auto saved = profile.settings.change_if_saved([&](Settings& settings) {
    set_device_token(settings, bound->device_token);
    settings.user_label = label;
  });
  if (!saved) {
    base::log_warn(base::kLogCommands, base::fill(kNotSaved, {saved.error()}));
    return std::unexpected(
        api::ApiError{.code = std::string(kSaveFailedCode), .message = saved.error()});
  }

  // Read back after the lock: a logout that slipped in since then is what the page must see.
  const std::optional<std::string> reported = profile.settings.snapshot().user_label;
  base::log_info(base::kLogCommands, base::fill(kBound, {base::optional_quoted(reported)}));
  contract::emit_checked(shell, kAuthChanged,
                         {{"loggedIn", true}, {"userLabel", reported ? json(*reported) : json()}});
  return reported.value_or("");
}

}  // namespace tolvdl::store
