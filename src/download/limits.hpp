#pragma once
// Time limits and sizes of file transfers. Tests shorten the limits; the program uses these.
#include <chrono>
#include <cstddef>

namespace tolvdl::download {

struct TransferLimits {
  std::chrono::milliseconds stall{60'000};           // one wait for the next piece of body; 0: none
  std::chrono::milliseconds progress_interval{200};  // between progress events of one file
  std::chrono::milliseconds report_interval{1'000};  // between reports to the service
  std::size_t write_buffer = 1 << 20;                // bytes gathered before one write(2)
  std::size_t receive_buffer = 512 << 10;            // curl's receive buffer
  std::size_t refusal_body_cap = 64 << 10;           // what is read of a 403 body
};

}  // namespace tolvdl::download
