#pragma once
// The update manifests of the service's public update endpoint: the request, the strict reading
// of the answer, and the verified outcome of the desktop manifest.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_client.hpp"

namespace tolvdl::update {

inline constexpr std::string_view kUpdatePath = "/v1/public/client/update?current=";

struct UpdateManifest {
  std::string version;
  std::optional<std::string> current_version;  // read, not used
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string signature;
  std::string url;
  std::optional<std::string> notes;
};

// The "data" object of an update answer, with the members that occurred more than once in it
// (the reader keeps one of them; a manifest refuses duplicates of the members it knows).
struct EnvelopeData {
  nlohmann::json data;
  std::set<std::string> duplicate_keys;
};

// Exactly one JSON value (white space around it only) that is an object with one "data" member
// holding an object. The error is the reader's description of the fault.
std::expected<EnvelopeData, std::string> read_envelope(std::string_view body);

// Member readers for manifests; their errors read "missing field `x`" and the like.
class ManifestFields {
 public:
  explicit ManifestFields(const EnvelopeData& envelope) : envelope_(envelope) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  // Absent and null are both "not given".
  std::expected<std::optional<std::string>, std::string> nullable_text(std::string_view key) const;
  // Absent is "not given"; null is a fault.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;

 private:
  // The member, after the duplicate check; null when absent.
  std::expected<const nlohmann::json*, std::string> member(std::string_view key) const;
  const EnvelopeData& envelope_;
};

std::expected<UpdateManifest, std::string> decode_update_manifest(std::string_view body);

// Steps shared by every update endpoint: GET base+path with only "accept: application/json",
// then the status and the body. The error is the step's message, before any "检查更新失败: "
// wrapping; the body is the answer's text (not UTF-8 bytes replaced).
std::expected<std::string, std::string> fetch_update_body(const api::ApiClient& client,
                                                          std::string_view path);

// The wrapping of every failure of the request steps, and the step message of a body that is no
// manifest.
std::string check_failed(std::string_view step_message);
std::string format_fault(std::string_view reader_message);

struct NoNewerVersion {};
using ManifestOutcome = std::variant<NoNewerVersion, UpdateManifest, std::string>;

// Fetches the desktop manifest and, when it offers a newer version, verifies its signature with
// the given key (Base64 of an Ed25519 public key). Only the client's base address is used.
ManifestOutcome fetch_and_verify_manifest(const api::ApiClient& client,
                                          std::string_view public_key);

// The answer of check_update for a verified manifest.
nlohmann::json update_info(const UpdateManifest& manifest);

}  // namespace tolvdl::update
