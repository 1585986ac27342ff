/*
 * Builds up one HTTP head at a time from header lines and reads numbers out of header values.
 * HeadReader::take_line replaces its head at each status line, appends fields to it, and lets the
 * blank line decide whether that head is the final one. The value parsers keep no state of their
 * own and report unusable text as an absent result.
 */
#include "api/http_head.hpp"

#include "api/http_text.hpp"
#include "base/text.hpp"

namespace tolvdl::api {
namespace {

// This reads the fields as well as the status, so its answer holds only once the head's blank line
// has arrived.
bool is_redirect(const HttpHead& head, RedirectPolicy policy) {
  if (head.status < 300 || head.status > 399) return false;
  if (policy == RedirectPolicy::EveryRedirectStatus) return true;
  // curl follows no empty Location, so such an answer is the final one.
  const auto location = head.last("location");
  return location && !location->empty();
}

}  // namespace

std::optional<std::string_view> HttpHead::last(std::string_view name) const {
  // Searching backwards makes the latest of several equal names win. The returned view points into
  // fields, so it must not be kept across a change to them.
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    if (ascii_iequals(field->name, name)) return field->value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpHead::plain(std::string_view name) const {
  const auto value = last(name);
  if (!value || !is_plain_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::uint16_t parse_status_code(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  // A space at the very end gives an empty code, and "HTTP/1.1 20" gives two characters; both end
  // as 0.
  const std::string_view code = status_line.substr(space + 1, 3);
  if (code.size() != 3) return 0;
  return static_cast<std::uint16_t>(base::parse_decimal(code).value_or(0));
}

bool HeadReader::take_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // Replacing the whole head drops the fields of an earlier interim or redirect head, so lookups
    // never mix two answers.
    head_ = HttpHead{parse_status_code(line), {}};
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    // Status 0 is below 200 too, so a head with an unreadable code never becomes final. The
    // final_ended_ test keeps a blank line after trailers from reporting a second end.
    if (final_ended_ || head_.status < 200 || is_redirect(head_, policy_)) return false;
    final_ended_ = true;
    return true;
  }
  if (line.starts_with(' ') || line.starts_with('\t')) return false;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the first colon splits the line, so a value may hold colons itself.
  head_.fields.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_header_space(line.substr(colon + 1)))});
  return false;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_header_space(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  // "bytes 0-99/200" leaves the dash at 1 and the slash at 4. Requiring that order also keeps
  // slash - dash - 1 from wrapping around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = base::parse_decimal(trim_header_space(value.substr(0, dash)));
  const auto last =
      base::parse_decimal(trim_header_space(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view total_text = trim_header_space(value.substr(slash + 1));
  if (total_text == "*") return ContentRange{*first, *last, std::nullopt};
  const auto total = base::parse_decimal(total_text);
  // Positions count from zero, so last must stay below the total: 0-99/100 is accepted, 0-100/100
  // is not.
  if (!total || *total <= *last) return std::nullopt;
  return ContentRange{*first, *last, total};
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  if (const auto slash = value.rfind('/'); slash != std::string_view::npos) {
    value.remove_prefix(slash + 1);
  }
  return base::parse_decimal(trim_header_space(value), base::PlusSign::Allowed);
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  value = trim_header_space(value);
  if (!value.starts_with("bytes */")) return std::nullopt;
  return base::parse_decimal(value.substr(8));
}

}  // namespace tolvdl::api
