#pragma once
// The commands that start and stop download jobs. Starting answers at once; what happens to the
// files reaches the page as events and notices.
#include <memory>
#include <string>

#include "commands/command.hpp"

namespace tolvdl::commands {

CommandResult download_task(base::Shell& shell, const store::Profile& profile,
                            const std::shared_ptr<download::Downloads>& downloads,
                            const std::string& task_id);
CommandResult download_dir(base::Shell& shell, const store::Profile& profile,
                           const std::shared_ptr<download::Downloads>& downloads,
                           const std::string& task_id, const std::string& dir);
CommandResult download_single(base::Shell& shell, const store::Profile& profile,
                              const std::shared_ptr<download::Downloads>& downloads,
                              const std::string& task_id, const std::string& file_id);
// True when a job's flag was found under the id (a task id or a file's local id).
CommandResult cancel_download(download::Downloads& downloads, const std::string& id);

}  // namespace tolvdl::commands
