/*
 * Routes one page command to its body and sees that the result, or the failure, goes back through
 * the call's responder. invoke_from looks the name up in a table; the row's kind decides whether
 * run_guarded is called here or inside a task posted to the pool. A handler that takes arguments
 * passes them to with_args, which decodes them one by one and calls the body only when all have
 * decoded. Handlers return a result: answering is left to invoke_from, and turning exceptions into
 * rejections to run_guarded. The context must be filled beforehand.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "base/logger.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "commands/account_commands.hpp"
#include "commands/arguments.hpp"
#include "commands/contract_commands.hpp"
#include "commands/download_commands.hpp"
#include "commands/downloads_commands.hpp"
#include "commands/link_commands.hpp"
#include "commands/protocol_commands.hpp"
#include "commands/remote_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/update_commands.hpp"
#include "deeplink/deeplink.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kCommandNotFound = "命令 {} 不存在";
constexpr std::string_view kCommandFailed = "命令 {} 执行失败: {}";
// The reason given when the thrown object is no std::exception and so has no what() to quote.
constexpr std::string_view kUnknownFailure = "未知错误";
// Fills the reason slot of kCommandFailed: parse_share without a pool is rejected with "命令
// parse_share 执行失败: 没有可用的工作线程".
constexpr std::string_view kNoWorkerPool = "没有可用的工作线程";

// An argument of the page: its key and how it decodes (one of the decoders of arguments.hpp).
template <auto Decode>
struct Arg {
  // A view, not a copy, so the text must outlive the decoding. The adapters below pass string
  // literals, which last as long as the program.
  std::string_view key;
};
using Text = Arg<&text_arg>;
using TextList = Arg<&text_list_arg>;
using Bool = Arg<&bool_arg>;
using OptionalBool = Arg<&optional_bool_arg>;
using U64 = Arg<&u64_arg>;
using Patch = Arg<&settings_patch_arg>;

// Decodes the arguments in the order given and calls the body with their values; the first
// argument that fails is the answer and the body does not run.
template <typename Body>
CommandResult with_args(const PageArgs&, Body&& body) {
  // End of the recursion: the decoded values are already held by the wrappers around the body, so
  // nothing is left to pass.
  return std::forward<Body>(body)();
}

// Decodes the first argument, wraps the body in a lambda that puts this value in front, and
// recurses with the rest. For shareUrl and password, the first level holds the link and the second
// the password; the overload above calls the inner wrapper with nothing, that one calls the outer
// with (password), and the body gets (shareUrl, password). The Arg list must therefore follow the
// body's parameter order: two Text arguments swapped by mistake would still compile.
template <typename Body, auto Decode, typename... Rest>
CommandResult with_args(const PageArgs& args, Body&& body, Arg<Decode> first, Rest... rest) {
  auto value = Decode(args, first.key);
  // Ends the recursion at this level. If fids of create_task does not decode, allowStack is never
  // looked at and no task is created.
  if (!value) return std::unexpected(std::move(value).error());
  return with_args(
      args,
      [&](auto&&... later) {
        // Each wrapper runs at most once, so its value can be moved out. The captures by reference
        // hold because the frame of every level stays on the stack until the body has returned.
        return body(std::move(*value), std::forward<decltype(later)>(later)...);
      },
      rest...);
}

// Pairs the arguments with the command's name for the decoders. The temporary lasts until
// with_args returns, and the call it is built from lasts longer.
PageArgs page_args(const CommandCall& call) {
  return PageArgs{call.name, call.args};
}

// One adapter per row: what the body needs of the context, and the page's arguments.

CommandResult run_app_state(const CommandContext& context, const CommandCall&) {
  // Needs a filled context, as the other handlers do: dereferencing an empty pointer is undefined
  // behaviour, not an exception that run_guarded could turn into a rejection.
  return app_state(*context.profile);
}

CommandResult run_update_settings(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](SettingsPatch patch) { return update_settings(*context.profile, patch); },
      Patch{"patch"});
}

CommandResult run_register_protocol(const CommandContext& context, const CommandCall&) {
  return register_protocol(*context.profile);
}

CommandResult run_unregister_protocol(const CommandContext& context, const CommandCall&) {
  return unregister_protocol(*context.profile);
}

CommandResult run_protocol_status(const CommandContext& context, const CommandCall&) {
  return protocol_status_answer(*context.profile);
}

CommandResult run_refresh_tasks(const CommandContext& context, const CommandCall&) {
  return refresh_tasks(*context.shell, *context.profile);
}

CommandResult run_parse_share(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string share_url, std::string password) {
        return parse_share(*context.profile, share_url, password);
      },
      Text{"shareUrl"}, Text{"password"});
}

CommandResult run_expand_share(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string share_url, std::string password, std::string dir) {
        return expand_share(*context.profile, share_url, password, dir);
      },
      Text{"shareUrl"}, Text{"password"}, Text{"dir"});
}

// allow_stack reaches create_task still optional, so no default is chosen here for a page that
// leaves it out.
CommandResult run_create_task(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string share_url, std::string password, std::vector<std::string> fids,
          std::optional<bool> allow_stack) {
        return create_task(*context.profile, share_url, password, fids, allow_stack);
      },
      Text{"shareUrl"}, Text{"password"}, TextList{"fids"}, OptionalBool{"allowStack"});
}

CommandResult run_credits(const CommandContext& context, const CommandCall&) {
  return credits(*context.profile);
}

CommandResult run_ad_start(const CommandContext& context, const CommandCall&) {
  return ad_start(*context.profile);
}

CommandResult run_ad_ping(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string session, std::string nonce) {
        return ad_ping(*context.profile, session, nonce);
      },
      Text{"session"}, Text{"nonce"});
}

CommandResult run_ad_finish(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string session, std::string nonce) {
        return ad_finish(*context.profile, session, nonce);
      },
      Text{"session"}, Text{"nonce"});
}

// The starting commands take the shared pointer to the downloads itself, while run_cancel_download
// passes the object it points to.
CommandResult run_download_task(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string task_id) {
        return download_task(*context.shell, *context.profile, context.downloads, task_id);
      },
      Text{"taskId"});
}

CommandResult run_download_single(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string task_id, std::string file_id) {
        return download_single(*context.shell, *context.profile, context.downloads, task_id,
                               file_id);
      },
      Text{"taskId"}, Text{"fileId"});
}

CommandResult run_download_dir(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string task_id, std::string dir) {
        return download_dir(*context.shell, *context.profile, context.downloads, task_id, dir);
      },
      Text{"taskId"}, Text{"dir"});
}

// The qualifier is needed: the argument's type lives in the download namespace, so a plain
// cancel_download would also find the function of that name there by argument-dependent lookup.
CommandResult run_cancel_download(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string task_id) { return commands::cancel_download(*context.downloads, task_id); },
      Text{"taskId"});
}

// The page supplies only the decision. The window it counts for comes from the call, where the
// shell has set label and id, so a page cannot name another window in its arguments. The lambda
// spells out its return type because its two return statements have different types.
CommandResult run_deeplink_decision(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](bool allow) -> CommandResult {
        auto decided =
            deeplink::deeplink_decision(*context.links, call.window_label, call.window_id, allow);
        if (!decided) return reject(decided.error());
        return nullptr;
      },
      Bool{"allow"});
}

CommandResult run_logout(const CommandContext& context, const CommandCall&) {
  return logout(*context.shell, *context.profile);
}

CommandResult run_open_web(const CommandContext& context, const CommandCall&) {
  return open_web(*context.shell, *context.profile);
}

// The body waits until the folder picker answers. Its row is a Task row, so the wait holds a pool
// thread and leaves the main thread free.
CommandResult run_choose_save_dir(const CommandContext& context, const CommandCall&) {
  return choose_save_dir(*context.shell, *context.profile);
}

CommandResult run_open_path(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string path) { return open_path(*context.shell, *context.profile, path); },
      Text{"path"});
}

CommandResult run_show_item(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string path) { return show_item(*context.shell, *context.profile, path); },
      Text{"path"});
}

CommandResult run_downloads_summary(const CommandContext& context, const CommandCall&) {
  return downloads_summary(*context.profile);
}

CommandResult run_list_downloads(const CommandContext& context, const CommandCall&) {
  return list_downloads(*context.profile);
}

CommandResult run_delete_downloads(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::vector<std::string> ids) { return delete_downloads(*context.profile, ids); },
      TextList{"ids"});
}

CommandResult run_clear_downloads(const CommandContext& context, const CommandCall&) {
  return clear_downloads(*context.profile);
}

CommandResult run_open_downloads(const CommandContext&, const CommandCall&) {
  return open_downloads();
}

CommandResult run_open_url(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call), [&](std::string url) { return open_url(*context.shell, url); }, Text{"url"});
}

CommandResult run_bind_code(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string code) { return bind_code(*context.shell, *context.profile, code); },
      Text{"code"});
}

CommandResult run_exchange_launch_token(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string token) { return exchange_launch_token(*context.profile, token); },
      Text{"token"});
}

// Uses nothing of the context, so a report can be logged whatever state the profile is in.
CommandResult run_report_contract_issue(const CommandContext&, const CommandCall& call) {
  return with_args(
      page_args(call),
      [](std::string kind, std::string name, std::vector<std::string> problems) {
        return report_contract_issue(kind, name, problems);
      },
      Text{"kind"}, Text{"name"}, TextList{"problems"});
}

CommandResult run_check_update(const CommandContext& context, const CommandCall&) {
  return check_update(*context.profile);
}

CommandResult run_install_update(const CommandContext& context, const CommandCall&) {
  return install_update(*context.shell, *context.profile);
}

CommandResult run_check_android_update(const CommandContext& context, const CommandCall&) {
  return check_android_update(*context.profile);
}

CommandResult run_install_apk(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call),
      [&](std::string version, std::string url, std::uint64_t bytes, std::string sha256) {
        // The braces fill the update's fields by position. Three of the four are strings, so
        // version, url and sha256 must keep this order: the compiler would not notice a swap.
        return install_android_update(
            *context.shell, *context.profile,
            {std::move(version), std::move(url), bytes, std::move(sha256)});
      },
      Text{"version"}, Text{"url"}, U64{"bytes"}, Text{"sha256"});
}

CommandResult run_take_update_failure(const CommandContext& context, const CommandCall&) {
  return take_update_failure(*context.profile);
}

using enum CommandKind;

// The order is the order of comparison.
constexpr CommandRow kCommandTable[] = {
    {"app_state", Main, &run_app_state},
    {"update_settings", Main, &run_update_settings},
    {"choose_save_dir", Task, &run_choose_save_dir},
    {"register_protocol", Main, &run_register_protocol},
    {"unregister_protocol", Main, &run_unregister_protocol},
    {"protocol_status", Main, &run_protocol_status},
    {"refresh_tasks", Task, &run_refresh_tasks},
    {"parse_share", Task, &run_parse_share},
    {"expand_share", Task, &run_expand_share},
    {"create_task", Task, &run_create_task},
    {"credits", Task, &run_credits},
    {"ad_start", Task, &run_ad_start},
    {"ad_ping", Task, &run_ad_ping},
    {"ad_finish", Task, &run_ad_finish},
    {"download_task", Task, &run_download_task},
    {"download_single", Task, &run_download_single},
    {"download_dir", Task, &run_download_dir},
    {"cancel_download", Main, &run_cancel_download},
    {"logout", Main, &run_logout},
    {"open_web", Task, &run_open_web},
    {"open_path", Main, &run_open_path},
    {"show_item", Main, &run_show_item},
    {"downloads_summary", Task, &run_downloads_summary},
    {"list_downloads", Task, &run_list_downloads},
    {"delete_downloads", Main, &run_delete_downloads},
    {"clear_downloads", Main, &run_clear_downloads},
    {"open_downloads", Main, &run_open_downloads},
    {"open_url", Main, &run_open_url},
    {"bind_code", Task, &run_bind_code},
    {"exchange_launch_token", Task, &run_exchange_launch_token},
    {"report_contract_issue", Main, &run_report_contract_issue},
    {"check_update", Task, &run_check_update},
    {"install_update", Task, &run_install_update},
    {"check_android_update", Task, &run_check_android_update},
    {"install_android_update", Task, &run_install_apk},
    {"take_update_failure", Main, &run_take_update_failure},
    {"deeplink_decision", Main, &run_deeplink_decision},
};

// Runs the row's handler; a body that throws becomes a rejection naming the command, so that
// no failure of a body ends the dispatcher, a pool thread or the process.
CommandResult run_guarded(const CommandRow& row, const CommandContext& context,
                          const CommandCall& call) {
  // Declared outside the try block so that both catch branches feed the one failure path below.
  std::string reason;
  try {
    // Argument errors come back from here as ordinary rejections and are passed on unlogged; only
    // a throw goes on to the code below.
    return row.handler(context, call);
  } catch (const std::exception& error) {
    // Copied into the string, because the text behind what() need not outlive the exception, which
    // ends with this block.
    reason = error.what();
  } catch (...) {
    reason = kUnknownFailure;
  }
  nlohmann::json failure = command_failed(row.name, reason);
  // get_ref throws unless the JSON value holds a string, so command_failed has to keep returning
  // plain text. Logging comes before the move on the next line, which empties the value.
  base::log_error(base::kLogCommands, failure.get_ref<const std::string&>());
  return std::unexpected(std::move(failure));
}

}  // namespace

// The rejection is a JSON string, not an object, like the texts made by reject.
nlohmann::json command_not_found(std::string_view name) {
  return base::fill(kCommandNotFound, {name});
}

nlohmann::json command_failed(std::string_view name, std::string_view reason) {
  return base::fill(kCommandFailed, {name, reason});
}

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const CommandRow> command_table() {
  return kCommandTable;
}

bool invoke_handler(const CommandContext& context, CommandCall& call) {
  return invoke_from(kCommandTable, context, call);
}

// Finds the row, then answers on the calling thread or hands the call to the pool. True means that
// the answer is taken care of here and the caller must not answer as well.
bool invoke_from(std::span<const CommandRow> table, const CommandContext& context,
                 CommandCall& call) {
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : table) {
    // Exact comparison, case included. The first match wins, so a second row with the same name
    // would never be reached.
    if (candidate.name == call.name) {
      row = &candidate;
      break;
    }
  }
  // Must come before anything touches the call: the caller still needs its responder to reject the
  // unknown name.
  if (row == nullptr) return false;

  if (row->kind == CommandKind::Main) {
    // Runs the body to its end on the calling thread, so a slow Main row holds up whatever else
    // that thread has to do.
    call.respond.answer(run_guarded(*row, context, call));
    return true;
  }
  // Only Task rows need the pool. Without one the call is rejected at once and the body does not
  // run; Main rows work regardless.
  if (context.pool == nullptr) {
    call.respond.answer(std::unexpected(command_failed(row->name, kNoWorkerPool)));
    return true;
  }
  // The pool takes copyable tasks; the call (with its answer channel) is shared by the one task.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The task outlives this function, so it captures copies. The copied context shares ownership of
  // profile, downloads and links until the task is gone, but shell and pool are raw pointers and
  // must outlive it by other means. The row is copied because the table may be a caller's
  // temporary one; its name is still a view of the caller's text. If the task is destroyed without
  // having run, the last owner of the call goes with it and the responder rejects.
  context.pool->post([row = *row, context, owned] {
    owned->respond.answer(run_guarded(row, context, *owned));
    // A large answer (a long task list) leaves its pages free in this thread's arena: they go
    // back once it is delivered.
    base::release_free_memory();
  });
  // The caller's call has been moved from by now: its responder gave up its state to the task, and
  // its name and arguments must not be read any more.
  return true;
}

}  // namespace tolvdl::commands
