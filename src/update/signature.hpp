#pragma once
// The Ed25519 check that binds an update package to the key built into the program.
#include <expected>
#include <string>
#include <string_view>

namespace tolvdl::update {

// The key the program trusts: Base64 of a 32-byte Ed25519 public key, fixed at build time.
std::string_view update_public_key();

// Verifies `signature_base64` (64 bytes in standard Base64) over the bytes of `message` with
// `public_key_base64`; the error is the user-facing text of the first check that failed.
std::expected<void, std::string> verify_signature(std::string_view public_key_base64,
                                                  std::string_view message,
                                                  std::string_view signature_base64);

}  // namespace tolvdl::update
