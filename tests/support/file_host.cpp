/*
 * Serves in-memory content over HTTP with range support, and misbehaves on request. For a request,
 * answer looks up the content, lets the first matching rule with uses left choose a Behaviour,
 * builds the response from both and records what was sent. Contents, rules and records share
 * lock_, which is released while a response is built. Faults in the content and its labels are
 * applied by content_answer; stalls, early closes and gates are passed on as settings of the
 * response. The small builder functions make the behaviours and matchers that rules are composed
 * of.
 */
#include "support/file_host.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace tolvdl::testing {
namespace {

// Moves the state on by a fixed step and returns a mixed copy of it, so equal states give equal
// words. Overflow is intended: unsigned arithmetic wraps.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Folds the text and not the prefix, so the prefix has to be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only: from_chars alone would take a sign.
std::optional<std::uint64_t> parse_position(std::string_view digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits is reported as an error here, so it counts as unreadable
  // instead of being cut off.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Both ends are inclusive: the first 100 of 1000 bytes read "bytes 0-99/1000".
std::string content_range(ByteRange range, std::uint64_t total) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(total);
}

// The range a mislabelling server names instead of the one asked for, kept inside the content.
ByteRange shifted(ByteRange asked, const Behaviour& behaviour, std::uint64_t total) {
  // Works in signed numbers so that a negative shift does not wrap, then clamps to the content.
  // The total has to be at least 1, or the upper bound would lie below the lower.
  const auto move = [total](std::uint64_t position, std::int64_t shift) {
    const std::int64_t moved = static_cast<std::int64_t>(position) + shift;
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(moved, 0, static_cast<std::int64_t>(total) - 1));
  };
  ByteRange named{move(asked.first, behaviour.shift_first), move(asked.last, behaviour.shift_last)};
  // Keeps the range from turning inside out: 10-19 of 100 bytes with shift_first 20 gives first 30
  // and last 19, which becomes 30-30.
  named.last = std::max(named.first, named.last);
  return named;
}

// Decides which part to send, labels it, and then damages the body as the behaviour asks. The
// order of these steps decides which setting wins when several are combined.
ScriptedResponse content_answer(const std::string& content,
                                const std::optional<std::string>& range_header, bool if_range_holds,
                                const Behaviour& behaviour) {
  const std::uint64_t total = content.size();
  // When ranges are ignored or If-Range names another version, the header is treated as if it were
  // missing.
  RangeAsk ask =
      behaviour.ignore_range || !if_range_holds ? RangeAsk{} : resolve_range(range_header, total);
  // These two replace whatever was asked, even without a Range header, and unsatisfiable_total
  // wins over answer_range.
  if (behaviour.answer_range) ask = {RangeAsk::Kind::kPart, *behaviour.answer_range};
  if (behaviour.unsatisfiable_total) ask = {RangeAsk::Kind::kUnsatisfiable};
  ScriptedResponse response;
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  // A server that ignores ranges does not advertise them either.
  if (!behaviour.ignore_range) response.headers.push_back({"Accept-Ranges", "bytes"});
  switch (ask.kind) {
    case RangeAsk::Kind::kWhole:
      response.status = 200;
      response.body = content;
      break;
    case RangeAsk::Kind::kUnsatisfiable:
      response.status = 416;
      response.headers.push_back(
          {"Content-Range",
           "bytes */" + std::to_string(behaviour.unsatisfiable_total.value_or(total))});
      break;
    case RangeAsk::Kind::kPart: {
      // Sends everything under status 206 and without a Content-Range, so the shifts and the named
      // total have no effect.
      if (behaviour.whole_as_partial) {
        response.status = 206;
        response.body = content;
        break;
      }
      const ByteRange named = shifted(ask.range, behaviour, total);
      response.status = 206;
      if (!behaviour.omit_content_range) {
        response.headers.push_back(
            {"Content-Range", content_range(named, behaviour.named_total.value_or(total))});
      }
      // Cut by the named range and not by the one asked for, so label and body agree with each
      // other and differ from the request.
      response.body = content.substr(named.first, named.length());
      break;
    }
  }
  // The minimum keeps the subtraction from wrapping: 10 missing bytes of a body of 4 leave it
  // empty.
  response.body.resize(response.body.size() -
                       std::min(behaviour.missing_bytes, response.body.size()));
  // Appended after the cut, so both can be combined: "abcd" with 2 missing and 3 extra bytes
  // becomes "ab###".
  response.body.append(behaviour.extra_bytes, '#');
  // Repeats the body and cuts it to the exact size: "abc" with 8 bytes gives "abcabcab". An empty
  // body is left out because it would never grow and the loop would not end.
  if (behaviour.endless_bytes && !response.body.empty()) {
    const std::string once = response.body;
    while (response.body.size() < *behaviour.endless_bytes) response.body += once;
    response.body.resize(*behaviour.endless_bytes);
    response.omit_content_length = true;
  }
  response.chunked = behaviour.chunked;
  return response;
}

}  // namespace

// Equal size and seed give equal bytes on the same machine, and a shorter content is a prefix of a
// longer one with the same seed.
std::string make_content(std::size_t size, std::uint64_t seed) {
  std::string content(size, '\0');
  std::uint64_t state = seed * 0xd1b54a32d192ed03ULL;
  for (std::size_t offset = 0; offset < size; offset += sizeof(std::uint64_t)) {
    const std::uint64_t word = splitmix64(state);
    // The last word may be cut: for size 20 the offsets are 0, 8 and 16, and the third copy takes
    // 4 bytes.
    std::memcpy(content.data() + offset, &word, std::min(sizeof word, size - offset));
  }
  return content;
}

// A missing or malformed header, another unit or several ranges give the default result, which
// means the whole content. Well-formed ranges outside the content are unsatisfiable, and ends
// beyond it are clipped.
RangeAsk resolve_range(std::optional<std::string_view> header, std::uint64_t total) {
  if (!header) return {};
  std::string_view text = trim_ows(*header);
  if (!starts_with_ignoring_case(text, "bytes")) return {};
  text = trim_ows(text.substr(5));
  // After the unit an equals sign has to follow, so "bytesx=0-1" is ignored while "bytes = 0-1" is
  // accepted.
  if (text.empty() || text.front() != '=') return {};
  text = trim_ows(text.substr(1));
  // Several ranges would need a multipart answer; a server may answer them with everything.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return {};
  const std::string_view first_text = trim_ows(text.substr(0, dash));
  const std::string_view last_text = trim_ows(text.substr(dash + 1));

  if (first_text.empty()) {  // bytes=-n: the last n bytes
    const std::optional<std::uint64_t> suffix = parse_position(last_text);
    // Also takes in "bytes=-", which has no number on either side.
    if (!suffix) return {};
    if (*suffix == 0 || total == 0) return {RangeAsk::Kind::kUnsatisfiable};
    // Of 100 bytes, "-30" gives 70-99. "-500" asks for more than there is and gives 0-99; without
    // the minimum the subtraction would wrap.
    return {RangeAsk::Kind::kPart, {total - std::min(*suffix, total), total - 1}};
  }
  const std::optional<std::uint64_t> first = parse_position(first_text);
  if (!first) return {};
  // Guards total - 1 against wrapping. For empty content the value is not used, because any first
  // position is then refused below.
  std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!last_text.empty()) {
    const std::optional<std::uint64_t> asked_last = parse_position(last_text);
    if (!asked_last || *asked_last < *first) return {};  // invalid: ignored, not refused
    // "bytes=90-200" of 100 bytes becomes 90-99.
    last = std::min(last, *asked_last);
  }
  // Checked after the order of the two ends, so "bytes=200-150" of 100 bytes is ignored, while
  // "bytes=200-" is unsatisfiable.
  if (*first >= total) return {RangeAsk::Kind::kUnsatisfiable};
  return {RangeAsk::Kind::kPart, {*first, last}};
}

// The builders from here on set just the fields they name and leave the rest at their defaults. To
// combine effects, change the returned Behaviour before adding it as a rule.
Behaviour ignore_range() {
  return {.ignore_range = true};
}

Behaviour stall_before_headers(std::chrono::milliseconds duration) {
  return {.stall_before_headers = duration};
}

Behaviour stall_mid_body(std::size_t after_bytes, std::chrono::milliseconds duration) {
  return {.stall_after_bytes = after_bytes, .stall = duration};
}

Behaviour close_early(std::size_t after_bytes) {
  return {.close_after_bytes = after_bytes};
}

Behaviour no_content_length() {
  return {.omit_content_length = true};
}

// Cuts the end of the body but leaves Content-Range as it was, so a partial answer holds fewer
// bytes than it names.
Behaviour short_partial(std::size_t missing_bytes) {
  return {.missing_bytes = missing_bytes};
}

Behaviour wrong_content_range(std::int64_t shift_first, std::int64_t shift_last) {
  return {.shift_first = shift_first, .shift_last = shift_last};
}

// Takes the place of the content, even where the path is served. A body that starts with '{' is
// sent as JSON, another one as plain text.
Behaviour refuse(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

Behaviour drip(std::size_t bytes, std::chrono::milliseconds interval) {
  return {.drip_bytes = bytes, .drip_interval = interval};
}

Behaviour hold_at(std::size_t after_bytes, std::shared_ptr<Gate> gate) {
  return {.hold_after_bytes = after_bytes, .gate = std::move(gate)};
}

Behaviour redirect(std::string location, int status) {
  return {.redirect_to = std::move(location), .redirect_status = status};
}

Behaviour hang_up() {
  return {.hang_up = true};
}

Behaviour chunked() {
  return {.chunked = true};
}

Behaviour another_total(std::uint64_t total) {
  return {.named_total = total};
}

Behaviour endless_body(std::size_t bytes) {
  return {.endless_bytes = bytes};
}

Behaviour whole_as_partial() {
  return {.whole_as_partial = true};
}

Behaviour answer_range(ByteRange range) {
  return {.answer_range = range};
}

// Takes a finished behaviour and adds to it, so it can wrap another builder such as answer_range.
Behaviour unlabelled(Behaviour behaviour) {
  behaviour.omit_content_range = true;
  return behaviour;
}

Behaviour version_at(std::string path) {
  return {.serve_path = std::move(path)};
}

RequestMatch any_request() {
  return [](const HostRequest&) { return true; };
}

// The index runs on over all requests of the host, whatever their path, and clear_records does not
// set it back.
RequestMatch nth_request(std::size_t index) {
  return [index](const HostRequest& request) { return request.index == index; };
}

RequestMatch on_path(std::string path) {
  return [path = std::move(path)](const HostRequest& request) { return request.path == path; };
}

// Compares the text, so another spelling of the same range, such as "Bytes=0-0", does not match.
RequestMatch probe_request() {
  return [](const HostRequest& request) {
    return request.range_header && trim_ows(*request.range_header) == "bytes=0-0";
  };
}

RequestMatch without_range() {
  return [](const HostRequest& request) { return !request.range_header; };
}

// The resolved range exists only when the path has content and the header yields a part, so
// unknown paths and unsatisfiable ranges do not match.
RequestMatch range_from(std::uint64_t first) {
  return [first](const HostRequest& request) {
    return request.range && request.range->first == first;
  };
}

// Compares after clipping: for 100 bytes, "bytes=90-200" matches {90, 99}.
RequestMatch range_is(ByteRange range) {
  return [range](const HostRequest& request) { return request.range == range; };
}

// The second matcher is not asked when the first says no. Matchers run while answer holds lock_,
// so they must not call methods of the host that lock it.
RequestMatch both(RequestMatch a, RequestMatch b) {
  return [a = std::move(a), b = std::move(b)](const HostRequest& request) {
    return a(request) && b(request);
  };
}

FileHost::FileHost(Handler other) : other_(std::move(other)) {
  // Created after other_ is set, since the callback captures this and may use other_ at once.
  server_ = std::make_unique<LoopbackServer>(
      [this](const RecordedRequest& request) { return answer(request); });
}

FileHost::~FileHost() {
  stop();
}

void FileHost::serve(std::string path, std::string content, Validators validators) {
  // The content sits behind a shared pointer, so replacing a path leaves an answer under way with
  // the string it started with.
  Served served{std::move(path), std::make_shared<const std::string>(std::move(content)),
                std::move(validators)};
  std::lock_guard lock(lock_);
  for (Served& existing : contents_) {
    if (existing.path == served.path) {
      existing = std::move(served);
      return;
    }
  }
  contents_.push_back(std::move(served));
}

// Call with lock_ held and drop the pointer before releasing it: serve may overwrite the entry or
// move the vector's storage.
const FileHost::Served* FileHost::find_served(std::string_view path) const {
  for (const Served& served : contents_) {
    if (served.path == path) return &served;
  }
  return nullptr;
}

// Needs lock_ as well, but the returned pointer shares ownership and may be used after the lock is
// gone.
std::shared_ptr<const std::string> FileHost::find_content(std::string_view path) const {
  const Served* served = find_served(path);
  return served ? served->content : nullptr;
}

std::string FileHost::content(std::string_view path) const {
  std::lock_guard lock(lock_);
  const std::shared_ptr<const std::string> found = find_content(path);
  // An unknown path and an empty content look the same to the caller.
  return found ? *found : std::string();
}

std::string FileHost::url(std::string_view path) const {
  return server_->base_url() + std::string(path);
}

std::string FileHost::base_url() const {
  return server_->base_url();
}

std::uint16_t FileHost::port() const {
  return server_->port();
}

// Rules are tried in the order they were added, so an earlier one that matches hides the later
// ones while it has uses left.
void FileHost::add_rule(RequestMatch match, Behaviour behaviour, std::size_t times) {
  std::lock_guard lock(lock_);
  rules_.push_back({std::move(match), std::move(behaviour), times});
}

void FileHost::add_rule_ahead(RequestMatch match, Behaviour behaviour, std::size_t times) {
  std::lock_guard lock(lock_);
  rules_.insert(rules_.begin(), {std::move(match), std::move(behaviour), times});
}

void FileHost::clear_rules() {
  std::lock_guard lock(lock_);
  rules_.clear();
}

// Chooses under the lock, builds without it, and locks again to record. The branches below go from
// the strongest fault to the plain answer: hang up, redirect, fixed status, content, the other
// handler, 404.
ScriptedResponse FileHost::answer(const RecordedRequest& request) {
  HostRequest seen{
      .method = request.method, .path = request.path(), .range_header = request.header("Range")};
  std::shared_ptr<const std::string> content;
  Validators validators;
  std::optional<Behaviour> chosen;
  {
    std::lock_guard lock(lock_);
    seen.index = next_index_++;
    content = find_content(seen.path);
    if (const Served* served = find_served(seen.path)) validators = served->validators;
    if (content) {
      // Resolved before the rules are tried, because range_from and range_is look at it.
      const RangeAsk ask = resolve_range(seen.range_header, content->size());
      if (ask.kind == RangeAsk::Kind::kPart) seen.range = ask.range;
    }
    for (Rule& rule : rules_) {
      // A used-up rule is skipped and later rules get their turn: after add_rule(m, b, 2) the
      // third match falls through. kEveryTime is a marker and is not counted down.
      if (rule.uses_left > 0 && rule.match(seen)) {
        if (rule.uses_left != kEveryTime) --rule.uses_left;
        chosen = rule.behaviour;
        break;
      }
    }
  }
  const Behaviour behaviour = chosen.value_or(Behaviour{});
  // Swaps content and validators after the rule was chosen; the range is resolved again against
  // the new size. If that path is not served, the request goes on to the other handler or the 404.
  if (behaviour.serve_path) {
    std::lock_guard lock(lock_);
    content = find_content(*behaviour.serve_path);
    const Served* served = find_served(*behaviour.serve_path);
    validators = served ? served->validators : Validators{};
  }
  // If-Range names the version a resume continues: another version is sent whole.
  const auto if_range = request.header("If-Range");
  // Holds without the header, or when it equals a validator exactly. The checks for empty
  // validators keep an empty header from matching a version that has none.
  const bool if_range_holds =
      !if_range || behaviour.ignore_if_range ||
      (!validators.etag.empty() && *if_range == validators.etag) ||
      (!validators.last_modified.empty() && *if_range == validators.last_modified);

  ScriptedResponse response;
  if (behaviour.hang_up) {
    response.close_without_answer = true;
  } else if (behaviour.redirect_to) {
    response = redirect_response(*behaviour.redirect_to, behaviour.redirect_status);
    response.body = behaviour.body;
  } else if (behaviour.status) {
    response = text_response(
        *behaviour.status, behaviour.body,
        behaviour.body.starts_with('{') ? "application/json" : "text/plain; charset=utf-8");
  } else if (content) {
    response = content_answer(*content, seen.range_header, if_range_holds, behaviour);
    if (!validators.etag.empty()) response.headers.push_back({"ETag", validators.etag});
    if (!validators.last_modified.empty()) {
      response.headers.push_back({"Last-Modified", validators.last_modified});
    }
  } else if (other_) {
    // Runs without lock_, so the handler may call the host's own methods.
    response = other_(request);
  } else {
    response = text_response(404, "no such file");
  }
  // From here on the settings apply to whichever answer was chosen, redirects and refusals
  // included.
  if (behaviour.stall_before_headers.count() > 0) {
    response.delay_before_headers = behaviour.stall_before_headers;
  }
  if (behaviour.stall_after_bytes) {
    response.pause_after_body_bytes = behaviour.stall_after_bytes;
    response.pause = behaviour.stall;
  }
  if (behaviour.close_after_bytes) response.close_after_body_bytes = behaviour.close_after_bytes;
  if (behaviour.omit_content_length) response.omit_content_length = true;
  if (behaviour.drip_bytes) {
    response.drip_bytes = behaviour.drip_bytes;
    response.drip_interval = behaviour.drip_interval;
  }
  // Without a gate the hold position is ignored; hold_at sets both.
  if (behaviour.gate) {
    response.hold_after_body_bytes = behaviour.hold_after_bytes;
    response.gate = behaviour.gate;
  }

  {
    std::lock_guard lock(lock_);
    // Recorded before the response is handed over, so a client that has its answer finds the
    // record. Requests answered at the same time may be stored out of arrival order; index tells
    // that order.
    served_.push_back({.index = seen.index,
                       .method = seen.method,
                       .path = seen.path,
                       .range_header = seen.range_header,
                       .if_range = if_range,
                       .user_agent = request.header("User-Agent").value_or(""),
                       .has_user_agent = request.header("User-Agent").has_value(),
                       .status = behaviour.hang_up ? 0 : response.status,
                       .misbehaved = chosen.has_value(),
                       .connection = request.connection});
  }
  served_changed_.notify_all();
  return response;
}

std::vector<ServedRequest> FileHost::served() const {
  std::lock_guard lock(lock_);
  return served_;
}

std::vector<ServedRequest> FileHost::served(std::string_view path) const {
  std::lock_guard lock(lock_);
  std::vector<ServedRequest> found;
  for (const ServedRequest& request : served_) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

// Takes no lock itself, because served does. A request without a Range header appears as an empty
// string.
std::vector<std::string> FileHost::ranges(std::string_view path) const {
  std::vector<std::string> found;
  for (const ServedRequest& request : served(path)) {
    found.push_back(request.range_header.value_or(""));
  }
  return found;
}

std::size_t FileHost::request_count() const {
  std::lock_guard lock(lock_);
  return served_.size();
}

// Counts the records present now, so clear_records starts the count afresh. A request counts once
// its answer is chosen, even if the body is then stalled or held.
bool FileHost::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(lock_);
  return served_changed_.wait_for(lock, deadline, [&] { return served_.size() >= count; });
}

// Leaves the request index and the remaining uses of the rules as they are.
void FileHost::clear_records() {
  std::lock_guard lock(lock_);
  served_.clear();
}

// Records and contents stay readable afterwards. The destructor calls this again after an explicit
// stop.
void FileHost::stop() {
  if (server_) server_->stop();
}

}  // namespace tolvdl::testing
