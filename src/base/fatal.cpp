#include "base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tolvdl::base {

void fatal(std::string_view message) noexcept {
  // write(2) rather than stdio: nothing may be half-flushed or locked at this point.
  ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  std::abort();
}

}  // namespace tolvdl::base
