#pragma once
// Waiting for a condition instead of sleeping: a test goes on as soon as what it waits for
// holds, and a loaded machine only makes it slower, not wrong.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <thread>
#include <utility>

namespace tolvdl::testing {

// Often enough that a wait ends promptly, seldom enough that a cheap predicate costs nothing.
inline constexpr std::chrono::milliseconds kPollInterval{5};

// Whether `holds` became true before `until`. It is asked at once (so a deadline already past
// still asks once), then every `interval`, and a last time when the deadline is reached.
// Predicates that are costly (they read a whole log, start a process) pass a longer interval.
template <std::predicate Predicate>
[[nodiscard]] bool eventually(Predicate&& holds, std::chrono::steady_clock::time_point until,
                              std::chrono::milliseconds interval = kPollInterval) {
  while (!holds()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, until - now));
  }
  return true;
}

// The same with a deadline counted from now.
template <std::predicate Predicate>
[[nodiscard]] bool eventually(Predicate&& holds, std::chrono::milliseconds deadline,
                              std::chrono::milliseconds interval = kPollInterval) {
  return eventually(std::forward<Predicate>(holds), std::chrono::steady_clock::now() + deadline,
                    interval);
}

}  // namespace tolvdl::testing
