#include "deeplink/link_text.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tolvdl::deeplink {
namespace {

constexpr std::size_t kShownPrefix = 4;
// A query starts at "?"; a link written without one still carries its pairs after "&" or "=",
// and a fragment may hold anything.
constexpr std::string_view kSecretStarts = "?&=#";
constexpr std::string_view kCut = "…";

// A printable ASCII sign that no operation name holds.
bool ends_word(unsigned char c) {
  const bool printable = c >= 0x20 && c <= 0x7E;
  const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
  return printable && !word;
}

struct Sign {
  std::size_t at = std::string_view::npos;
  std::size_t width = 0;
};

// The first character that `stops`, a percent escape counting as the byte it stands for: "%26"
// separates as "&" does.
template <typename Stops>
Sign first_sign(std::string_view text, Stops stops) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (c == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
        base::hex_value(text[i + 2]) >= 0) {
      c = static_cast<unsigned char>(base::hex_value(text[i + 1]) * 16 +
                                     base::hex_value(text[i + 2]));
      width = 3;
    }
    if (stops(c)) return {i, width};
    i += width - 1;
  }
  return {};
}

}  // namespace

std::string link_for_log(std::string_view link) {
  // A user part ("quorveldl://name:code@host") ends at the authority's last "@"; it is dropped
  // whole, since any of it may be a code.
  std::string without_user;
  if (const std::size_t scheme_end = link.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t start = scheme_end + 3;
    const std::size_t authority_end = std::min(link.find_first_of("/?#", start), link.size());
    const std::size_t at = link.substr(start, authority_end - start).rfind('@');
    if (at != std::string_view::npos) {
      without_user = std::string(link.substr(0, start)) + std::string(kCut) + "@" +
                     std::string(link.substr(start + at + 1));
      link = without_user;
    }
  }
  const Sign sign = first_sign(
      link, [](unsigned char c) { return kSecretStarts.find(c) != std::string_view::npos; });
  return std::string(link.substr(0, sign.at));
}

std::string operation_for_notice(std::string_view host) {
  const Sign sign = first_sign(host, ends_word);
  if (sign.at == std::string_view::npos) return std::string(host);
  const std::size_t end = sign.at + sign.width;
  return std::string(host.substr(0, end)) + std::string(end < host.size() ? kCut : "");
}

std::string mask_secret(std::string_view secret) {
  // Cutting raw bytes could split a character and leave half of it in the log.
  const std::string text = base::utf8_lossy(secret);
  const std::size_t count = base::code_point_count(text);
  if (count <= kShownPrefix) return std::string(count == 0 ? 1 : count, '*');
  return std::string(base::first_code_points(text, kShownPrefix)) + "****（" +
         std::to_string(count) + " 位）";
}

}  // namespace tolvdl::deeplink
