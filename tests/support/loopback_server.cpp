#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvdl::testing {
namespace {

// Longest request line or header line; a client sending more is broken, not a test subject.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Chunked answers are cut into chunks of at most this size so that clients decode several.
constexpr std::size_t kChunkBytes = 8 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
constexpr int kListenBacklog = 128;

// Used when a script leaves its reason empty; a status not listed here goes out as "Unknown".
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {416, "Range Not Satisfiable"},
    {422, "Unprocessable Content"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters alone, independent of the locale, which is what header names and tokens
// need.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value such as "keep-alive, Close" holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  // For "keep-alive, Close" and "close", the first round compares "keep-alive" and drops 11
  // characters, the second trims " Close" and matches. Whole items are compared, so "closed" does
  // not match "close".
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (equals_ignoring_case(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The first match wins when a name occurs more than once. A header present with an empty value
// yields an empty string, distinct from the nullopt of an absent one.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string_view standard_reason(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "Unknown";
}

// Lowercase hexadecimal without prefix or leading zeros, as chunk sizes are written: 8192 gives
// "2000". Two digits per byte hold the largest size_t, so the conversion cannot run out of room;
// to_chars writes no terminator, hence the explicit end.
std::string hex(std::size_t value) {
  char digits[2 * sizeof(std::size_t)];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
  return std::string(digits, end);
}

// Blocks until `fd` is ready for `events`; false once the wake pipe fires (the server stops).
// Errors and hang-ups count as ready: the following call reports them.
bool wait_ready(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake descriptor is looked at first so that a stop wins over a socket that is ready at
    // the same moment.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Sleeps for `duration` unless the server stops first; false when it stopped.
bool sleep_unless_stopped(std::chrono::milliseconds duration, int wake_fd) {
  // A fixed deadline keeps the total right when a signal interrupts poll() and the loop goes round
  // again.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Rounded up because poll() takes whole milliseconds: with 0.4 ms left, rounding down would
    // give a timeout of 0 and spin until the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{wake_fd, POLLIN, 0};
    // The cap keeps a very long wait within poll()'s int argument; the loop then waits for the
    // remainder.
    const int ready =
        ::poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return false;
  }
}

// An infinite poll() returns either because the pipe became readable or with an error; EINTR is
// the one error that resumes the wait.
void wait_until_stopped(int wake_fd) {
  pollfd wake{wake_fd, POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

// One accepted socket (non-blocking) with its read buffer, kept across requests so that
// pipelined bytes are not lost.
class Connection {
 public:
  // Borrows both descriptors. serve() closes the socket after its last use here, and stop() closes
  // the pipe after joining the connection threads.
  Connection(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // False when the peer is gone or the server stops.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // would by default kill the whole test process.
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is non-blocking, so a full send buffer lands here, and the wait for room can
        // be broken by a stop. A client that does not read therefore cannot keep stop() from
        // finishing.
        if (!wait_ready(fd_, POLLOUT, wake_fd_)) return false;
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  // One line without its CRLF (a bare LF ends it too). False at end of stream, on a line longer
  // than kMaxLineBytes, or when the server stops.
  bool read_line(std::string& line) {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        std::size_t end = newline;
        // The check against start_ keeps an empty line from looking at a byte that belongs to the
        // line before it.
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        line.assign(buffer_, start_, end - start_);
        // Bytes after the newline stay buffered; they may be the body or the next pipelined
        // request.
        start_ = newline + 1;
        return true;
      }
      if (buffer_.size() - start_ > kMaxLineBytes || !fill()) return false;
    }
  }

  // Appends exactly `count` bytes to `out`.
  bool read_exact(std::size_t count, std::string& out) {
    // Drains the buffer into out and refills until the rest fits. With count 10 and 4 bytes
    // buffered, the 4 are moved, 6 remain wanted, and whatever a refill brings beyond those 6
    // stays for the next read. On failure, out keeps the part already appended.
    while (buffer_.size() - start_ < count) {
      const std::size_t available = buffer_.size() - start_;
      out.append(buffer_, start_, available);
      count -= available;
      buffer_.clear();
      start_ = 0;
      if (!fill()) return false;
    }
    out.append(buffer_, start_, count);
    start_ += count;
    return true;
  }

 private:
  // Adds at least one byte to the buffer, or returns false at end of stream, on a socket error or
  // when the server stops.
  bool fill() {
    // Consumed bytes are dropped once they make up at least half of the buffer. This bounds the
    // memory of a long-lived connection without shifting the remaining bytes on each refill.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[kReadBytes];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_ready(fd_, POLLIN, wake_fd_)) return false;
    }
  }

  int fd_;
  int wake_fd_;
  std::string buffer_;
  // Index of the first unread byte in buffer_, never beyond its size; everything before it has
  // been consumed.
  std::size_t start_ = 0;
};

// kMalformed is answered with a 400 before closing, while kEnd closes without a word because the
// peer is gone, a line was too long or the server is stopping.
enum class ReadOutcome { kRequest, kEnd, kMalformed };

// The whole text must be digits of the base: "1a" in base 16 gives 26, while "12x", "-1", " 5", an
// empty text and a value too large for size_t give nullopt.
std::optional<std::size_t> parse_size(std::string_view digits, int base) {
  std::size_t value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

ReadOutcome read_chunked_body(Connection& connection, std::string& body) {
  std::string line;
  for (;;) {
    if (!connection.read_line(line)) return ReadOutcome::kEnd;
    // A chunk extension is cut off at the semicolon, so "5;name=x" reads as size 5. Without a
    // semicolon, find() returns npos and the whole line is kept.
    const std::string_view size_text = trim_ows(std::string_view(line).substr(0, line.find(';')));
    const std::optional<std::size_t> size = parse_size(size_text, 16);
    if (!size) return ReadOutcome::kMalformed;
    if (*size == 0) break;
    // read_exact() takes the data by count, as it may hold newlines of its own; read_line() then
    // takes the CRLF that closes the chunk. Anything before that CRLF means the size did not match
    // the data.
    if (!connection.read_exact(*size, body) || !connection.read_line(line)) {
      return ReadOutcome::kEnd;
    }
    if (!line.empty()) return ReadOutcome::kMalformed;
  }
  // Trailer fields are read past, not recorded.
  do {
    if (!connection.read_line(line)) return ReadOutcome::kEnd;
  } while (!line.empty());
  return ReadOutcome::kRequest;
}

ReadOutcome read_request(Connection& connection, RecordedRequest& request) {
  std::string line;
  // Empty lines before a request line are tolerated, as between pipelined requests.
  do {
    if (!connection.read_line(line)) return ReadOutcome::kEnd;
  } while (line.empty());

  // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target starts at 4 and is 10 - 3 - 1
  // = 6 characters long.
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space =
      first_space == std::string::npos ? std::string::npos : line.find(' ', first_space + 1);
  if (second_space == std::string::npos) return ReadOutcome::kMalformed;
  request.method = line.substr(0, first_space);
  request.target = line.substr(first_space + 1, second_space - first_space - 1);
  request.version = line.substr(second_space + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/")) {
    return ReadOutcome::kMalformed;
  }

  for (;;) {
    if (!connection.read_line(line)) return ReadOutcome::kEnd;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A line starting with a blank would be a folded continuation of the header before it, which
    // is refused, as are an empty name and a line without a colon.
    if (colon == 0 || colon == std::string::npos || line.front() == ' ' || line.front() == '\t') {
      return ReadOutcome::kMalformed;
    }
    request.headers.push_back(
        {line.substr(0, colon), std::string(trim_ows(std::string_view(line).substr(colon + 1)))});
  }

  const std::optional<std::string> transfer_encoding = request.header("Transfer-Encoding");
  const std::optional<std::string> content_length = request.header("Content-Length");
  // Chunked framing takes precedence: a Content-Length sent beside it is neither parsed nor used.
  // A transfer coding without "chunked" gives no way to find the end of the body and is refused.
  const bool chunked = transfer_encoding && has_token(*transfer_encoding, "chunked");
  if (transfer_encoding && !chunked) return ReadOutcome::kMalformed;
  std::optional<std::size_t> length;
  if (!chunked && content_length) {
    length = parse_size(*content_length, 10);
    if (!length) return ReadOutcome::kMalformed;
  }

  const std::optional<std::string> expect = request.header("Expect");
  // A client that sent this header may hold back its body until the interim answer arrives, so it
  // must go out before the body is read. It is skipped when no body is due.
  if (expect && equals_ignoring_case(*expect, "100-continue") &&
      (chunked || length.value_or(0) > 0)) {
    if (!connection.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::kEnd;
  }
  if (chunked) return read_chunked_body(connection, request.body);
  if (length && !connection.read_exact(*length, request.body)) return ReadOutcome::kEnd;
  // With neither framing header the request has no body, and reading on would block waiting for
  // bytes that may never come.
  return ReadOutcome::kRequest;
}

// The default depends on the version: HTTP/1.0 closes unless the client asks for keep-alive, later
// versions stay open unless it asks for close.
bool wants_close(const RecordedRequest& request) {
  const std::optional<std::string> connection = request.header("Connection");
  if (request.version == "HTTP/1.0") return !connection || !has_token(*connection, "keep-alive");
  return connection && has_token(*connection, "close");
}

// Sends a piece of the body in the answer's framing.
bool send_body_part(Connection& connection, std::string_view part, bool chunked) {
  if (!chunked) return connection.send_all(part);
  // A part of 20000 bytes goes out as chunks of 8192, 8192 and 3616 bytes, with sizes "2000",
  // "2000" and "e20". An empty part writes nothing, which matters because a chunk of size zero
  // would end the body.
  while (!part.empty()) {
    const std::string_view chunk = part.substr(0, kChunkBytes);
    if (!connection.send_all(hex(chunk.size()) + "\r\n") || !connection.send_all(chunk) ||
        !connection.send_all("\r\n")) {
      return false;
    }
    part.remove_prefix(chunk.size());
  }
  return true;
}

// The scripted body, repeated as often as the script says, sent in pieces of the framing.
class BodySender {
 public:
  // Keeps references, so the connection, the script and the counter must outlive the sender.
  BodySender(Connection& connection, const ScriptedResponse& response,
             std::atomic<std::size_t>& sent_total)
      : connection_(connection), response_(response), sent_total_(sent_total) {}

  std::size_t size() const { return response_.body.size() * response_.body_repeat; }

  // Bytes [from, to) of the whole body.
  bool send(std::size_t from, std::size_t to) {
    // The repeated body is never built in memory; positions are mapped back into one copy. For
    // "abc" repeated 3 times, send(2, 7) sends "c", "abc" and "a". An empty body has size 0, so
    // callers that stay within size() never reach the modulo by zero.
    const std::string_view body = response_.body;
    while (from < to) {
      const std::size_t offset = from % body.size();
      const std::size_t length = std::min(body.size() - offset, to - from);
      if (!send_body_part(connection_, body.substr(offset, length), response_.chunked)) {
        return false;
      }
      // Counts payload without chunk framing, and a piece only once it was handed to the kernel
      // whole.
      sent_total_ += length;
      from += length;
    }
    return true;
  }

 private:
  Connection& connection_;
  const ScriptedResponse& response_;
  std::atomic<std::size_t>& sent_total_;
};

// Plays the script; returns whether the connection may carry another request.
bool answer(Connection& connection, const RecordedRequest& request,
            const ScriptedResponse& response, int wake_fd, std::atomic<std::size_t>& body_sent) {
  // The script's steps run in a fixed order: this delay, then closing or staying silent, then the
  // head, the pause, and the rest of the body with its hold and drip.
  if (response.delay_before_headers.count() > 0 &&
      !sleep_unless_stopped(response.delay_before_headers, wake_fd)) {
    return false;
  }
  if (response.close_without_answer) return false;
  if (response.never_answer) {
    // The connection stays open and silent, so that the client has to run into its own timeout.
    wait_until_stopped(wake_fd);
    return false;
  }

  // These statuses end at the head by definition, so neither a body nor a generated framing header
  // goes with them.
  const bool bodyless_status = (response.status >= 100 && response.status < 200) ||
                               response.status == 204 || response.status == 304;
  const bool send_body = request.method != "HEAD" && !bodyless_status;
  // A header given by the script wins over the computed one, which lets a test announce a length
  // that differs from the real body. HEAD still gets the length its body would have had.
  const bool add_length = !response.chunked && !response.omit_content_length && !bodyless_status &&
                          !find_header(response.headers, "Content-Length");
  const bool add_chunked =
      response.chunked && !bodyless_status && !find_header(response.headers, "Transfer-Encoding");

  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " +
      (response.reason.empty() ? std::string(standard_reason(response.status)) : response.reason) +
      "\r\n";
  for (const Header& header : response.headers) {
    head += header.name + ": " + header.value + "\r\n";
  }
  BodySender body(connection, response, body_sent);
  if (add_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (add_chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (!connection.send_all(head)) return false;

  const std::optional<std::string> connection_header = find_header(response.headers, "Connection");
  // Without a Content-Length from here, closing the connection is what marks the end of the body,
  // so it cannot be reused.
  const bool keep_open = !wants_close(request) && !response.omit_content_length &&
                         !(connection_header && has_token(*connection_header, "close"));
  if (!send_body) return keep_open && !response.close_after_body_bytes;

  // An early close shortens what is sent but not the announced length: a 100-byte body closed
  // after 40 still says Content-Length: 100, and the client sees it cut off.
  const std::size_t end =
      std::min(response.close_after_body_bytes.value_or(body.size()), body.size());
  std::size_t sent = 0;
  // A pause beyond the last byte to send is dropped, and so is one exactly at an early close,
  // where the connection closes at once instead.
  if (response.pause_after_body_bytes && *response.pause_after_body_bytes <= end &&
      !(response.close_after_body_bytes && *response.pause_after_body_bytes == end)) {
    const std::size_t before_pause = *response.pause_after_body_bytes;
    if (!body.send(0, before_pause) || !sleep_unless_stopped(response.pause, wake_fd)) {
      return false;
    }
    sent = before_pause;
  }
  // Without a drip the piece is everything up to the end. A drip of 0 counts as none, since pieces
  // of no bytes would never finish the loop.
  const std::size_t piece = response.drip_bytes.value_or(0) > 0 ? *response.drip_bytes : end;
  // The hold stops the body exactly at its byte, also inside a piece of the drip.
  const std::size_t hold_at =
      response.gate ? response.hold_after_body_bytes.value_or(SIZE_MAX) : SIZE_MAX;
  bool held = false;
  // Waits at the gate once, when sent stands exactly at the hold; at other positions it lets the
  // caller go on. False means the server is stopping.
  const auto pass_hold = [&] {
    if (held || sent != hold_at) return true;
    held = true;
    return response.gate->pass(wake_fd);
  };
  // Needed before the loop for a hold at byte 0 or right where the pause ended, positions the loop
  // would already have moved past.
  if (!pass_hold()) return false;
  while (sent < end) {
    std::size_t size = std::min(piece, end - sent);
    // With end 100, a drip of 30 and a hold at 50, sent goes 30, 50, 80, 100: the second piece is
    // cut to 20 to land on the hold.
    if (!held && hold_at > sent) size = std::min(size, hold_at - sent);
    if (!body.send(sent, sent + size)) return false;
    sent += size;
    // Taken before pass_hold(), which sets held. Opening the gate resumes the body at once,
    // without a drip interval on top.
    const bool at_hold = !held && sent == hold_at;
    if (!pass_hold()) return false;
    if (!at_hold && sent < end && !sleep_unless_stopped(response.drip_interval, wake_fd)) {
      return false;
    }
  }
  // Leaves before the final chunk, so a chunked body also looks cut off to the client.
  if (response.close_after_body_bytes) return false;
  if (response.chunked && !connection.send_all("0\r\n\r\n")) return false;
  return keep_open;
}

}  // namespace

// An eventfd is used instead of a condition variable so that a held answer can poll the gate and
// the wake pipe together.
Gate::Gate() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) ADD_FAILURE() << "gate: eventfd: " << std::strerror(errno);
}

Gate::~Gate() {
  if (fd_ >= 0) ::close(fd_);
}

void Gate::open() {
  // Never read back: the descriptor stays readable, so every later pass goes straight through.
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Gate::is_open() const {
  pollfd ready{fd_, POLLIN, 0};
  // A timeout of 0 makes this a look at the current state without waiting.
  return ::poll(&ready, 1, 0) > 0;
}

std::size_t Gate::reached() const {
  return reached_.load();
}

bool Gate::pass(int wake_fd) {
  // Counted before the wait, so a test can watch reached() to learn that an answer has arrived at
  // the gate, then act, then call open(). The count does not go down again.
  ++reached_;
  return wait_ready(fd_, POLLIN, wake_fd);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// For "/a?b=1" this is "/a"; without a query, find() returns npos and the whole target is
// returned.
std::string RecordedRequest::path() const {
  return target.substr(0, target.find('?'));
}

struct LoopbackServer::Impl {
  // Called from the connection threads without the mutex held, so with several connections it may
  // run concurrently and must guard any state it shares.
  Handler handler;
  int listen_fd = -1;
  int wake_read = -1;  // readable once stop() began; never drained, so it wakes every poll
  int wake_write = -1;
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards requests, connections and connection_threads.
  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  // Finished threads stay here too, until stop() joins them.
  std::vector<std::thread> connection_threads;
  std::atomic<std::size_t> body_bytes_sent{0};

  std::mutex stop_mutex;  // held through all of stop() so that a second caller waits for the first
  bool stopped = false;

  void start();
  void accept_loop();
  void serve(int fd, std::size_t index);
  ScriptedResponse run_handler(const RecordedRequest& request);
  void stop();
};

void LoopbackServer::Impl::start() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "loopback server: pipe2: " << std::strerror(errno);
    return;
  }
  wake_read = pipe_fds[0];
  wake_write = pipe_fds[1];

  // Non-blocking because a client can vanish between poll() and accept4(); a blocking accept would
  // then hang where the wake pipe cannot reach it.
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, which lets the kernel choose a free one; getsockname() then
  // writes the choice back into address.
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, kListenBacklog) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "loopback server: cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    return;
  }
  port = ntohs(address.sin_port);
  // The socket is already listening here, so clients may connect as soon as the constructor
  // returns, even before this thread first runs.
  accept_thread = std::thread([this] { accept_loop(); });
}

void LoopbackServer::Impl::accept_loop() {
  for (;;) {
    if (!wait_ready(listen_fd, POLLIN, wake_read)) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These concern a single attempt, such as a client that left early, so the loop goes on;
      // other errors fail the test and end accepting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      ADD_FAILURE() << "loopback server: accept: " << std::strerror(errno);
      return;
    }
    // Small scripted pieces (a few bytes before a pause) must leave at once, not wait for an ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex);
    const std::size_t index = connections++;
    try {
      connection_threads.emplace_back([this, fd, index] { serve(fd, index); });
    } catch (const std::system_error& error) {
      ::close(fd);
      ADD_FAILURE() << "loopback server: no thread for a connection: " << error.what();
    }
  }
}

ScriptedResponse LoopbackServer::Impl::run_handler(const RecordedRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "loopback server: handler threw on " << request.method << " " << request.target
                  << ": " << error.what();
  } catch (...) {
    ADD_FAILURE() << "loopback server: handler threw on " << request.method << " "
                  << request.target;
  }
  // The exception must not leave the connection thread, where it would terminate the process. The
  // Connection header makes answer() close afterwards.
  ScriptedResponse failed = text_response(500, "handler threw");
  failed.headers.push_back({"Connection", "close"});
  return failed;
}

void LoopbackServer::Impl::serve(int fd, std::size_t index) {
  Connection connection(fd, wake_read);
  for (;;) {
    RecordedRequest request;
    const ReadOutcome outcome = read_request(connection, request);
    if (outcome == ReadOutcome::kEnd) break;
    if (outcome == ReadOutcome::kMalformed) {
      connection.send_all(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    request.connection = index;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs and the answer starts, so a client that has its answer
      // can count on the request being visible. Malformed and incomplete requests are not
      // recorded.
      requests.push_back(request);
    }
    recorded.notify_all();
    // The script is a temporary that lives until answer() returns, long enough for the references
    // taken there.
    if (!answer(connection, request, run_handler(request), wake_read, body_bytes_sent)) break;
  }
  ::close(fd);
}

// Must not be called from a handler: it joins the connection threads, and the caller's own would
// be among them.
void LoopbackServer::Impl::stop() {
  std::lock_guard stop_lock(stop_mutex);
  if (stopped) return;
  stopped = true;
  if (wake_write >= 0) {
    const char byte = 1;
    while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // Joined first, because after this no new connection thread can be added to the list taken
  // below.
  if (accept_thread.joinable()) accept_thread.join();
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  std::vector<std::thread> threads;
  {
    // The list is taken out under the lock but joined without it: a connection thread may still
    // need the mutex to record a request, and joining while holding it would deadlock.
    std::lock_guard lock(mutex);
    threads.swap(connection_threads);
  }
  for (std::thread& thread : threads) thread.join();
  // Closed last, since until the joins above the other threads may still be polling the read end.
  for (int* fd : {&wake_read, &wake_write}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  // The handler must be in place before start(), as a connection may call it right away.
  impl_->handler = std::move(handler);
  impl_->start();
}

LoopbackServer::~LoopbackServer() {
  stop();
}

// 0 when start() could not listen.
std::uint16_t LoopbackServer::port() const {
  return impl_->port;
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy, so the caller can inspect it while further requests are being recorded.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool LoopbackServer::wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  // Returns true at once if enough requests are already recorded, and false if the deadline passes
  // first.
  return impl_->recorded.wait_for(lock, deadline, [&] { return impl_->requests.size() >= count; });
}

std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Bytes accepted by the kernel for sending; the client may not have read them yet.
std::size_t LoopbackServer::body_bytes_sent() const {
  return impl_->body_bytes_sent.load();
}

void LoopbackServer::stop() {
  impl_->stop();
}

ScriptedResponse json_response(int status, std::string body) {
  return text_response(status, std::move(body), "application/json");
}

ScriptedResponse text_response(int status, std::string body, std::string content_type) {
  ScriptedResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::move(content_type)});
  response.body = std::move(body);
  return response;
}

ScriptedResponse redirect_response(std::string location, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

namespace {

// A socket bound to a port on 127.0.0.1 that the kernel picks, and that port; -1 and 0 when none.
std::pair<int, std::uint16_t> bound_loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

std::uint16_t closed_port() {
  // A bound socket that never listens answers every connection attempt with a reset.
  static const std::uint16_t port = [] {
    const auto [fd, bound] = bound_loopback_socket();
    if (fd < 0) ADD_FAILURE() << "closed_port: cannot bind on 127.0.0.1: " << std::strerror(errno);
    return bound;
  }();
  return port;
}

// Unlike closed_port(), the socket is closed again so that the caller can bind the port itself.
// Nothing reserves it in between, so another process may take it first. Returns 0 when no port
// could be bound.
std::uint16_t unused_port() {
  const auto [fd, port] = bound_loopback_socket();
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tolvdl::testing
