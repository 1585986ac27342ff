/*
 * Turns a list of values into the text of a record and reads it back. Writing percent-escapes each
 * value, so the line breaks left in the text are the record's own; reading splits on them, matches
 * each line to its key by position and undoes the escapes. Any mismatch rejects the whole record,
 * so a caller gets every value or none.
 */
#include "download/record_text.hpp"

#include "base/text.hpp"

namespace tolvdl::download {
namespace {

constexpr std::string_view kEndLine = "end\n";

// Values from the host or the service may hold anything; a line break must not make a line.
std::string escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Where char is signed, UTF-8 bytes would be negative and pass the test below 0x20; the cast
    // lets them through unescaped.
    const auto byte = static_cast<unsigned char>(c);
    // '%' is escaped too, or decoding would be ambiguous: "a%" and a line break become "a%25%0A".
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      out.push_back('%');
      base::append_hex(out, byte, base::HexCase::Upper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '%') {
      out.push_back(value[at]);
      continue;
    }
    // Both digits must be there: "%4" is refused, "%41" gives "A".
    if (at + 2 >= value.size()) return std::nullopt;
    const int high = base::hex_value(value[at + 1]);
    const int low = base::hex_value(value[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
    at += 2;
  }
  return out;
}

}  // namespace

// The heading and keys go in unescaped, so the heading brings its own line break and keys must
// hold none; `values` needs an entry for each key.
std::string record_text(std::string_view heading, std::span<const std::string_view> keys,
                        std::span<const std::string> values) {
  std::string text(heading);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += std::string(keys[i]) + "=" + escaped(values[i]) + "\n";
  }
  return text + std::string(kEndLine);
}

std::optional<std::vector<std::string>> record_values(std::string_view text,
                                                      std::string_view heading,
                                                      std::span<const std::string_view> keys) {
  if (!text.starts_with(heading) || !text.ends_with(kEndLine)) return std::nullopt;
  text.remove_prefix(heading.size());
  std::vector<std::string> values;
  for (const std::string_view key : keys) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    // The '=' must follow directly, so key "size" does not match "sizes=3"; "size=" is a valid
    // empty value.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
      return std::nullopt;
    }
    auto value = unescaped(line.substr(key.size() + 1));
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    text.remove_prefix(end + 1);
  }
  if (text != kEndLine) return std::nullopt;
  return values;
}

}  // namespace tolvdl::download
