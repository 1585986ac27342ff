/*
 * Turns a page's report of a contract mismatch into a single error log entry.
 */
#include "commands/contract_commands.hpp"

#include "base/logger.hpp"
#include "base/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kPageReport = "[contract] 前端校验失败 {}「{}」：{}";
constexpr std::string_view kProblemSeparator = "；";

}  // namespace

CommandResult report_contract_issue(const std::string& kind, const std::string& name,
                                    const std::vector<std::string>& problems) {
  // An empty list leaves this empty, so the entry ends after its colon; problems a and b give a；b.
  std::string joined;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined.append(kProblemSeparator);
    joined.append(problems[i]);
  }
  base::log_error(base::kLogCommands, base::fill(kPageReport, {kind, name, joined}));
  return nlohmann::json(nullptr);
}

}  // namespace tolvdl::commands
