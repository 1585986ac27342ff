#pragma once
// The page's reports of contract mismatches it found.
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace tolvdl::commands {

// Logs "[contract] 前端校验失败 {kind}「{name}」：{problems joined by ；}" and answers null.
CommandResult report_contract_issue(const std::string& kind, const std::string& name,
                                    const std::vector<std::string>& problems);

}  // namespace tolvdl::commands
