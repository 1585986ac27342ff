/*
 * Turns the raw text of a link into a BindRequest or GrantRequest, or into an error text to show
 * the user. parse_deeplink drives it: parse_url splits off scheme, host and query,
 * parse_form_query decodes the query into name and value pairs, and the host then decides which
 * request is built and which parameters it needs. No state is kept between calls, and the results
 * own their text.
 */
#include "deeplink/link_parse.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "deeplink/link_text.hpp"

namespace tolvdl::deeplink {
namespace {

constexpr std::string_view kBadLink = "链接格式不正确";

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalpha would.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Malformed escapes stay as written: "%41" becomes "A", while "%4" and "%zz" pass through
// unchanged. The decoded bytes need not be UTF-8, so the caller repairs them afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = base::hex_value(text[i + 1]);
      const int low = base::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The code points an opaque host may not hold.
bool is_forbidden_host_character(char c) {
  // '%' is not in the list, so an escape such as "%2F" stays in the host as three literal
  // characters and is not decoded.
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// An empty host is accepted and comes back empty; parse_deeplink turns it down later.
std::expected<std::string, std::string> parse_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3)
      return std::unexpected(std::string("IPv6 地址不完整"));
    // A bracketed host is judged by its characters alone: hex digits, colons and dots, with at
    // least one colon. "[::1]" is returned with its brackets.
    const std::string_view inside = host.substr(1, host.size() - 2);
    const bool plausible = std::all_of(inside.begin(), inside.end(), [](char c) {
      return base::hex_value(c) >= 0 || c == ':' || c == '.';
    });
    if (!plausible || inside.find(':') == std::string_view::npos) {
      return std::unexpected(std::string("IPv6 地址无效"));
    }
    return std::string(host);
  }
  for (char c : host) {
    if (is_forbidden_host_character(c)) return std::unexpected(std::string("主机名含有非法字符"));
  }
  // An opaque host keeps printable ASCII and percent-encodes the rest (controls, DEL and every
  // byte of a non-ASCII character), so it can be shown as it is.
  std::string encoded;
  // Lossy conversion comes first so that the escapes spell valid UTF-8: "é" becomes "%C3%A9".
  for (unsigned char c : base::utf8_lossy(host)) {
    if (c < 0x20 || c > 0x7E) {
      encoded.push_back('%');
      base::append_hex(encoded, c, base::HexCase::Upper);
    } else {
      encoded.push_back(static_cast<char>(c));
    }
  }
  return encoded;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  // The first colon ends the scheme. Requiring a letter in front also rules out an empty scheme,
  // as in "://open".
  const auto colon = input.find(':');
  if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos) {
    return std::unexpected(std::string("缺少协议名"));
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected(std::string("协议名含有非法字符"));
    }
    // The scheme is lower-cased here but the host keeps its case, so "OPEN" is not taken for
    // "open" later.
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The views from here on point into input, so whatever goes into url has to be copied.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  // The fragment must go before the query is looked for, or a '?' behind '#' would be taken for
  // the start of a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    // A bare "?" gives an empty query, while a link without one leaves the field unset.
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with("//")) return url;  // an opaque path: no host at all

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // Everything up to the last '@' is user information and is dropped: "a@b@open" leaves "open".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A colon starts a port only when it stands after the closing bracket. In "[::1]:80" the bracket
  // is at 4 and the last colon at 5; in "[::1]" the last colon is at 2 and belongs to the address.
  const auto close = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    const std::string_view port = authority.substr(port_colon + 1);
    // An empty port passes, so "open:" is the host "open". The port is only checked and never
    // stored.
    if (!std::all_of(port.begin(), port.end(), is_digit)) {
      return std::unexpected(std::string("端口无效"));
    }
    // Leading zeros do not count towards the length: "00080" leaves "80", and "000" leaves
    // nothing. The limit of five digits keeps std::stoul at 99999 or less, so it cannot overflow
    // before the comparison.
    const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535)) {
      return std::unexpected(std::string("端口超出范围"));
    }
    host = authority.substr(0, port_colon);
    if (host.empty() && !port.empty()) return std::unexpected(std::string("有端口但没有主机"));
  }
  auto parsed = parse_host(host);
  if (!parsed) return std::unexpected(parsed.error());
  url.host = std::move(*parsed);
  return url;
}

// Pairs keep their order and duplicates stay in. "a=1&&b" gives ("a", "1") and ("b", ""), since
// empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // start may equal the size, as after a trailing '&'; that round sees an empty piece and moves
  // start past the end, which stops the loop.
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c".
    const auto equals = piece.find('=');
    std::string name(piece.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view()
                                                       : piece.substr(equals + 1));
    // '+' has to become a space before the escapes are decoded; the other way round, a literal
    // plus sent as "%2B" would turn into a space as well.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(base::utf8_lossy(percent_decode(name)),
                       base::utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

// Trimming only decides whether the value is blank; the text is returned with its outer spaces
// intact.
std::expected<std::string, std::string> required_param(const std::optional<std::string>& value,
                                                       std::string_view label) {
  if (!value || base::trim_white_space(*value).empty()) {
    return std::unexpected(base::fill("链接缺少{}", {label}));
  }
  return *value;
}

std::expected<DeepLinkRequest, std::string> parse_deeplink(std::string_view link) {
  const std::string_view trimmed = base::trim_white_space(link);
  if (trimmed.empty()) return std::unexpected(std::string("链接为空"));
  // The limit is in bytes and applies after trimming, before any parsing work is done.
  if (trimmed.size() > kMaxLinkBytes) return std::unexpected(std::string("链接过长"));
  auto url = parse_url(trimmed);
  if (!url) return std::unexpected(base::fill("链接格式不正确：{}", {url.error()}));
  if (url->scheme != kScheme) return std::unexpected(std::string("不是本程序的链接"));

  // The last of several equal names wins, even when it is blank: "task=1&task=" ends with no task.
  // Unknown names are ignored.
  std::optional<std::string> bind, token, task, dir;
  for (auto& [name, value] : parse_form_query(url->query.value_or(""))) {
    if (name == "bind")
      bind = value;
    else if (name == "token")
      token = value;
    else if (name == "task")
      task = value;
    else if (name == "dir")
      dir = value;
  }
  // A blank optional parameter counts as absent, so "task=" does not ask for a download.
  const auto present = [](std::optional<std::string>& value) {
    if (value && base::trim_white_space(*value).empty()) value.reset();
    return value;
  };
  if (!url->host || url->host->empty()) return std::unexpected(std::string(kBadLink));
  if (*url->host == "open") {
    auto code = required_param(bind, "绑定码");
    if (!code) return std::unexpected(code.error());
    return BindRequest{*code, present(task), present(dir)};
  }
  // Only the token and the task are used here; a bind or dir parameter in the same link has no
  // effect.
  if (*url->host == "grant") {
    auto granted = required_param(token, "授权令牌");
    if (!granted) return std::unexpected(granted.error());
    return GrantRequest{*granted, present(task)};
  }
  // The host of a link written without "?" runs on into its pairs: show none of them.
  return std::unexpected(base::fill("未知的操作：{}", {operation_for_notice(*url->host)}));
}

}  // namespace tolvdl::deeplink
