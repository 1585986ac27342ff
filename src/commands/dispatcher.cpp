#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "commands/arguments.hpp"
#include "commands/contract_commands.hpp"
#include "commands/link_commands.hpp"
#include "lib/logger.hpp"
#include "lib/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kCommandNotFound = "命令 {} 不存在";
constexpr std::string_view kCommandFailed = "命令 {} 执行失败: {}";
constexpr std::string_view kUnknownFailure = "未知错误";
constexpr std::string_view kNoWorkerPool = "没有可用的工作线程";

// An argument of the page: its key and how it decodes (one of the decoders of arguments.hpp).
template <auto Decode>
struct Arg {
  std::string_view key;
};
using Text = Arg<&text_arg>;
using TextList = Arg<&text_list_arg>;
using Bool = Arg<&bool_arg>;
using OptionalBool = Arg<&optional_bool_arg>;
using U64 = Arg<&u64_arg>;

// Decodes the arguments in the order given and calls the body with their values; the first
// argument that fails is the answer and the body does not run.
template <typename Body>
CommandResult with_args(const PageArgs&, Body&& body) {
  return std::forward<Body>(body)();
}

template <typename Body, auto Decode, typename... Rest>
CommandResult with_args(const PageArgs& args, Body&& body, Arg<Decode> first, Rest... rest) {
  auto value = Decode(args, first.key);
  if (!value) return std::unexpected(std::move(value).error());
  return with_args(
      args,
      [&](auto&&... later) {
        return body(std::move(*value), std::forward<decltype(later)>(later)...);
      },
      rest...);
}

PageArgs page_args(const CommandCall& call) {
  return PageArgs{call.name, call.args};
}

// One adapter per row: what the body needs of the context, and the page's arguments.

CommandResult run_open_web(const CommandContext& context, const CommandCall&) {
  return open_web(*context.shell, *context.state);
}

CommandResult run_open_downloads(const CommandContext&, const CommandCall&) {
  return open_downloads();
}

CommandResult run_open_url(const CommandContext& context, const CommandCall& call) {
  return with_args(
      page_args(call), [&](std::string url) { return open_url(*context.shell, url); }, Text{"url"});
}

CommandResult run_report_contract_issue(const CommandContext&, const CommandCall& call) {
  return with_args(
      page_args(call),
      [](std::string kind, std::string name, std::vector<std::string> problems) {
        return report_contract_issue(kind, name, problems);
      },
      Text{"kind"}, Text{"name"}, TextList{"problems"});
}

using enum CommandKind;

// The order is the order of comparison; a row not yet written keeps its place as a comment.
constexpr CommandRow kCommandTable[] = {
    // 1 app_state (main)
    // 2 update_settings (main)
    // 3 choose_save_dir (task)
    // 4 register_protocol (main)
    // 5 unregister_protocol (main)
    // 6 protocol_status (main)
    // 7 refresh_tasks (task)
    // 8 parse_share (task)
    // 9 expand_share (task)
    // 10 create_task (task)
    // 11 credits (task)
    // 12 ad_start (task)
    // 13 ad_ping (task)
    // 14 ad_finish (task)
    // 15 download_task (task)
    // 16 download_single (task)
    // 17 download_dir (task)
    // 18 cancel_download (main)
    // 19 logout (main)
    {"open_web", Task, &run_open_web},  // 20
    // 21 open_path (main)
    // 22 show_item (main)
    // 23 downloads_summary (task)
    // 24 list_downloads (task)
    // 25 delete_downloads (main)
    // 26 clear_downloads (main)
    {"open_downloads", Main, &run_open_downloads},  // 27
    {"open_url", Main, &run_open_url},              // 28
    // 29 bind_code (task)
    // 30 exchange_launch_token (task)
    {"report_contract_issue", Main, &run_report_contract_issue},  // 31
                                                                  // 32 check_update (task)
                                                                  // 33 install_update (task)
                                                                  // 34 check_android_update (task)
    // 35 install_android_update (task)
    // 36 take_update_failure (main)
    // 37 deeplink_decision (main)
};

// Runs the row's handler; a body that throws becomes a rejection naming the command, so that
// no failure of a body ends the dispatcher, a pool thread or the process.
CommandResult run_guarded(const CommandRow& row, const CommandContext& context,
                          const CommandCall& call) {
  std::string reason;
  try {
    return row.handler(context, call);
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = kUnknownFailure;
  }
  nlohmann::json failure = command_failed(row.name, reason);
  lib::log_error(lib::kLogCommands, failure.get_ref<const std::string&>());
  return std::unexpected(std::move(failure));
}

}  // namespace

nlohmann::json command_not_found(std::string_view name) {
  return lib::fill(kCommandNotFound, {name});
}

nlohmann::json command_failed(std::string_view name, std::string_view reason) {
  return lib::fill(kCommandFailed, {name, reason});
}

std::span<const CommandRow> command_table() {
  return kCommandTable;
}

bool invoke_handler(const CommandContext& context, CommandCall& call) {
  return invoke_from(kCommandTable, context, call);
}

bool invoke_from(std::span<const CommandRow> table, const CommandContext& context,
                 CommandCall& call) {
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : table) {
    if (candidate.name == call.name) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return false;

  if (row->kind == CommandKind::Main) {
    call.respond.answer(run_guarded(*row, context, call));
    return true;
  }
  if (context.pool == nullptr) {
    call.respond.answer(std::unexpected(command_failed(row->name, kNoWorkerPool)));
    return true;
  }
  // The pool takes copyable tasks; the call (with its answer channel) is shared by the one task.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  context.pool->post(
      [row = *row, context, owned] { owned->respond.answer(run_guarded(row, context, *owned)); });
  return true;
}

}  // namespace tolvdl::commands
