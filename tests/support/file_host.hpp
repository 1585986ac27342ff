#pragma once
// A file server on 127.0.0.1 for transfer tests: byte contents at paths, answered with correct
// byte ranges, and rules that make chosen requests misbehave the way real servers do (ranges
// ignored, stalls, early closes, short or mislabelled partial answers, refusals, slow drips,
// redirects). Every request is recorded with its Range header, so a test can tell exactly what
// a client fetched.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

namespace tolvdl::testing {

// Deterministic bytes that differ at every offset and between seeds, so that a byte written at
// the wrong place shows.
std::string make_content(std::size_t size, std::uint64_t seed = 1);

// Inclusive on both ends, as HTTP writes them.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// A request as the rules see it.
struct HostRequest {
  std::size_t index = 0;  // arrival order among all requests of this host, from 0
  std::string method;
  std::string path;
  std::optional<std::string> range_header;  // as sent
  // The range asked for, resolved against the content (suffix ranges too, end clamped); absent
  // without a usable single range or when the path has no content.
  std::optional<ByteRange> range;
};

// How a request is answered. The default is the correct answer; each member departs from it in
// one way, and members combine (a drip on an ignored range, a stall on a segment).
struct Behaviour {
  bool ignore_range = false;  // 200 with the whole content
  // Wait this long before the first byte of the answer.
  std::chrono::milliseconds stall_before_headers{0};
  // After this many body bytes, wait `stall`, then go on.
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall{0};
  // After this many body bytes, close the connection; the announced length stays that of the
  // whole answer.
  std::optional<std::size_t> close_after_bytes;
  bool omit_content_length = false;  // the body ends where the connection closes
  // Send this many bytes fewer than the range: the framing is consistent (Content-Length says
  // the short size) but Content-Range still names the whole range.
  std::size_t missing_bytes = 0;
  // Send this many bytes more than the range, not of the content: Content-Length counts them,
  // Content-Range still names the range.
  std::size_t extra_bytes = 0;
  // Content-Range names first + shift_first .. last + shift_last (kept inside the content), and
  // the body carries the bytes of that named range.
  std::int64_t shift_first = 0;
  std::int64_t shift_last = 0;
  // Send the body in pieces of this many bytes, `drip_interval` apart.
  std::optional<std::size_t> drip_bytes;
  std::chrono::milliseconds drip_interval{0};
  // After this many body bytes, wait until `gate` opens (a transfer held mid-way by the test).
  std::optional<std::size_t> hold_after_bytes;
  std::shared_ptr<Gate> gate;
  // Answer with this status and body instead of the content (a 403 with an error body).
  std::optional<int> status;
  std::string body;
  // Redirect to this location (a path on this host or any address, or empty) instead of
  // answering; `body` goes with it.
  std::optional<std::string> redirect_to;
  int redirect_status = 302;
  bool hang_up = false;  // close the connection without a byte of answer
  bool chunked = false;  // Transfer-Encoding: chunked, so no length
  // Content-Range names this total instead of the content's (another file's bytes).
  std::optional<std::uint64_t> named_total;
  // The body goes on past the content, repeating it, to this many bytes, without a length.
  std::optional<std::size_t> endless_bytes;
  // A range request answered 206 with the whole content and its length, no Content-Range.
  bool whole_as_partial = false;
  // Whatever was asked, 206 with this range of the content and its Content-Range.
  std::optional<ByteRange> answer_range;
  bool omit_content_range = false;  // a 206 that does not say which range it carries
  // Whatever was asked, 416 naming a file of this size (Content-Range: bytes */N).
  std::optional<std::uint64_t> unsatisfiable_total;
  // Answer with the content and validators served at this path instead (a version of the file
  // that changed on the host).
  std::optional<std::string> serve_path;
  bool ignore_if_range = false;  // ranges served whatever version If-Range names
};

// A stall long enough to outlast any client limit a test sets; stop() cuts it short.
inline constexpr std::chrono::milliseconds kStallForever = std::chrono::hours(1);

Behaviour ignore_range();
Behaviour stall_before_headers(std::chrono::milliseconds duration = kStallForever);
Behaviour stall_mid_body(std::size_t after_bytes,
                         std::chrono::milliseconds duration = kStallForever);
Behaviour close_early(std::size_t after_bytes);
Behaviour no_content_length();
Behaviour short_partial(std::size_t missing_bytes);
Behaviour wrong_content_range(std::int64_t shift_first, std::int64_t shift_last);
Behaviour refuse(int status, std::string body);  // e.g. refuse(403, R"({"error_code":123})")
Behaviour drip(std::size_t bytes, std::chrono::milliseconds interval);
Behaviour hold_at(std::size_t after_bytes, std::shared_ptr<Gate> gate);
Behaviour redirect(std::string location, int status = 302);
Behaviour hang_up();
Behaviour chunked();
Behaviour another_total(std::uint64_t total);
Behaviour endless_body(std::size_t bytes = std::size_t{1} << 30);
Behaviour whole_as_partial();
Behaviour answer_range(ByteRange range);
Behaviour unlabelled(Behaviour behaviour);  // the same answer without its Content-Range
Behaviour version_at(std::string path);

using RequestMatch = std::function<bool(const HostRequest&)>;

RequestMatch any_request();
RequestMatch nth_request(std::size_t index);  // by arrival order, from 0
RequestMatch on_path(std::string path);
RequestMatch probe_request();  // Range: bytes=0-0, the size probe of a segmented transfer
RequestMatch without_range();
RequestMatch range_from(std::uint64_t first);  // a range whose first byte is `first`
RequestMatch range_is(ByteRange range);
RequestMatch both(RequestMatch a, RequestMatch b);

inline constexpr std::size_t kEveryTime = std::numeric_limits<std::size_t>::max();

// One request as it was answered.
struct ServedRequest {
  std::size_t index = 0;
  std::string method;
  std::string path;
  std::optional<std::string> range_header;
  std::optional<std::string> if_range;
  std::string user_agent;
  bool has_user_agent = false;  // the header was sent, perhaps empty
  int status = 0;               // 0: no answer was sent (hang-up)
  bool misbehaved = false;      // a rule applied
  std::size_t connection = 0;   // index of the connection, in accept order
};

class FileHost {
 public:
  // Requests for paths without content go to `other` (a progress endpoint, say), else 404.
  explicit FileHost(Handler other = nullptr);
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  // The version of a content, sent with every answer of it.
  struct Validators {
    std::string etag;
    std::string last_modified;
  };
  // Serves `content` at `path` (e.g. "/files/a.bin"), replacing earlier content there.
  void serve(std::string path, std::string content, Validators validators = {});
  // A copy of what `path` serves; empty for a path without content.
  std::string content(std::string_view path) const;

  std::string url(std::string_view path) const;  // "http://127.0.0.1:<port><path>"
  std::string base_url() const;
  std::uint16_t port() const;

  // The first rule that matches and has uses left decides a request; each use counts one down.
  void add_rule(RequestMatch match, Behaviour behaviour, std::size_t times = kEveryTime);
  // The same, deciding before every rule added so far.
  void add_rule_ahead(RequestMatch match, Behaviour behaviour, std::size_t times = kEveryTime);
  void clear_rules();

  std::vector<ServedRequest> served() const;
  std::vector<ServedRequest> served(std::string_view path) const;
  // The Range headers of the requests for `path`, in arrival order; "" for none.
  std::vector<std::string> ranges(std::string_view path) const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;
  // Forgets what was served so far (rules and contents stay), for "what did the retry fetch".
  void clear_records();

  // Closes every connection and cuts every stall short; idempotent.
  void stop();

 private:
  struct Rule {
    RequestMatch match;
    Behaviour behaviour;
    std::size_t uses_left;
  };

  ScriptedResponse answer(const RecordedRequest& request);
  std::shared_ptr<const std::string> find_content(std::string_view path) const;  // under lock_

  Handler other_;
  mutable std::mutex lock_;
  mutable std::condition_variable served_changed_;
  struct Served {
    std::string path;
    std::shared_ptr<const std::string> content;
    Validators validators;
  };
  const Served* find_served(std::string_view path) const;  // under lock_
  std::vector<Served> contents_;
  std::vector<Rule> rules_;
  std::vector<ServedRequest> served_;
  std::size_t next_index_ = 0;
  // Last: stopped and joined first on destruction, while the state above is still alive.
  std::unique_ptr<LoopbackServer> server_;
};

// What a Range header asks of a content of `total` bytes, as a server resolves it.
struct RangeAsk {
  enum class Kind {
    kWhole,          // no header, or not one well-formed byte range: 200 with everything
    kPart,           // 206 with `range` (its end clamped to the content)
    kUnsatisfiable,  // 416: the range starts at or past the end, or asks for a suffix of 0
  };
  Kind kind = Kind::kWhole;
  ByteRange range;
};
RangeAsk resolve_range(std::optional<std::string_view> header, std::uint64_t total);

}  // namespace tolvdl::testing
