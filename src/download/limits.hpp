#pragma once
// Time limits and sizes of file transfers. Tests shorten the limits; the program uses these.
#include <chrono>
#include <cstddef>
#include <string>

namespace tolvdl::download {

struct TransferLimits {
  std::chrono::milliseconds stall{60'000};           // one wait for the head or body; 0: none
  std::chrono::milliseconds progress_interval{200};  // between progress events of one file
  std::chrono::milliseconds report_interval{1'000};  // between reports to the service
  std::size_t write_buffer = 1 << 20;                // bytes gathered before one write(2)
  std::size_t receive_buffer = 512 << 10;            // curl's receive buffer
  std::size_t refusal_body_cap = 64 << 10;           // what is read of a 403 body
};

// The stall limit in whole seconds, as the failure texts name it.
inline std::string stall_seconds(const TransferLimits& limits) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count());
}

}  // namespace tolvdl::download
