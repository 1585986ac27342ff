#pragma once
// What the update tests share: key pairs made at run time, signed manifests, a host that serves
// the update endpoint beside package files, and a state whose folders live in a test folder.
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_state.hpp"
#include "support/file_host.hpp"
#include "support/loopback_server.hpp"

namespace tolvdl::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  std::size_t length = 0;
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(),
                 nullptr, &length, nullptr);
  out.resize(length);
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

struct KeyPair {
  std::string public_key;  // Base64, as the build setting holds it
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  static KeyPair generate() {
    if (sodium_init() < 0) std::abort();
    KeyPair pair;
    unsigned char public_bytes[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(public_bytes, pair.secret.data());
    pair.public_key =
        to_base64(std::string_view(reinterpret_cast<char*>(public_bytes), sizeof public_bytes));
    return pair;
  }

  // Base64 of the detached signature over the message's bytes.
  std::string sign(std::string_view message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret.data());
    return to_base64(std::string_view(reinterpret_cast<char*>(signature), sizeof signature));
  }
};

// A desktop manifest for the package, signed with the key.
inline nlohmann::json signed_manifest(const KeyPair& key, std::string version,
                                      std::string_view package, std::string url) {
  const std::string digest = sha256_hex(package);
  return {{"version", std::move(version)}, {"bytes", package.size()}, {"sha256", digest},
          {"signature", key.sign(digest)}, {"url", std::move(url)},   {"notes", "修复若干问题"}};
}

// curl hands a body over in pieces of at most this many bytes.
inline constexpr std::uint64_t kLargestPiece = 16 << 10;

// A package far past any size the tests name, served at paths that each frame it another way:
// with its length, delimited by the close, chunked. Each answer stalls after its first mebibyte
// until the host stops, so a client that reads on is held there until its request limit.
inline constexpr std::uint64_t kOversized = 4 << 20;
struct OversizedPath {
  std::string_view path;
  std::optional<std::uint64_t> content_length;  // none: chunked, or delimited by the close
  bool chunked = false;
};
inline constexpr OversizedPath kOversizedPaths[] = {{"/files/huge", kOversized},
                                                    {"/files/endless", std::nullopt},
                                                    {"/files/chunked", std::nullopt, true}};

inline void serve_oversized(FileHost& host) {
  const std::string content = make_content(kOversized, 13);
  for (const auto& oversized : kOversizedPaths) {
    host.serve(std::string(oversized.path), content);
    Behaviour behaviour = stall_mid_body(1 << 20);
    behaviour.chunked = oversized.chunked;
    behaviour.omit_content_length = !oversized.content_length && !oversized.chunked;
    host.add_rule(on_path(std::string(oversized.path)), behaviour);
  }
}

// Whether a client that gave up at the first sign that `path` is past `cap` reports `seen`:
// a stated length as it stands, else the count up to the piece that passed the cap.
inline bool stopped_at_first_sign(const OversizedPath& path, std::uint64_t cap,
                                  std::uint64_t seen) {
  if (path.content_length) return seen == *path.content_length;
  return seen > cap && seen <= cap + kLargestPiece;
}

// The size seen that a "…（<seen> / <bytes> 字节）…" text names first; none without one.
inline std::optional<std::uint64_t> reported_size(std::string_view text) {
  constexpr std::string_view kOpen = "（";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto from = open + kOpen.size();
  const auto slash = text.find(" / ", from);
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data() + from, text.data() + slash, size);
  if (error != std::errc() || end != text.data() + slash) return std::nullopt;
  return size;
}

// Package files (with the FileHost's misbehaviours) and the update endpoint under "/api".
class UpdateHost {
 public:
  UpdateHost() : files_([this](const RecordedRequest& request) { return answer(request); }) {}

  FileHost& files() { return files_; }
  std::string api_base() const { return files_.base_url() + "/api"; }

  void reply(ScriptedResponse response) {
    std::lock_guard guard(lock_);
    manifest_ = std::move(response);
  }
  void reply_data(const nlohmann::json& data) {
    reply(json_response(200, nlohmann::json{{"data", data}}.dump()));
  }
  std::vector<RecordedRequest> manifest_requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  ScriptedResponse answer(const RecordedRequest& request) {
    std::lock_guard guard(lock_);
    if (request.path() != "/api/v1/public/client/update") return text_response(404, "no such path");
    requests_.push_back(request);
    return manifest_;
  }

  mutable std::mutex lock_;
  ScriptedResponse manifest_ = json_response(500, R"({"error":{"code":"X","message":"unset"}})");
  std::vector<RecordedRequest> requests_;
  FileHost files_;  // last: stops before what its handler reads goes away
};

// A state whose service is `api_base` and whose cache folder is "<folder>/cache".
inline app::AppState update_state(std::string api_base, const std::filesystem::path& folder) {
  StateParts parts{.data_dir = folder / "data", .device_id = "device-test-1"};
  parts.folders.cache_home = folder / "cache";
  parts.protection.key_file = folder / "config" / "token.key";
  parts.settings.api_base = std::move(api_base);
  return make_state(std::move(parts));
}

}  // namespace tolvdl::testing
