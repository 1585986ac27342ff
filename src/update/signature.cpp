/*
 * Checks a detached Ed25519 signature with libsodium. The key is decoded and validated before the
 * signature is looked at, and the message is verified last, so the returned text names the
 * earliest obstacle. Each length check guards the libsodium call after it, which takes a bare
 * pointer and reads a fixed number of bytes.
 */
#include "update/signature.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "base/text.hpp"

namespace tolvdl::update {
namespace {

constexpr std::string_view kKeyNotBase64 = "内置公钥格式错误";
constexpr std::string_view kKeyLength = "内置公钥长度不对（应为 32 字节）";
constexpr std::string_view kKeyInvalid = "公钥无效: {}";
constexpr std::string_view kSignatureNotBase64 = "更新包签名格式错误";
constexpr std::string_view kSignatureLength = "更新包签名长度不对";
constexpr std::string_view kUntrusted = "更新包签名校验失败：来源不可信，已拒绝安装";

// Standard Base64 with "=" padding, nothing else accepted (no white space, no URL alphabet).
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Four characters carry three bytes; the extra 3 cover an incomplete last group and keep the
  // buffer non-empty for empty text. A 44-character key gets room for 36 bytes and is cut to 32
  // below.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium may stop at a foreign character and still report success,
  // so the end must also be the end of the text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::expected<void, std::string> verify_signature(std::string_view public_key_base64,
                                                  std::string_view message,
                                                  std::string_view signature_base64) {
  // Zero means initialised now and 1 means it already was; only a negative result is a failure, so
  // repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(base::fill(kKeyInvalid, {"libsodium 初始化失败"}));
  const auto key = decode_base64(public_key_base64);
  if (!key) return std::unexpected(std::string(kKeyNotBase64));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return std::unexpected(std::string(kKeyLength));
  // libsodium refuses small-order and non-canonical keys as well as ones that do not
  // decompress; any of them is no key to trust.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return std::unexpected(
        base::fill(kKeyInvalid, {"not a canonical Ed25519 point of the prime-order subgroup"}));
  }
  const auto signature = decode_base64(signature_base64);
  if (!signature) return std::unexpected(std::string(kSignatureNotBase64));
  if (signature->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string(kSignatureLength));
  }
  if (crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return std::unexpected(std::string(kUntrusted));
  }
  return {};
}

}  // namespace tolvdl::update
