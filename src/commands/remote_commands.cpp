#include "commands/remote_commands.hpp"

#include "api/remote.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "commands/account_commands.hpp"
#include "contract/emit.hpp"

namespace tolvdl::commands {
namespace {
using nlohmann::json;

constexpr std::string_view kTasksRemote = "tasks:remote";
constexpr std::string_view kAuthChanged = "auth:changed";
constexpr std::string_view kRefreshed = "任务列表已刷新：{} 个";
constexpr std::string_view kTokenRejected = "设备令牌已失效（{}），清除本地登录态";
constexpr std::string_view kTokenReplaced =
    "令牌已在请求期间被更新，忽略这次 401（不改本地登录态）";
constexpr std::string_view kRefreshFailed = "刷新任务列表失败：{}";

json task_list(bool logged_in, json tasks) {
  return {{"loggedIn", logged_in}, {"tasks", std::move(tasks)}};
}

// Only an array is a task list; whatever else the service sends counts as none. Moved out of
// the payload, which is of no further use.
json tasks_of(json&& payload) {
  if (payload.is_object()) {
    if (const auto tasks = payload.find("tasks"); tasks != payload.end() && tasks->is_array()) {
      return std::move(*tasks);
    }
  }
  return json::array();
}

CommandResult rejected(const api::ApiError& error) {
  return std::unexpected(api::api_error_json(error));
}

}  // namespace

CommandResult refresh_tasks(base::Shell& shell, store::Profile& profile) {
  // One copy of the settings decides both whether to ask and which token is asked with, so a
  // rejection is always weighed against the token that was really sent.
  const api::ApiClient client = store::api_client(profile);
  if (!client.device_token) {
    json list = task_list(false, json::array());
    // A binding that finished meanwhile has sent its own news; a stale "logged out" would
    // override it on the page.
    if (!profile.settings.snapshot().device_token) {
      contract::emit_checked(shell, kTasksRemote, list);
    }
    return list;
  }

  auto answer = api::request_remote_tasks(client);
  if (answer) {
    json list = task_list(true, tasks_of(std::move(*answer)));
    base::log_info(base::kLogCommands,
                   base::fill(kRefreshed, {std::to_string(list["tasks"].size())}));
    contract::emit_checked(shell, kTasksRemote, list);
    return ordered_answer(std::move(list));
  }

  const api::ApiError& error = answer.error();
  if (error.status == 401 || error.status == 403) {
    if (clear_login_if_token(profile, *client.device_token)) {
      base::log_warn(base::kLogCommands,
                     base::fill(kTokenRejected, {std::to_string(error.status)}));
      contract::emit_checked(shell, kAuthChanged, {{"loggedIn", false}});
      contract::emit_checked(shell, kTasksRemote, task_list(false, json::array()));
    } else {
      base::log_info(base::kLogCommands, kTokenReplaced);
    }
    return rejected(error);
  }

  base::log_warn(base::kLogCommands, base::fill(kRefreshFailed, {error.message}));
  json list = task_list(true, json::array());
  list["error"] = error.message;
  contract::emit_checked(shell, kTasksRemote, list);
  return rejected(error);
}

CommandResult parse_share(const store::Profile& profile, std::string_view share_url,
                          std::string_view password) {
  return command_result(api::request_parse_share(store::api_client(profile), share_url, password));
}

CommandResult expand_share(const store::Profile& profile, std::string_view share_url,
                           std::string_view password, std::string_view dir) {
  return command_result(
      api::request_expand_share(store::api_client(profile), share_url, password, dir));
}

CommandResult create_task(const store::Profile& profile, std::string_view share_url,
                          std::string_view password, const std::vector<std::string>& fids,
                          std::optional<bool> allow_stack) {
  return command_result(api::request_create_task(store::api_client(profile), share_url, password,
                                                 fids, allow_stack.value_or(false)));
}

CommandResult credits(const store::Profile& profile) {
  return command_result(api::request_credits(store::api_client(profile)));
}

CommandResult ad_ping(const store::Profile& profile, std::string_view session,
                      std::string_view nonce) {
  return command_result(api::request_ad_ping(store::api_client(profile), session, nonce));
}

CommandResult ad_finish(const store::Profile& profile, std::string_view session,
                        std::string_view nonce) {
  return command_result(api::request_ad_finish(store::api_client(profile), session, nonce));
}

CommandResult ad_start(const store::Profile& profile) {
  auto payload = api::request_ad_start(store::api_client(profile));
  if (!payload) return rejected(payload.error());
  // The settings of this moment: the page shows the image now, from the site it knows now.
  const std::string origin = api::ad_image_origin(profile.settings.snapshot().api_base);
  return ordered_answer(api::with_absolute_ad_image(std::move(*payload), origin));
}

}  // namespace tolvdl::commands
