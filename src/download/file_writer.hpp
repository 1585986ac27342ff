#pragma once
// Writes a transfer's body to its file in large writes; counts what reached the file.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace tolvdl::download {

class FileWriter {
 public:
  // Takes over an open descriptor; `on_disk` counts the bytes as they reach the file.
  static FileWriter adopt(base::unique_fd fd, std::size_t buffer_size,
                          std::atomic<std::uint64_t>* on_disk);
  FileWriter(FileWriter&& other) noexcept = default;
  FileWriter& operator=(FileWriter&&) = delete;

  // Takes a piece; false with error() set when a write to the file failed.
  bool write(std::string_view piece);
  // Writes out what is gathered.
  bool flush();
  // Bytes taken by write(), on disk or gathered.
  std::uint64_t accepted() const { return accepted_; }
  const std::string& error() const { return error_; }

 private:
  FileWriter(base::unique_fd fd, std::size_t buffer_size, std::atomic<std::uint64_t>* on_disk);
  bool write_out(std::string_view bytes);

  base::unique_fd fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t accepted_ = 0;
  std::atomic<std::uint64_t>* on_disk_ = nullptr;
  std::string error_;
};

}  // namespace tolvdl::download
