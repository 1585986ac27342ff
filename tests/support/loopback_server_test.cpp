/*
 * Drives the server over real sockets with two clients and compares what it recorded with what the
 * client received. CurlClient shows how a complete HTTP library judges an answer, while RawClient
 * sends handwritten bytes and sees framing and closes directly. The table-driven tests build a
 * fresh server and client for each case, so recordings, counters and open connections do not carry
 * over. Handlers run on server threads and may capture test locals by reference; those locals are
 * declared before the server and so outlive it. Scripted delays are checked against lower bounds
 * and stop() against a very wide upper one, so a slow machine does not fail them.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvdl::testing::closed_port;
using tolvdl::testing::json_response;
using tolvdl::testing::LoopbackServer;
using tolvdl::testing::RecordedRequest;
using tolvdl::testing::redirect_response;
using tolvdl::testing::ScriptedResponse;
using tolvdl::testing::text_response;
using Clock = std::chrono::steady_clock;

// Bound for steps that normally take milliseconds; only reached when something is broken.
constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event
// A scripted stall far longer than any test may take: stop() must cut it short.
constexpr auto kLongStall = 60s;

// Repeats the alphabet, so byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again. A lost, doubled
// or reordered piece shows up as a mismatch unless it shifts the text by a multiple of 26, which a
// body of one repeated character would never reveal.
std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// What perform() should send. The body goes out only with method POST; with another method it is
// ignored. Each header is one complete "Name: value" line.
struct CurlCall {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  bool follow_redirects = false;
};

// The outcome of one perform(). With redirects followed, `status` belongs to the last answer while
// `head` holds the header lines of all of them. Both durations count from just before the transfer
// starts, and `first_header_after` stays zero when no header line arrived.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;  // every header line of every answer, as received
  std::string body;
  Clock::duration first_header_after{};
  Clock::duration elapsed{};
};

// One easy handle, so that consecutive calls may reuse the connection.
class CurlClient {
 public:
  CurlClient() {
    // A function-local static runs the global initialisation once per process, however many
    // clients are built; its result is still checked for each client.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    EXPECT_EQ(init, CURLE_OK);
    handle_ = curl_easy_init();
  }
  ~CurlClient() { curl_easy_cleanup(handle_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlResult perform(const std::string& url, const CurlCall& call = {}) {
    Transfer transfer;
    // The reset drops every option of the previous call, including its pointers to a header list
    // and a Transfer that no longer exist, but keeps live connections. That is what lets a second
    // call reuse the first one's connection.
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // Caps the whole transfer at 20 seconds, so a server that never finishes shows up as a curl
    // error code instead of a hung test.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, call.follow_redirects ? 1L : 0L);
    if (call.method == "HEAD") {
      // Tells curl to expect no body. Merely renaming the method to HEAD would leave it waiting
      // for the bytes that Content-Length announces.
      curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    } else if (call.method == "POST") {
      // curl keeps this pointer without copying the data, so `call.body` must stay alive until the
      // transfer ends; the reference parameter ensures that. The explicit size lets a body contain
      // zero bytes.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.body.c_str());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    } else if (call.method != "GET") {
      curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers) {
      headers = curl_slist_append(headers, header.c_str());
    }
    // The list is borrowed too, so it is freed only after the transfer. With no extra headers it
    // is null, which leaves curl's own headers as they are.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);

    transfer.started = Clock::now();
    transfer.result.code = curl_easy_perform(handle_);
    transfer.result.elapsed = Clock::now() - transfer.started;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &transfer.result.status);
    curl_slist_free_all(headers);
    return transfer.result;
  }

 private:
  // State that curl's callbacks fill in while perform() runs. They are static because curl takes
  // plain function pointers; the object reaches them through the `self` argument, set with
  // HEADERDATA and WRITEDATA.
  struct Transfer {
    CurlResult result;
    Clock::time_point started;
    bool header_seen = false;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
      auto* transfer = static_cast<Transfer*>(self);
      // Only the first line sets the time, so later lines, and the headers of a redirect's second
      // answer, do not overwrite it.
      if (!transfer->header_seen) {
        transfer->header_seen = true;
        transfer->result.first_header_after = Clock::now() - transfer->started;
      }
      transfer->result.head.append(data, size * count);
      // curl treats any count other than the one it passed in as a write error and aborts the
      // transfer, so both callbacks report everything as taken.
      return size * count;
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
      static_cast<Transfer*>(self)->result.body.append(data, size * count);
      return size * count;
    }
  };

  CURL* handle_ = nullptr;
};

// One answer cut out of the stream by RawClient::read_answer, with the body exactly as sent.
struct RawAnswer {
  std::string head;  // status line and headers, with the blank line
  std::string body;
};

// A socket client for what curl hides: exact bytes, pipelining, the moment the server closes.
class RawClient {
 public:
  // A fixed receive buffer turns off the kernel's growing it, so that a client that stops
  // reading soon blocks the server's writes.
  explicit RawClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the window scale that TCP offers is settled during the
    // handshake.
    if (receive_buffer) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Records a failure without ending the test. The object still exists afterwards, and its
      // send() then returns false, which the callers assert on.
      ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would kill the test process.
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Until `marker` is buffered; false at end of stream or past the deadline.
  bool read_until(std::string_view marker) {
    // The deadline is fixed once for the whole wait, so a server that trickles bytes cannot extend
    // it with each piece. The marker and everything around it stay in the buffer for read_answer()
    // or take().
    const auto deadline = Clock::now() + kDeadline;
    while (buffer_.find(marker) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }

  // Until the server closes (a reset counts); false past the deadline.
  bool read_to_end() {
    const auto deadline = Clock::now() + kDeadline;
    while (fill(deadline)) {
    }
    // fill() returns false both at the end of the stream and at the deadline; only the first sets
    // `ended_`, so this tells a close from a timeout.
    return ended_;
  }

  // One answer framed by its Content-Length; a HEAD answer has no body whatever it says.
  std::optional<RawAnswer> read_answer(bool to_head = false) {
    if (!read_until("\r\n\r\n")) return std::nullopt;
    // Bytes left over from an earlier answer, such as a body wrongly sent to a HEAD request, would
    // stand here in front of the status line and be caught.
    if (!buffer_.starts_with("HTTP/1.1 ")) {
      ADD_FAILURE() << "not the start of an answer: " << buffer_;
      return std::nullopt;
    }
    const std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    RawAnswer answer{buffer_.substr(0, head_end), {}};
    std::size_t length = 0;
    if (!to_head) {
      const std::size_t field = answer.head.find("\r\nContent-Length: ");
      // The searched text "\r\nContent-Length: " is 18 characters long, so the number starts at
      // `field + 18`, and stoul stops at the carriage return. Without the header the length stays
      // 0 and the body comes back empty, so this does not suit chunked answers or those delimited
      // by the close.
      if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 18));
    }
    const auto deadline = Clock::now() + kDeadline;
    while (buffer_.size() < head_end + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    answer.body = buffer_.substr(head_end, length);
    // Removes just this answer. With pipelining, one read may already have brought in the start of
    // the next one, which has to stay for the following call.
    buffer_.erase(0, head_end + length);
    return answer;
  }

  // Hands over everything received so far and leaves the buffer empty, so that later reads start
  // afresh.
  std::string take() { return std::exchange(buffer_, {}); }

 private:
  // Waits for data and appends at most one chunk of it. False means the deadline passed, the wait
  // failed, or the stream ended; only the last sets `ended_`.
  bool fill(Clock::time_point deadline) {
    // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of counting as already
    // expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[64 * 1024];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end.
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// The odd spacing in X-Device-Id checks that blanks around a value are dropped while the one
// inside is kept: "   dev 1 " is recorded as "dev 1". The lengths can be counted by hand: {"id":7}
// has 8 bytes and {"name":"x"} has 12.
TEST(LoopbackServer, RecordsTheRequestAndAnswersAsScripted) {
  LoopbackServer server([](const RecordedRequest&) { return json_response(201, R"({"id":7})"); });
  CurlClient client;
  const CurlResult result =
      client.perform(server.base_url() + "/api/items?page=2&q=a%20b",
                     {.method = "POST",
                      .body = R"({"name":"x"})",
                      .headers = {"Content-Type: application/json", "X-Device-Id:   dev 1 "}});

  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, R"({"id":7})");
  EXPECT_NE(result.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(result.head.find("\r\nContent-Length: 8\r\n"), std::string::npos);

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/items?page=2&q=a%20b");
  EXPECT_EQ(request.path(), "/api/items");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, R"({"name":"x"})");
  ASSERT_FALSE(request.headers.empty());
  EXPECT_EQ(request.headers.front().name, "Host");
  EXPECT_EQ(request.headers.front().value, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("x-device-id"), "dev 1");
  EXPECT_EQ(request.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), "12");
  EXPECT_EQ(request.header("X-Absent"), std::nullopt);
}

// Covers the optional parts of chunked coding: the first chunk carries an extension and a trailer
// follows the last one. Neither may end up in the body, which is the 5 bytes "hello" plus the 6
// bytes " world".
TEST(LoopbackServer, ReadsChunkedRequestBodyAfterSending100Continue) {
  LoopbackServer server([](const RecordedRequest&) { return text_response(200, "stored"); });
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  "Expect: 100-continue\r\n\r\n"));

  // The body is held back until the interim answer arrives, as clients do.
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_EQ(client.take(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The headers have been read by now, but a request is recorded only once its body is complete.
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(client.send("5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  const std::optional<RawAnswer> answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answer->body, "stored");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().front().body, "hello world");
}

// Tells reuse from a new connection by the recorded index: the first four requests share
// connection 0, and the second client gets 1. The order is certain because /e is sent only after
// the answers to the others were read.
TEST(LoopbackServer, ServesSeveralRequestsOnOneConnection) {
  LoopbackServer server([](const RecordedRequest& request) {
    return text_response(200, "body of " + request.path());
  });
  RawClient client(server.port());

  // A HEAD answer announces the length but sends no body: a stray body would be read as the
  // start of the next answer.
  ASSERT_TRUE(client.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<RawAnswer> answer = client.read_answer(/*to_head=*/true);
  ASSERT_TRUE(answer);
  // "body of /a" has 10 bytes, the length a GET would have been given.
  EXPECT_NE(answer->head.find("\r\nContent-Length: 10\r\n"), std::string::npos);

  ASSERT_TRUE(client.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "body of /b");

  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(
      client.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /d "
                  "HTTP/1.1\r\nHost: x\r\n\r\n"));
  // In the pipelined write "GET" directly follows "abc", so the server must stop reading the first
  // body after exactly 3 bytes and keep the rest as the next request.
  for (const std::string_view expected : {"body of /c", "body of /d"}) {
    answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, expected);
  }

  RawClient second(server.port());
  ASSERT_TRUE(second.send("GET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second.read_answer());

  EXPECT_EQ(server.connection_count(), 2u);
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"/a", 0}, {"/b", 0}, {"/c", 0}, {"/d", 0}, {"/e", 1}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(std::pair(requests[i].path(), requests[i].connection), expected[i]);
  }
  EXPECT_EQ(requests[2].body, "abc");

  const auto before = Clock::now();
  // Only five requests were made, so waiting for a sixth must use up the full 50 ms before it
  // gives up.
  EXPECT_FALSE(server.wait_for_requests(6, 50ms));
  EXPECT_GE(Clock::now() - before, 50ms);
}

// Each case gives one reason to close. read_to_end() returning true is the proof: had the server
// kept the connection open, the wait would run into its deadline and fail.
TEST(LoopbackServer, ClosesTheConnectionWhenTheExchangeSaysSo) {
  // Starts from a plain 200 answer and applies one change, so each case shows only what sets it
  // apart.
  auto with = [](auto change) {
    ScriptedResponse response = text_response(200, "done");
    change(response);
    return response;
  };
  struct Case {
    std::string name;
    std::string request;
    ScriptedResponse response;
    std::string body;  // what the client gets before the close
    bool content_length;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"request asks to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       text_response(200, "done"), "done", true},
      {"HTTP/1.0 request", "GET / HTTP/1.0\r\n\r\n", text_response(200, "done"), "done", true},
      {"scripted Connection: close", get, with([](ScriptedResponse& r) {
         r.headers.push_back({"Connection", "close"});
       }),
       "done", true},
      {"body delimited by the close", get,
       with([](ScriptedResponse& r) { r.omit_content_length = true; }), "done", false},
      {"early close", get, with([](ScriptedResponse& r) { r.close_after_body_bytes = 2; }), "do",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LoopbackServer server([&](const RecordedRequest&) { return test.response; });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(test.request));
    ASSERT_TRUE(client.read_to_end());
    const std::string received = client.take();
    const std::size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << received;
    EXPECT_EQ(received.substr(head_end + 4), test.body);
    // The early close still announces all 4 bytes of "done" although only "do" arrives; without
    // that mismatch a client could not tell that the body was cut. The answer delimited by the
    // close must not name a length at all.
    EXPECT_EQ(received.find("Content-Length: 4\r\n") != std::string::npos, test.content_length);
  }
}

// curl hands over the decoded body but the headers as received, so the same result shows that the
// answer was chunked and that its chunks add up to the original 50,000 bytes.
TEST(LoopbackServer, ChunkedAnswerIsDecodedByCurl) {
  const std::string body = pattern_body(50'000);
  LoopbackServer server([&](const RecordedRequest&) {
    ScriptedResponse response = text_response(200, body, "application/octet-stream");
    response.chunked = true;
    return response;
  });
  CurlClient client;
  const CurlResult result = client.perform(server.base_url() + "/file");
  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.body, body);
  EXPECT_NE(result.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(result.head.find("Content-Length"), std::string::npos);
}

// The piece has 1000 bytes, not a multiple of 26, so the alphabet breaks off and restarts at 'a'
// at each seam, and a wrong join is visible. Sent 300 times it makes 300,000 bytes, and a cut at
// 2500 falls 500 bytes into the third copy.
TEST(LoopbackServer, ARepeatedBodyIsOneBodyInEveryFraming) {
  const std::string piece = pattern_body(1000);
  std::string whole;
  for (int i = 0; i < 300; ++i) whole += piece;
  struct Case {
    std::string name;
    void (*change)(ScriptedResponse&);
    CURLcode code;
    std::size_t received;
    const char* framing;  // none: the close ends the body
  };
  const Case cases[] = {
      {"Content-Length", [](ScriptedResponse&) {}, CURLE_OK, whole.size(),
       "\r\nContent-Length: 300000\r\n"},
      {"chunked", [](ScriptedResponse& r) { r.chunked = true; }, CURLE_OK, whole.size(),
       "\r\nTransfer-Encoding: chunked\r\n"},
      {"delimited by the close", [](ScriptedResponse& r) { r.omit_content_length = true; },
       CURLE_OK, whole.size(), nullptr},
      {"cut in its third copy", [](ScriptedResponse& r) { r.close_after_body_bytes = 2500; },
       CURLE_PARTIAL_FILE, 2500, "\r\nContent-Length: 300000\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LoopbackServer server([&](const RecordedRequest&) {
      ScriptedResponse response = text_response(200, piece);
      response.body_repeat = 300;
      test.change(response);
      return response;
    });
    CurlClient client;
    const CurlResult result = client.perform(server.base_url() + "/file");
    EXPECT_EQ(result.code, test.code) << curl_easy_strerror(result.code);
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size, not two bodies of
    // up to 300,000 bytes.
    EXPECT_TRUE(result.body == whole.substr(0, test.received)) << result.body.size();
    if (test.framing) {
      EXPECT_NE(result.head.find(test.framing), std::string::npos) << result.head;
    } else {
      EXPECT_EQ(result.head.find("Content-Length"), std::string::npos) << result.head;
      EXPECT_EQ(result.head.find("Transfer-Encoding"), std::string::npos) << result.head;
    }
    // The client can have the last byte before the server's thread has counted it. stop() joins
    // the threads, so the count is final when it is read.
    server.stop();
    EXPECT_EQ(server.body_bytes_sent(), test.received);
  }
}

// Pins the curl code for each kind of break. A body cut short of its announced length or its last
// chunk is a partial file, and a close before any byte is "got nothing". With no framing, the
// close is the regular end and the transfer succeeds.
TEST(LoopbackServer, BrokenAnswersReachCurlAsTheyWould) {
  const std::string body = "0123456789";
  struct Case {
    std::string name;
    ScriptedResponse response;
    CURLcode code;
    std::string body;
  };
  auto scripted = [&](auto change) {
    ScriptedResponse response = text_response(200, body);
    change(response);
    return response;
  };
  const std::vector<Case> cases = {
      {"early close with Content-Length",
       scripted([](ScriptedResponse& r) { r.close_after_body_bytes = 5; }), CURLE_PARTIAL_FILE,
       "01234"},
      {"early close while chunked", scripted([](ScriptedResponse& r) {
         r.chunked = true;
         r.close_after_body_bytes = 5;
       }),
       CURLE_PARTIAL_FILE, "01234"},
      {"close right after the headers",
       scripted([](ScriptedResponse& r) { r.close_after_body_bytes = 0; }), CURLE_PARTIAL_FILE, ""},
      {"close without an answer",
       scripted([](ScriptedResponse& r) { r.close_without_answer = true; }), CURLE_GOT_NOTHING, ""},
      {"body delimited by the close",
       scripted([](ScriptedResponse& r) { r.omit_content_length = true; }), CURLE_OK, body},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LoopbackServer server([&](const RecordedRequest&) { return test.response; });
    // A new client per case means a new connection. On a reused one curl may take a close without
    // an answer for a stale connection and send the request again.
    CurlClient client;
    const CurlResult result = client.perform(server.base_url() + "/file");
    EXPECT_EQ(result.code, test.code) << curl_easy_strerror(result.code);
    EXPECT_EQ(result.body, test.body);
  }
}

// The client's clock starts before the request is sent, so the elapsed time includes the whole 300
// ms hold. The body must still arrive complete, which shows that the pause splits it without
// losing or repeating bytes on either side of byte 3 or byte 9,000.
TEST(LoopbackServer, DelaysAndPausesHoldTheAnswerBack) {
  constexpr auto kHold = 300ms;
  const std::string body = pattern_body(20'000);
  struct Case {
    std::string name;
    ScriptedResponse response;
    bool headers_held;  // whether even the first header line waits
  };
  auto scripted = [&](auto change) {
    ScriptedResponse response = text_response(200, body);
    change(response);
    return response;
  };
  const std::vector<Case> cases = {
      {"delay before headers",
       scripted([&](ScriptedResponse& r) { r.delay_before_headers = kHold; }), true},
      {"pause inside the body", scripted([&](ScriptedResponse& r) {
         r.pause_after_body_bytes = 3;
         r.pause = kHold;
       }),
       false},
      {"pause inside a chunked body", scripted([&](ScriptedResponse& r) {
         r.chunked = true;
         r.pause_after_body_bytes = 9'000;
         r.pause = kHold;
       }),
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LoopbackServer server([&](const RecordedRequest&) { return test.response; });
    CurlClient client;
    const CurlResult result = client.perform(server.base_url() + "/file");
    ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
    EXPECT_EQ(result.body, body);
    EXPECT_GE(result.elapsed, kHold);
    // Only the first case says anything about the headers. In the others the hold comes after
    // them, but how soon they arrive depends on the machine, so no upper bound is set.
    if (test.headers_held) {
      EXPECT_GE(result.first_header_after, kHold);
    }
  }
}

// Each case blocks the connection's thread in a different place: before the answer, within the
// body, in endless silence and in a full socket. stop() has to wake it from all four, and the 30 s
// limit lies well below the 60 s stall.
TEST(LoopbackServer, StopReturnsPromptlyWhileAnswersStall) {
  // Only a hang bound: a stop that waited for the scripted stall would take all of it.
  constexpr auto kPromptStop = kLongStall / 2;
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string_view received_first;  // what arrives before the stall sets in
  };
  ScriptedResponse delayed;
  delayed.delay_before_headers = kLongStall;
  ScriptedResponse paused = text_response(200, "abcdef");
  paused.pause_after_body_bytes = 2;
  paused.pause = kLongStall;
  ScriptedResponse silent;
  silent.never_answer = true;
  // Far more than the socket buffers hold while the client reads nothing: the server's send
  // blocks.
  ScriptedResponse unread = text_response(200, std::string(16 << 20, 'x'));
  const std::vector<Case> cases = {
      {"delay before headers", delayed, ""},
      {"pause in the body", paused, "\r\n\r\nab"},
      {"never answers", silent, ""},
      {"client reads nothing", unread, "\r\n\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LoopbackServer server([&](const RecordedRequest&) { return test.response; });
    // The small fixed receive buffer matters for the unread case: together with the server's send
    // buffer it fills long before 16 MiB are through.
    RawClient client(server.port(), 64 * 1024);
    ASSERT_TRUE(client.send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Makes sure the request has reached the server before stop() is called; otherwise stop()
    // might win the race and the stall would go untested.
    ASSERT_TRUE(server.wait_for_requests(1, kDeadline));
    if (!test.received_first.empty()) {
      // Moves the test on to the stall itself. For the paused body, "ab" after the blank line
      // means that both bytes before the pause are out.
      ASSERT_TRUE(client.read_until(test.received_first));
    }

    const auto before = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - before, kPromptStop);
    // The second call checks that stopping twice does no harm; the destructor then makes a third.
    server.stop();

    EXPECT_TRUE(client.read_to_end());
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The redirect target is relative, so curl resolves it against the same host and port and can keep
// the connection. The 302 is visible only in `head`, since status and body come from the final
// answer.
TEST(LoopbackServer, CurlFollowsRedirectOnTheSameConnection) {
  LoopbackServer server([](const RecordedRequest& request) {
    return request.path() == "/old" ? redirect_response("/new?x=1") : text_response(200, "moved");
  });
  CurlClient client;
  CurlCall call;
  call.follow_redirects = true;
  const CurlResult result = client.perform(server.base_url() + "/old", call);
  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "moved");
  EXPECT_NE(result.head.find("HTTP/1.1 302 Found\r\n"), std::string::npos);

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/old");
  EXPECT_EQ(requests[1].target, "/new?x=1");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(LoopbackServer, ThrowingHandlerFailsTheTestAndAnswers500) {
  LoopbackServer server([](const RecordedRequest&) -> ScriptedResponse {
    throw std::runtime_error("scripted failure");
  });
  CurlClient client;
  CurlResult result;
  // The handler throws on the connection's thread, so the macro has to intercept failures from all
  // threads; the variant without that suffix watches only the calling one. It expects exactly one
  // failure containing this text and keeps it from failing the test.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(result = client.perform(server.base_url() + "/x"),
                                         "handler threw on GET /x: scripted failure");
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 500);
}

// Asking twice must give the same port, since it is held for the life of the process. Being bound
// but not listening, it makes curl report a failed connect at once rather than a timeout.
TEST(ClosedPort, RefusesConnections) {
  const std::uint16_t port = closed_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(closed_port(), port);
  CurlClient client;
  const CurlResult result = client.perform("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(result.code);
}

}  // namespace
