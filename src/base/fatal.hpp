#pragma once
// The end of a process that cannot go on: the message to standard error, then an abort with
// nothing unwound.
#include <string_view>

namespace tolvdl::base {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace tolvdl::base
