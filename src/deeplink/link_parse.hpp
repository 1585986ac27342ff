#pragma once
// The grammar of the program's own links: "quorveldl://open?bind=…&task=…&dir=…" and
// "quorveldl://grant?token=…&task=…", read as the URL standard reads a URL of a non-special
// scheme with a form-encoded query.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvdl::deeplink {

inline constexpr std::size_t kMaxLinkBytes = 2048;

struct BindRequest {
  std::string code;
  std::optional<std::string> task;
  std::optional<std::string> dir;
  bool operator==(const BindRequest&) const = default;
};

struct GrantRequest {
  std::string token;
  std::optional<std::string> task;
  bool operator==(const GrantRequest&) const = default;
};

using DeepLinkRequest = std::variant<BindRequest, GrantRequest>;

// The parts of a URL this program reads.
struct ParsedUrl {
  std::string scheme;  // lower case
  // Absent without "//". Opaque: its case stays, and what is not printable ASCII is
  // percent-encoded.
  std::optional<std::string> host;
  std::optional<std::string> query;
};

// The URL standard's parse of an absolute URL, kept to what a non-special scheme needs. The
// error is a fixed description: it never repeats the input.
std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

// application/x-www-form-urlencoded: "&" pieces, the first "=", "+" as space, percent escapes.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// "链接缺少{}" when the value is absent or blank.
std::expected<std::string, std::string> required_param(const std::optional<std::string>& value,
                                                       std::string_view label);

// Trims, checks and parses a link; the error is the user-facing reason.
std::expected<DeepLinkRequest, std::string> parse_deeplink(std::string_view link);

}  // namespace tolvdl::deeplink
