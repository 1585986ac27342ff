/*
 * Gathers small pieces in a buffer of fixed size and passes them to the descriptor in large
 * writes, keeping the order in which write() got them. Bytes still gathered at the end reach the
 * file only through a last flush().
 */
#include "download/file_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvdl::download {

FileWriter::FileWriter(base::unique_fd fd, std::size_t buffer_size,
                       std::atomic<std::uint64_t>* on_disk)
    : fd_(std::move(fd)), buffer_(buffer_size), on_disk_(on_disk) {}

FileWriter FileWriter::adopt(base::unique_fd fd, std::size_t buffer_size,
                             std::atomic<std::uint64_t>* on_disk) {
  return FileWriter(std::move(fd), buffer_size, on_disk);
}

bool FileWriter::write_out(std::string_view bytes) {
  // write(2) may take fewer bytes than asked, so the loop goes on with the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (on_disk_) on_disk_->fetch_add(static_cast<std::uint64_t>(n));
  }
  return true;
}

bool FileWriter::write(std::string_view piece) {
  accepted_ += piece.size();
  if (used_ + piece.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
    return true;
  }
  // Older bytes must go out first. With a 1,048,576-byte buffer holding 1,000,000, a piece of
  // 100,000 does not fit: the buffer is flushed, then holds just the piece.
  if (!flush()) return false;
  // A piece as large as the buffer goes straight to the file.
  if (piece.size() >= buffer_.size()) return write_out(piece);
  std::memcpy(buffer_.data(), piece.data(), piece.size());
  used_ = piece.size();
  return true;
}

bool FileWriter::flush() {
  if (used_ == 0) return true;
  const bool ok = write_out(std::string_view(buffer_.data(), used_));
  used_ = 0;
  return ok;
}

}  // namespace tolvdl::download
