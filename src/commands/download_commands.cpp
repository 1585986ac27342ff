#include "commands/download_commands.hpp"

#include "download/download_job.hpp"
#include "lib/logger.hpp"
#include "lib/text.hpp"

namespace tolvdl::commands {

CommandResult download_task(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                            const std::string& task_id) {
  download::start_download(shell, state, task_id, std::nullopt, std::nullopt);
  return nullptr;
}

CommandResult download_dir(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                           const std::string& task_id, const std::string& dir) {
  lib::log_info(lib::kLogCommands, lib::fill("下载目录 task={} dir={}", {task_id, dir}));
  download::start_download(shell, state, task_id, dir, std::nullopt);
  return nullptr;
}

CommandResult download_single(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                              const std::string& task_id, const std::string& file_id) {
  lib::log_info(lib::kLogCommands, lib::fill("下载单文件 task={} file={}", {task_id, file_id}));
  download::start_download(shell, state, task_id, std::nullopt, file_id);
  return nullptr;
}

CommandResult cancel_download(lib::AppState& state, const std::string& id) {
  lib::log_info(lib::kLogCommands, lib::fill("收到取消请求 id={}", {id}));
  return download::cancel_download(state, id);
}

}  // namespace tolvdl::commands
