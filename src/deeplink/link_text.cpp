#include "deeplink/link_text.hpp"

#include "base/text.hpp"

namespace tolvdl::deeplink {
namespace {

constexpr std::size_t kShownPrefix = 4;
// A query starts at "?"; a link written without one still carries its pairs after "&", and a
// fragment may hold anything.
constexpr std::string_view kSecretStarts = "?&#";

}  // namespace

std::string link_for_log(std::string_view link) {
  return std::string(link.substr(0, link.find_first_of(kSecretStarts)));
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
