/*
 * Runs real libcurl transfers against a FileHost on the loopback address and compares what the
 * client received with what the host was told to send. The content generator and the range parser
 * are checked by direct calls; the other tests serve content, add rules where they need them, and
 * call fetch, whose callbacks fill a Fetched while the transfer runs. Many of them then read the
 * host's own records, so an answer is checked from both ends of the socket. Rules have to be added
 * before the request they should affect, and their use counts and the arrival index carry over
 * between requests to the same host.
 */
#include "support/file_host.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvdl::testing::any_request;
using tolvdl::testing::both;
using tolvdl::testing::ByteRange;
using tolvdl::testing::FileHost;
using tolvdl::testing::make_content;
using tolvdl::testing::nth_request;
using tolvdl::testing::on_path;
using tolvdl::testing::probe_request;
using tolvdl::testing::range_from;
using tolvdl::testing::range_is;
using tolvdl::testing::RangeAsk;
using tolvdl::testing::refuse;
using tolvdl::testing::resolve_range;
using tolvdl::testing::ServedRequest;
using tolvdl::testing::without_range;
namespace host = tolvdl::testing;
using Clock = std::chrono::steady_clock;

// The expected headers below spell this size out as "10000", and the ranges near the end of the
// content depend on it, so a change here has to be made in those strings too.
constexpr std::size_t kSize = 10'000;
constexpr auto kDeadline = 60s;  // only bounds a hang: every wait ends at its event

// The result of one transfer, as the client saw it. The code and the status are independent: a
// transfer that times out in mid-body has an error code and still keeps its 206, its headers and
// the bytes that came before the cut.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // of the last answer, names in lower case
  std::string body;
  std::size_t deliveries = 0;  // calls of the write callback
  Clock::duration elapsed{};

  // Names are stored in lower case, so `name` must be given that way. An absent header gives
  // nullopt, not an empty string, which lets a test require that a header was not sent.
  std::optional<std::string> header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
  }
};

// Callers use designated initializers, which must follow declaration order, so reordering these
// members breaks calls such as {.range = ..., .limit = ..., .follow = true}.
struct FetchOptions {
  // The header value with its unit, such as "bytes=0-0".
  std::optional<std::string> range;
  // Bounds the whole transfer, connecting included; libcurl takes 0 as no limit.
  std::chrono::milliseconds limit = 10s;
  bool follow = false;
  bool head = false;
  std::optional<std::string> user_agent;
};

// One body can arrive over many calls, so the bytes are appended. The data has no terminating
// zero, hence the explicit length. Returning a count other than the one passed in makes libcurl
// abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* fetched = static_cast<Fetched*>(out);
  fetched->body.append(data, size * count);
  ++fetched->deliveries;
  return size * count;
}

// libcurl calls this once for each complete header line, line ending included. "Content-Length:
// 90\r\n" is stored as "content-length" with the value "90".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* fetched = static_cast<Fetched*>(out);
  std::string line(data, size * count);
  // A new status line starts the headers of the next answer (after a redirect).
  if (line.starts_with("HTTP/")) fetched->headers.clear();
  // Splitting at the first colon keeps later ones in the value, as in a Location holding a full
  // URL. The blank line that ends the headers has no colon and is skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // If a name is repeated within one answer, the last value wins.
    fetched->headers[name] = value;
  }
  return size * count;
}

// Performs one request on a handle of its own, so a connection is not reused from one call to the
// next and parallel calls share no transfer state. A failed transfer is returned in `code` rather
// than reported as a test failure, since some tests expect a timeout or an early close.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
  // Initialisation of a local static runs once even when several threads arrive here together, and
  // it finishes before any of them creates a handle.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  EXPECT_EQ(init, CURLE_OK);
  Fetched fetched;
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with the threads of
  // the parallel test.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads this variadic argument as a long, so the cast is needed where the count has
  // another type.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_NOBODY, options.head ? 1L : 0L);
  if (options.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent->c_str());
  curl_slist* headers = nullptr;
  // Sent as a raw header because CURLOPT_RANGE adds "bytes=" itself; this way other units reach
  // the host as written. The list copies the string, so the temporary may go away.
  if (options.range) headers = curl_slist_append(headers, ("Range: " + *options.range).c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fetched);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &fetched);
  const auto started = Clock::now();
  fetched.code = curl_easy_perform(handle);
  fetched.elapsed = Clock::now() - started;
  // Gives the status of the last answer received, so a followed redirect shows the target's
  // status; it stays 0 when no answer came.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &fetched.status);
  // libcurl does not copy the list, so it must live until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return fetched;
}

std::string slice(const std::string& content, std::size_t first, std::size_t length) {
  return content.substr(first, length);
}

TEST(MakeContent, IsDeterministicAndVariesBySeedAndOffset) {
  const std::string content = make_content(4099, 7);
  EXPECT_EQ(content.size(), 4099u);
  EXPECT_EQ(content, make_content(4099, 7));
  EXPECT_NE(content, make_content(4099, 8));
  // A block copied to another offset must not look right.
  EXPECT_NE(content.substr(0, 64), content.substr(64, 64));
  // A shift by a single byte has to show as well, since that is what an off-by-one write offset
  // produces.
  EXPECT_NE(content.substr(0, 64), content.substr(1, 64));
  // Content of the same seed starts with the same bytes whatever its size. Later tests rely on
  // this when they compare a partial body with a shorter make_content.
  EXPECT_EQ(make_content(100, 7), content.substr(0, 100));
}

TEST(ResolveRange, ResolvesAsAServerDoes) {
  using Kind = RangeAsk::Kind;
  struct Case {
    std::optional<std::string> header;
    Kind kind;
    ByteRange range;
  };
  // The content is 100 bytes long, so 99 is the last valid offset. "bytes=-10" starts at 100 - 10
  // = 90, and an end of 5000 is clamped to 99. The twenty-digit start does not fit in 64 bits, so
  // it counts as malformed and not as a start past the end.
  const Case cases[] = {
      {std::nullopt, Kind::kWhole, {}},
      {"bytes=0-0", Kind::kPart, {0, 0}},
      {"bytes=10-19", Kind::kPart, {10, 19}},
      {"BYTES=10-19", Kind::kPart, {10, 19}},
      {"bytes=90-", Kind::kPart, {90, 99}},
      {"bytes=90-5000", Kind::kPart, {90, 99}},
      {"bytes=99-99", Kind::kPart, {99, 99}},
      {"bytes=-10", Kind::kPart, {90, 99}},
      {"bytes=-5000", Kind::kPart, {0, 99}},
      {"bytes=100-", Kind::kUnsatisfiable, {}},
      {"bytes=100-200", Kind::kUnsatisfiable, {}},
      {"bytes=-0", Kind::kUnsatisfiable, {}},
      // Not one valid byte range: a server answers with everything.
      {"bytes=5-3", Kind::kWhole, {}},
      {"bytes=0-1,5-6", Kind::kWhole, {}},
      {"items=0-1", Kind::kWhole, {}},
      {"bytes=+1-2", Kind::kWhole, {}},
      {"bytes=1-2x", Kind::kWhole, {}},
      {"bytes=", Kind::kWhole, {}},
      {"bytes=99999999999999999999-", Kind::kWhole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const RangeAsk ask = resolve_range(c.header, 100);
    EXPECT_EQ(ask.kind, c.kind);
    // The range has a meaning only for a partial answer, so it is not compared for the other
    // kinds.
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(ask.range, c.range);
    }
  }
  // Empty content has no first byte, so even offset 0 lies at the end.
  EXPECT_EQ(resolve_range("bytes=0-", 0).kind, Kind::kUnsatisfiable);
}

TEST(FileHost, AnswersRangesOnTheWire) {
  FileHost files;
  const std::string content = make_content(kSize, 3);
  files.serve("/f.bin", content);
  struct Case {
    std::optional<std::string> range;
    long status;
    std::optional<std::string> content_range;
    std::size_t first;
    std::size_t length;
  };
  // `first` and `length` pick the expected body out of the content: the last 300 of 10000 bytes
  // start at 9700. The 416 row expects an empty body with an announced length of 0.
  const Case cases[] = {
      {std::nullopt, 200, std::nullopt, 0, kSize},
      {"bytes=0-0", 206, "bytes 0-0/10000", 0, 1},
      {"bytes=2500-4999", 206, "bytes 2500-4999/10000", 2500, 2500},
      {"bytes=9000-", 206, "bytes 9000-9999/10000", 9000, 1000},
      {"bytes=-300", 206, "bytes 9700-9999/10000", 9700, 300},
      {"bytes=10000-", 416, "bytes */10000", 0, 0},
      {"bytes=0-1,5-6", 200, std::nullopt, 0, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    const Fetched got = fetch(files.url("/f.bin"), {.range = c.range});
    ASSERT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header("content-range"), c.content_range);
    EXPECT_EQ(got.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(got.header("accept-ranges"), "bytes");
    // Compared as a bool so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(got.body == slice(content, c.first, c.length));
  }

  // A HEAD answer announces the full length but carries no body.
  const Fetched head = fetch(files.url("/f.bin"), {.head = true});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kSize));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(fetch(files.url("/missing.bin")).status, 404);

  // Seven table rows and the HEAD request make eight entries for this path. The request for the
  // missing path is counted by the host but not listed here, hence the + 1 below.
  const std::vector<std::string> expected_ranges = {
      "",           "bytes=0-0",    "bytes=2500-4999", "bytes=9000-",
      "bytes=-300", "bytes=10000-", "bytes=0-1,5-6",   ""};
  EXPECT_EQ(files.ranges("/f.bin"), expected_ranges);
  EXPECT_EQ(files.request_count(), expected_ranges.size() + 1);
}

// Each misbehaviour once, as a client meets it on the socket.
TEST(FileHost, MisbehavesAsScripted) {
  const std::string content = make_content(kSize, 5);
  const std::string other = make_content(500, 6);
  // `status` is what the client ends up with and `answered` what the host recorded for /f.bin.
  // They differ for the redirect, 200 against 302, and for the stall before the headers, 0 against
  // 200.
  struct Case {
    const char* name;
    host::Behaviour behaviour;
    std::optional<std::string> range;
    std::chrono::milliseconds client_limit;
    CURLcode code;
    long status;
    std::string body;
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;  // nullopt: the header is absent
    // Elapsed: only the host's own waits give a lower bound (a client limit is not one).
    std::chrono::milliseconds at_least;
    // A lower bound, because libcurl may hand over one piece in several calls.
    std::size_t deliveries_at_least;
    int answered;  // the status the host recorded (0: none; a stalled answer still has one)
  };
  // Shifting 100-199 by 50 and 60 names 150-259, which is 110 bytes; a shift of -500 stops at
  // offset 0 and gives 0-199. The drip cuts 10000 bytes into four pieces with three waits of 100
  // ms, hence at least 300 ms.
  const Case cases[] = {
      {"range ignored", host::ignore_range(), "bytes=100-199", 10s, CURLE_OK, 200, content,
       std::nullopt, "10000", 0ms, 1, 200},
      {"stall before headers", host::stall_before_headers(), std::nullopt, 300ms,
       CURLE_OPERATION_TIMEDOUT, 0, "", std::nullopt, std::nullopt, 0ms, 0, 200},
      {"stall mid-body", host::stall_mid_body(1000), "bytes=2000-5999", 300ms,
       CURLE_OPERATION_TIMEDOUT, 206, slice(content, 2000, 1000), "bytes 2000-5999/10000", "4000",
       0ms, 1, 206},
      {"early close", host::close_early(1234), std::nullopt, 10s, CURLE_PARTIAL_FILE, 200,
       slice(content, 0, 1234), std::nullopt, "10000", 0ms, 1, 200},
      {"no content length", host::no_content_length(), std::nullopt, 10s, CURLE_OK, 200, content,
       std::nullopt, std::nullopt, 0ms, 1, 200},
      {"short 206", host::short_partial(10), "bytes=100-199", 10s, CURLE_OK, 206,
       slice(content, 100, 90), "bytes 100-199/10000", "90", 0ms, 1, 206},
      {"wrong content range", host::wrong_content_range(50, 60), "bytes=100-199", 10s, CURLE_OK,
       206, slice(content, 150, 110), "bytes 150-259/10000", "110", 0ms, 1, 206},
      {"wrong range kept inside", host::wrong_content_range(-500, 0), "bytes=100-199", 10s,
       CURLE_OK, 206, slice(content, 0, 200), "bytes 0-199/10000", "200", 0ms, 1, 206},
      {"403 with a body", refuse(403, R"({"error_code":123})"), "bytes=0-0", 10s, CURLE_OK, 403,
       R"({"error_code":123})", std::nullopt, "18", 0ms, 1, 403},
      {"slow drip", host::drip(2500, 100ms), std::nullopt, 10s, CURLE_OK, 200, content,
       std::nullopt, "10000", 300ms, 4, 200},
      {"redirect", host::redirect("/other.bin"), std::nullopt, 10s, CURLE_OK, 200, other,
       std::nullopt, "500", 0ms, 1, 302},
      {"hang up", host::hang_up(), std::nullopt, 10s, CURLE_GOT_NOTHING, 0, "", std::nullopt,
       std::nullopt, 0ms, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps rules and records apart. Its destruction at the end of the
    // iteration also ends a stall that would otherwise last an hour.
    FileHost files;
    files.serve("/f.bin", content);
    files.serve("/other.bin", other);
    // Limited to this path so that the redirect's target is answered normally.
    files.add_rule(on_path("/f.bin"), c.behaviour);
    const Fetched got =
        fetch(files.url("/f.bin"), {.range = c.range, .limit = c.client_limit, .follow = true});
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.size(), c.body.size());
    EXPECT_TRUE(got.body == c.body);
    EXPECT_EQ(got.header("content-range"), c.content_range);
    EXPECT_EQ(got.header("content-length"), c.content_length);
    EXPECT_GE(got.elapsed, c.at_least);
    EXPECT_GE(got.deliveries, c.deliveries_at_least);

    // Filtering by path leaves out the followed request for /other.bin, so one record is expected
    // in every case.
    const std::vector<ServedRequest> served = files.served("/f.bin");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0].misbehaved);
    EXPECT_EQ(served[0].range_header, c.range);
    EXPECT_EQ(served[0].status, c.answered);
  }
}

TEST(FileHost, DripSpacesThePieces) {
  FileHost files;
  files.serve("/f.bin", make_content(4000, 9));
  files.add_rule(any_request(), host::drip(1000, 150ms));
  const Fetched got = fetch(files.url("/f.bin"), {.range = "bytes=0-2999"});
  ASSERT_EQ(got.code, CURLE_OK);
  // The range covers the first 3000 of 4000 bytes, which equal a 3000-byte content of the same
  // seed.
  EXPECT_EQ(got.body, make_content(3000, 9));
  // Three pieces, two waits between them.
  EXPECT_GE(got.elapsed, 300ms);
  EXPECT_GE(got.deliveries, 3u);
}

TEST(FileHost, RulesPickRequestsByRangeOrderAndPathAndRunOut) {
  FileHost files;
  const std::string content = make_content(1000, 11);
  files.serve("/f.bin", content);
  files.serve("/g.bin", content);
  // A probe answered 206 and a segment answered 200 once: the retry of that segment is served.
  files.add_rule(range_from(500), host::ignore_range(), 1);
  // Both conditions must hold, so a request for /g.bin with a range still gets its 206.
  files.add_rule(both(on_path("/g.bin"), without_range()), refuse(404, "gone"));
  // The index counts requests for both paths from 0, so 6 is the seventh step below. Adding or
  // moving a step before it makes this rule hit another request.
  files.add_rule(nth_request(6), refuse(503, "busy"));
  files.add_rule(range_is({0, 249}), refuse(500, "first rule that matches wins"));
  files.add_rule(range_is({0, 249}), refuse(501, "never reached"));

  struct Step {
    std::string path;
    std::optional<std::string> range;
    long status;
  };
  const Step steps[] = {
      {"/f.bin", "bytes=0-0", 206},      // probe
      {"/f.bin", "bytes=500-999", 200},  // the rule's one use
      {"/f.bin", "bytes=500-999", 206},  // used up
      {"/f.bin", "bytes=250-499", 206},  //
      {"/g.bin", std::nullopt, 404},     // both(path, without range)
      {"/g.bin", "bytes=0-0", 206},      //
      {"/f.bin", "bytes=250-499", 503},  // seventh request
      {"/f.bin", "bytes=0-249", 500},    //
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path + " " + step.range.value_or(""));
    EXPECT_EQ(fetch(files.url(step.path), {.range = step.range}).status, step.status);
  }
  EXPECT_EQ(files.ranges("/f.bin"),
            (std::vector<std::string>{"bytes=0-0", "bytes=500-999", "bytes=500-999",
                                      "bytes=250-499", "bytes=250-499", "bytes=0-249"}));
  std::vector<bool> misbehaved;
  for (const ServedRequest& request : files.served()) misbehaved.push_back(request.misbehaved);
  // The third request repeats the second but is not marked, because the rule's single use was
  // spent.
  EXPECT_EQ(misbehaved, (std::vector<bool>{false, true, false, false, true, false, true, true}));

  // Without this the next request would still match the rule that answers 500 for 0-249.
  files.clear_rules();
  files.clear_records();
  EXPECT_EQ(fetch(files.url("/f.bin"), {.range = "bytes=0-249"}).status, 206);
  ASSERT_EQ(files.served().size(), 1u);
  EXPECT_EQ(files.served()[0].index, 8u);  // arrival order keeps counting
  // The matcher is called directly on a request with no resolved range, so it has to decide from
  // the header text.
  EXPECT_TRUE(probe_request()({.range_header = "bytes=0-0"}));
  EXPECT_FALSE(probe_request()({.range_header = "bytes=0-1"}));
}

TEST(FileHost, ServesParallelSegmentsOnTheirOwnConnections) {
  FileHost files;
  const std::string content = make_content(1 << 20, 13);
  files.serve("/big.bin", content);
  constexpr std::size_t kSegments = 16;
  // 1048576 / 16 is exactly 65536, so the segments cover the content. A segment count that does
  // not divide the size would leave the tail unfetched.
  constexpr std::size_t kLength = (1 << 20) / kSegments;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing is reallocated meanwhile.
  std::vector<Fetched> results(kSegments);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kSegments; ++i) {
    // The index is captured by value because the loop changes it while threads run; what is
    // captured by reference outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      const std::string range =
          "bytes=" + std::to_string(i * kLength) + "-" + std::to_string((i + 1) * kLength - 1);
      results[i] = fetch(files.url("/big.bin"), {.range = range});
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string joined;
  for (const Fetched& result : results) {
    EXPECT_EQ(result.status, 206);
    // Joined in segment order, whatever order the transfers finished in.
    joined += result.body;
  }
  EXPECT_TRUE(joined == content);
  ASSERT_TRUE(files.wait_for_requests(kSegments, kDeadline));
  std::vector<std::size_t> connections;
  for (const ServedRequest& request : files.served()) connections.push_back(request.connection);
  // std::unique drops only adjacent duplicates, so sorting comes first. If it returns the end, no
  // connection carried two of the requests.
  std::sort(connections.begin(), connections.end());
  EXPECT_EQ(std::unique(connections.begin(), connections.end()), connections.end());
}

TEST(FileHost, ReplacesContentAndHandsOtherPathsToTheFallback) {
  // Echoes the path it was given, which shows below that the query string is not part of it.
  FileHost files([](const tolvdl::testing::RecordedRequest& request) {
    return tolvdl::testing::json_response(200, R"({"path":")" + request.path() + R"("})");
  });
  files.serve("/f.bin", make_content(100, 1));
  EXPECT_EQ(fetch(files.url("/f.bin"), {.range = "bytes=0-0"}).header("content-range"),
            "bytes 0-0/100");
  files.serve("/f.bin", make_content(300, 2));
  const Fetched replaced = fetch(files.url("/f.bin"), {.range = "bytes=0-0"});
  // The total tells the versions apart: 100 before the replacement, 300 after it.
  EXPECT_EQ(replaced.header("content-range"), "bytes 0-0/300");
  EXPECT_EQ(replaced.body, make_content(1, 2));
  EXPECT_EQ(files.content("/f.bin"), make_content(300, 2));

  const Fetched api = fetch(files.url("/api/v1/progress?x=1"));
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"({"path":"/api/v1/progress"})");
  // Rules apply to any path: a redirect from a path that has no content of its own.
  files.add_rule(on_path("/old"), host::redirect("/f.bin"));
  EXPECT_EQ(fetch(files.url("/old"), {.follow = true, .user_agent = "probe/1"}).body,
            make_content(300, 2));
  const std::vector<ServedRequest> served = files.served();
  // Stops the test here if records are missing, because size() - 2 would wrap around on a shorter
  // list.
  ASSERT_GE(served.size(), 2u);
  // The followed redirect leaves two records, /old and then its target, so they are read from the
  // end, past the earlier requests.
  EXPECT_EQ(served[served.size() - 2].path, "/old");
  EXPECT_EQ(served[served.size() - 2].status, 302);
  EXPECT_EQ(served.back().path, "/f.bin");
  EXPECT_EQ(served.back().user_agent, "probe/1");
}

}  // namespace
