#pragma once
// Scripted HTTP/1.1 server on 127.0.0.1 for integration tests. Every request is recorded, a
// handler written by the test picks the answer, and the answer can stall, pause, or break off
// at a chosen byte, so that clients meet the faults of real servers on a real socket.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::testing {

struct Header {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path plus query, as sent
  std::string version;
  std::vector<Header> headers;  // in the order received, names as sent
  std::string body;             // after Content-Length or chunked decoding
  std::size_t connection = 0;   // index of the connection it came on, in accept order

  // Case-insensitive; the first match.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// Holds answers back at a chosen body byte until the test opens it, so that a test can act while
// a transfer is provably under way, whatever the machine's speed. It counts the answers that
// reached it. Shared between the test and the answers that wait at it.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open();  // every answer waiting at the gate, and every later one, goes on; idempotent
  bool is_open() const;
  std::size_t reached() const;  // answers that came to the gate so far

  // For the server: waits until the gate opens; false when `wake_fd` turns readable first.
  bool pass(int wake_fd);

 private:
  int fd_ = -1;  // an eventfd, readable once open
  std::atomic<std::size_t> reached_{0};
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;           // empty: the standard phrase for the status
  std::vector<Header> headers;  // written exactly as given
  std::string body;
  // The body is sent this many times over as one body (its framing counts every copy), so that
  // a large answer needs no large script. The byte counts below are counted in that whole body.
  std::size_t body_repeat = 1;
  // Stall before a single byte of the answer is sent.
  std::chrono::milliseconds delay_before_headers{0};
  // Send this many body bytes (0: right after the headers), then pause, then go on.
  std::optional<std::size_t> pause_after_body_bytes;
  std::chrono::milliseconds pause{0};
  // Send this many body bytes, then close the connection instead of finishing the framing.
  std::optional<std::size_t> close_after_body_bytes;
  // Send the rest of the body (after any pause) in pieces of this many bytes, waiting
  // `drip_interval` after each piece but the last: a slow server, not a stalled one.
  std::optional<std::size_t> drip_bytes;
  std::chrono::milliseconds drip_interval{0};
  // With a gate: send this many body bytes (dripped as above), then wait until the gate opens
  // or the server stops.
  std::optional<std::size_t> hold_after_body_bytes;
  std::shared_ptr<Gate> gate;
  bool chunked = false;               // Transfer-Encoding: chunked instead of Content-Length
  bool omit_content_length = false;   // the body ends where the connection closes
  bool close_without_answer = false;  // close the connection without sending a byte
  bool never_answer = false;          // stay silent until the server stops
};

// Runs on the connection's own thread, after the request was recorded. It must not call stop(),
// and it must return: the server's stop waits for it (scripted stalls belong in the response).
using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

// Framing added to the scripted headers: Content-Length (or Transfer-Encoding: chunked) unless
// the script already names that header or omits it; nothing else, no Date. A HEAD answer carries
// the length its body would have. The connection stays open for the next request unless the
// request or the scripted headers say `Connection: close`, the request is HTTP/1.0 without
// keep-alive, or the answer is delimited by the close itself.
//
// A failure to listen, and a handler that throws, are reported as test failures; a throwing
// handler's request is answered with 500.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler);  // listens at once, on a port the kernel picks
  ~LoopbackServer();                         // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;    // 0 when listening failed
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Everything recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Whether at least `count` requests were recorded before `deadline` passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;
  std::size_t connection_count() const;  // connections accepted so far
  // Body bytes of every answer so far, counted piece by piece as the socket takes them: short
  // of the body when the client went away before it was sent.
  std::size_t body_bytes_sent() const;

  // Closes every socket, cuts every scripted delay short and joins all threads; idempotent.
  // What was recorded stays readable.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

ScriptedResponse json_response(int status, std::string body);
ScriptedResponse text_response(int status, std::string body,
                               std::string content_type = "text/plain; charset=utf-8");
ScriptedResponse redirect_response(std::string location, int status = 302);

// A port on 127.0.0.1 where connecting is refused. The port stays bound (without listening) for
// the life of the process, so no other socket can take it over between tests.
std::uint16_t closed_port();

// A port on 127.0.0.1 that no socket holds at the time of the call, for a server of another
// program to listen on (some other socket may take it first); 0 when none can be had.
std::uint16_t unused_port();

}  // namespace tolvdl::testing
