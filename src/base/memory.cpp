/*
 * Gives freed heap pages back to the system through malloc_trim, at once or past a size limit.
 */
#include "base/memory.hpp"

#include <malloc.h>

namespace tolvdl::base {

void release_free_memory() {
  malloc_trim(0);
}

void release_after_freeing(std::size_t bytes) {
  if (bytes >= kLargeFreed) release_free_memory();
}

}  // namespace tolvdl::base
