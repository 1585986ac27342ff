#pragma once
// The heads of an HTTP answer as curl hands them over, line by line: status lines, header fields,
// and which head is the answer's own rather than a 1xx interim answer or a redirect in between.
// Also the readers of the header values that more than one transfer needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::api {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Which 3xx heads are passed over as redirects on the way to the final head (1xx heads always
// are). curl follows a 3xx only when it carries a Location.
enum class RedirectPolicy {
  // Every 3xx head is a redirect, so a 3xx answer never has a final head.
  EveryRedirectStatus,
  // A 3xx head is a redirect when it carries a Location that is not empty; any other 3xx head is
  // the final head.
  LocatedRedirects,
};

struct HttpHead {
  std::uint16_t status = 0;        // 0 when the status line held no three-digit code
  std::vector<HttpHeader> fields;  // in arrival order; names as sent, values trimmed

  // The value of the last field of that name (compared without case).
  std::optional<std::string_view> last(std::string_view name) const;
  // The same, absent also when it is not plain header text.
  std::optional<std::string> plain(std::string_view name) const;
};

// The three digits after the first space of "HTTP/1.1 200 OK"; 0 when they are not digits.
std::uint16_t parse_status_code(std::string_view status_line);

class HeadReader {
 public:
  explicit HeadReader(RedirectPolicy policy) : policy_(policy) {}

  // One line as curl's header callback receives it, line end included. True exactly once: for
  // the blank line that ends the final head. A line starting with "HTTP/" starts a new head;
  // a folded continuation line is passed over. Fields after the final head (trailers) still
  // land in it, as they do in curl's own view of the answer.
  bool take_line(std::string_view line);

  // The head being read, or the last one read.
  const HttpHead& head() const { return head_; }
  // 0 until the final head has ended.
  std::uint16_t final_status() const { return final_ended_ ? head_.status : 0; }
  // No final head has ended yet: a failure now is one of reading the heads.
  bool reading_head() const { return !final_ended_; }

 private:
  RedirectPolicy policy_;
  HttpHead head_;
  bool final_ended_ = false;
};

// The first, last and total of "bytes a-b/total"; absent when the value is not of that form.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // absent for "*"
  std::uint64_t length() const { return last - first + 1; }
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The size a ranged answer names, read leniently: the text after the last "/" (the whole value
// when there is none), trimmed, as a decimal number with an optional "+"; absent otherwise.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The N of "bytes */N", the size of the file that a 416 names; absent for any other value.
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

}  // namespace tolvdl::api
