/*
 * Connects the download commands to the download engine. The three starting commands call
 * start_download alike and differ only in its last two arguments: a folder, a file, or neither for
 * the whole task. They answer null as soon as that call returns, so the answer says nothing about
 * the job's outcome. cancel_download instead passes the engine's result on to the page.
 */
#include "commands/download_commands.hpp"

#include "base/logger.hpp"
#include "base/text.hpp"
#include "download/download_job.hpp"

namespace tolvdl::commands {

CommandResult download_task(base::Shell& shell, const store::Profile& profile,
                            const std::shared_ptr<download::Downloads>& downloads,
                            const std::string& task_id) {
  download::start_download(shell, profile, downloads, task_id, std::nullopt, std::nullopt);
  return nullptr;
}

CommandResult download_dir(base::Shell& shell, const store::Profile& profile,
                           const std::shared_ptr<download::Downloads>& downloads,
                           const std::string& task_id, const std::string& dir) {
  base::log_info(base::kLogCommands, base::fill("下载目录 task={} dir={}", {task_id, dir}));
  download::start_download(shell, profile, downloads, task_id, dir, std::nullopt);
  return nullptr;
}

CommandResult download_single(base::Shell& shell, const store::Profile& profile,
                              const std::shared_ptr<download::Downloads>& downloads,
                              const std::string& task_id, const std::string& file_id) {
  base::log_info(base::kLogCommands, base::fill("下载单文件 task={} file={}", {task_id, file_id}));
  download::start_download(shell, profile, downloads, task_id, std::nullopt, file_id);
  return nullptr;
}

CommandResult cancel_download(download::Downloads& downloads, const std::string& id) {
  base::log_info(base::kLogCommands, base::fill("收到取消请求 id={}", {id}));
  // The namespace matters: it selects the engine's function rather than this one, which has the
  // same name and takes the same arguments.
  return download::cancel_download(downloads, id);
}

}  // namespace tolvdl::commands
