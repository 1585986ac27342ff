#pragma once
// Giving freed memory back to the system. glibc keeps what a thread frees in that thread's
// arena for its next allocations, so one large answer would otherwise stay resident for good.
#include <cstddef>

namespace tolvdl::base {

// What counts as a large value freed: past this, its pages are worth handing back at once.
inline constexpr std::size_t kLargeFreed = std::size_t{1} << 20;

// Hands the free pages of every malloc arena back to the system.
void release_free_memory();

// The same, when a value of `bytes` was just freed and it was a large one.
void release_after_freeing(std::size_t bytes);

}  // namespace tolvdl::base
