/*
 * Finds an embedded asset by path, unpacks its Brotli data and, for HTML, builds the matching
 * content security policy. serve_asset drives the steps: find_asset looks the entry up, decompress
 * yields the text, fresh_nonce fills each style placeholder, and page_policy adds those nonces and
 * the script hashes to the configured sources. The nonces are new on each call, so a body and its
 * policy belong together and must be sent as a pair.
 */
#include "base/assets.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvdl::base {
namespace {

// Far above any page we ship; a damaged stream must not grow the body without bound.
constexpr std::size_t kMaxAssetBytes = 64u << 20;
constexpr std::size_t kNonceBytes = 16;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// An empty result covers each failure alike: no decoder, damaged or truncated data, trailing
// bytes, or a body over the limit.
std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::string out;
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    // The output buffer starts afresh each round, while available_in and next_in live outside the
    // loop so that the decoder resumes where it stopped.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()),
               static_cast<std::size_t>(next_out - chunk.data()));
    // This stands before the continue below, so the limit also holds while more output is pending.
    // The body can pass it by at most one chunk before it is dropped.
    if (out.size() > kMaxAssetBytes) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Anything else is an error, a truncated stream or bytes after the end of the stream.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
    return std::nullopt;
  }
}

std::optional<std::string> fresh_nonce() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The static keeps the outcome for later calls.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return std::nullopt;
  unsigned char bytes[kNonceBytes];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro counts the closing zero byte: 16 bytes give 24 characters and an array of 25.
  // Building the string from text relies on that zero.
  char text[sodium_base64_ENCODED_LEN(kNonceBytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  return std::string(text);
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  // For "  a b " the first letter is at 2 and the last at 4, so three characters are kept, inner
  // space included.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The configured policy with sources appended to two of its directives, order kept.
std::string page_policy(const std::vector<std::string_view>& script_sources,
                        const std::vector<std::string>& style_sources) {
  std::string policy;
  std::string_view rest = kContentSecurityPolicy;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    // Without a further ';' end is npos, and substr then takes everything that is left. Empty
    // directives, as after a closing ';', are skipped below.
    const std::string_view directive = trim_spaces(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (directive.empty()) continue;
    if (!policy.empty()) policy += "; ";
    policy += directive;
    const std::string_view name = directive.substr(0, directive.find(' '));
    // Sources are only added to a directive the configured policy already has; a missing one is
    // not created. The whole name is compared, so "script-src-elem" would not match.
    if (name == "script-src") {
      for (const auto source : script_sources) policy.append(" ").append(source);
    } else if (name == "style-src") {
      for (const auto& source : style_sources) policy.append(" ").append(source);
    }
  }
  return policy;
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // The binary search needs the table sorted by path in byte order; in an unsorted table, existing
  // assets could be missed.
  const auto found = std::lower_bound(
      table.assets.begin(), table.assets.end(), path,
      [](const EmbeddedAsset& asset, std::string_view p) { return asset.path < p; });
  if (found == table.assets.end() || found->path != path) return nullptr;
  return &*found;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view request_path) {
  // "/index.html?v=2" is looked up as "/index.html"; without a '?' the whole path is used.
  const EmbeddedAsset* asset = find_asset(table, request_path.substr(0, request_path.find('?')));
  if (asset == nullptr) return {};

  auto text = decompress(asset->brotli);
  if (!text) return {.status = 500};
  ServedAsset served{.status = 200, .mime = std::string(asset->mime)};
  // A prefix test also takes a type with parameters, such as "text/html; charset=utf-8". Other
  // types leave here without a policy.
  if (!asset->mime.starts_with("text/html")) {
    served.body = std::move(*text);
    return served;
  }

  // Every placeholder gets a nonce of its own, so no two style elements share one.
  std::vector<std::string> style_sources;
  std::size_t from = 0;
  for (auto at = text->find(kStyleNoncePlaceholder); at != std::string::npos;
       at = text->find(kStyleNoncePlaceholder, from)) {
    const auto nonce = fresh_nonce();
    if (!nonce) return {.status = 500};
    // Each round copies the text since the last placeholder, then the nonce. With P as the
    // placeholder, "abPcdP" gives "ab", nonce, "cd", nonce. The search goes on behind the
    // placeholder in the source text, so inserted nonces are never scanned.
    served.body.append(*text, from, at - from).append(*nonce);
    style_sources.push_back("'nonce-" + *nonce + "'");
    from = at + kStyleNoncePlaceholder.size();
  }
  // Adds what follows the last placeholder, or the whole page when there was none, since from is
  // then still 0.
  served.body.append(*text, from);

  // These views point into the table's data, which must stay alive until page_policy has copied
  // them into the policy text.
  std::vector<std::string_view> script_sources(table.global_hashes.begin(),
                                               table.global_hashes.end());
  script_sources.insert(script_sources.end(), asset->script_hashes.begin(),
                        asset->script_hashes.end());
  served.content_security_policy = page_policy(script_sources, style_sources);
  return served;
}

}  // namespace tolvdl::base
