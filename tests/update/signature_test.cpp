/*
 * Checks Ed25519 verification of update signatures against published vectors, freshly generated
 * keys and signatures made by the openssl tool. Each test goes through failure_of, which turns the
 * outcome into one text, so the wording shows which stage refused: the key, the form of the
 * signature or the signature itself. Keys and signatures are passed as base64, while messages are
 * passed as raw bytes. Most tests take a combination that verifies and spoil one part of it, so
 * that a refusal can be put down to that part.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace tolvdl::update {
namespace {

using tolvdl::testing::from_hex;
using tolvdl::testing::KeyPair;
using tolvdl::testing::to_base64;

// The text for a well-formed key and signature that do not match the message. Seeing it therefore
// also proves that the earlier format and length checks passed.
constexpr std::string_view kUntrusted = "更新包签名校验失败：来源不可信，已拒绝安装";

// Folds both outcomes into one string, "verified" or the error text, so that a single comparison
// covers success and the exact reason for a refusal.
std::string failure_of(std::string_view key, std::string_view message, std::string_view signature) {
  auto result = verify_signature(key, message, signature);
  return result ? "verified" : result.error();
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  // All three fields are hex: a 32-byte key, a message of varying length and a 64-byte signature.
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};
constexpr Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signature, AcceptsTheRfc8032VectorsAndRefusesEveryFlippedBit) {
  for (const auto& v : kVectors) {
    const std::string key = to_base64(from_hex(v.public_key));
    const std::string message = from_hex(v.message);
    const std::string signature = from_hex(v.signature);
    EXPECT_EQ(failure_of(key, message, to_base64(signature)), "verified") << v.public_key;

    // Tries all 512 bits of the signature. Bit 13, for example, is in byte 13 / 8 = 1 with the
    // mask 1 << 5, or 0x20.
    for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
      std::string flipped = signature;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_EQ(failure_of(key, message, to_base64(flipped)), kUntrusted) << "bit " << bit;
    }
    // The first vector has an empty message, so this loop does nothing for it; the appended byte
    // below still gives it a changed message.
    for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
      std::string flipped = message;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_EQ(failure_of(key, flipped, to_base64(signature)), kUntrusted) << "bit " << bit;
    }
    // Another message of the same vector set must not pass either.
    EXPECT_EQ(failure_of(key, message + "x", to_base64(signature)), kUntrusted);
  }
}

TEST(Signature, ATextIsSignedAsItsExactBytes) {
  const KeyPair key = KeyPair::generate();
  // Used as text of 64 characters, not as the 32 bytes it describes. The variants below name the
  // same digest in other bytes, so each must fail.
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string signature = key.sign(digest);
  EXPECT_EQ(failure_of(key.public_key, digest, signature), "verified");
  std::string upper = digest;
  // The cast to unsigned char is required, because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure_of(key.public_key, upper, signature), kUntrusted);
  EXPECT_EQ(failure_of(key.public_key, " " + digest, signature), kUntrusted);
  EXPECT_EQ(failure_of(key.public_key, from_hex(digest), signature), kUntrusted);
  // Another key's signature over the same text.
  EXPECT_EQ(failure_of(KeyPair::generate().public_key, digest, signature), kUntrusted);
}

TEST(Signature, ChecksTheKeyBeforeTheSignature) {
  const KeyPair key = KeyPair::generate();
  // A valid signature for "m" under the generated key, so its form cannot be the cause when a row
  // fails.
  const std::string signature = key.sign("m");
  const std::string key_bytes = from_hex(kVectors[0].public_key);
  // 0x02 followed by zeros has no x coordinate: the point does not decompress.
  const std::string no_point = std::string(1, '\x02') + std::string(31, '\0');
  // The identity point decompresses but has small order.
  const std::string identity = std::string(1, '\x01') + std::string(31, '\0');
  struct Case {
    std::string key;
    std::string failure;
  };
  // 32 bytes encode to 44 base64 characters, the last being "=", so cutting at 43 breaks the
  // encoding. The rows with 31 and 33 bytes are valid base64 and fail on length instead.
  const Case cases[] = {
      {"not base64!", "内置公钥格式错误"},
      {key.public_key.substr(0, 43), "内置公钥格式错误"},  // padding missing
      {"", "内置公钥长度不对（应为 32 字节）"},
      {to_base64(key_bytes.substr(0, 31)), "内置公钥长度不对（应为 32 字节）"},
      {to_base64(key_bytes + "x"), "内置公钥长度不对（应为 32 字节）"},
      {to_base64(no_point), "公钥无效: "},
      {to_base64(identity), "公钥无效: "},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(c.key, "m", signature);
    EXPECT_TRUE(failure.starts_with(c.failure)) << c.key << ": " << failure;
    // An expected text that ends in ": " is a prefix to which the reason is added. The answer must
    // be longer, or the reason was lost.
    if (c.failure.ends_with(": ")) {
      EXPECT_GT(failure.size(), c.failure.size()) << failure;
    }
  }
}

TEST(Signature, RefusesSignaturesThatAreNotBase64OrNot64Bytes) {
  const KeyPair key = KeyPair::generate();
  const std::string good = key.sign("m");
  // The content does not matter: cut to 63 bytes or grown to 65, it is refused for its length
  // before the signature is compared with a message.
  const std::string raw = std::string(64, '\x11');
  struct Case {
    std::string signature;
    std::string_view failure;
  };
  // The length rows decode properly and the format rows do not. A line break or a blank around an
  // otherwise good signature is not trimmed but refused.
  const Case cases[] = {
      {"", "更新包签名长度不对"},
      {to_base64(raw.substr(0, 63)), "更新包签名长度不对"},
      {to_base64(raw + "x"), "更新包签名长度不对"},
      {"%%%%", "更新包签名格式错误"},
      {good + "\n", "更新包签名格式错误"},
      {" " + good, "更新包签名格式错误"},
      {good.substr(0, good.size() - 2), "更新包签名格式错误"},  // "==" removed
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(key.public_key, "m", c.signature), c.failure);
  // The unspoilt signature passes, so the rows above failed because of their own defects.
  EXPECT_EQ(failure_of(key.public_key, "m", good), "verified");
}

// OpenSSL makes and signs with a key of its own, so the check meets an implementation other than
// the one it is built on.
TEST(Signature, VerifiesWhatOpensslSigned) {
  tolvdl::testing::TempDir temp;
  const std::string digest = tolvdl::testing::sha256_hex("package bytes");
  tolvdl::testing::write_text(temp / "message", digest);
  const std::string dir = temp.path().string();
  // The steps are joined by &&, so a failure in one gives a non-zero status for the whole. With
  // -rawin openssl takes the file as the message itself and not as a finished hash.
  const std::string command =
      "cd '" + dir +
      "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
      " && openssl pkey -in key.pem -pubout -outform DER -out public.der"
      " && openssl pkeyutl -sign -inkey key.pem -rawin -in message -out signature.bin";
  const int status = std::system(command.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed: " << command;

  const std::string der = tolvdl::testing::read_text(temp / "public.der");
  ASSERT_EQ(der.size(), 44u);  // the SubjectPublicKeyInfo prefix, then the raw key
  // The prefix takes 12 of the 44 bytes, which leaves the 32 bytes of the key.
  const std::string key = to_base64(der.substr(12));
  const std::string signature = tolvdl::testing::read_text(temp / "signature.bin");
  ASSERT_EQ(signature.size(), 64u);

  EXPECT_EQ(failure_of(key, digest, to_base64(signature)), "verified");
  std::string tampered = signature;
  // An Ed25519 signature is two halves of 32 bytes, and byte 40 lies in the second one.
  tampered[40] = static_cast<char>(tampered[40] ^ 0x01);
  EXPECT_EQ(failure_of(key, digest, to_base64(tampered)), kUntrusted);
  EXPECT_EQ(failure_of(key, digest.substr(1), to_base64(signature)), kUntrusted);
}

TEST(Signature, TheBuiltInKeyIsAWellFormedKey) {
  // No signature exists for it; what matters is that the key passes every key check, so that a
  // manifest fails only on its signature.
  EXPECT_EQ(update_public_key().size(), 44u);
  // The signature is well formed but made with another key. Getting kUntrusted, and not one of the
  // key errors, is what shows that the built-in key itself was accepted.
  EXPECT_EQ(failure_of(update_public_key(), "m", KeyPair::generate().sign("m")), kUntrusted);
}

}  // namespace
}  // namespace tolvdl::update
