#pragma once
// Per-user protection of secrets kept in files: authenticated encryption with a random key that
// lives in a file of its own (mode 0600), apart from the files that hold the protected values.
// A protected value is Base64 text that always begins with kProtectedPrefix.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"

namespace tolvdl::platform {

// Base64 of the magic bytes that lead every protected blob.
inline constexpr std::string_view kProtectedPrefix = "dG9sdmRw";

struct DataProtection {
  std::filesystem::path key_file;  // empty: no key can be kept, so nothing can be protected
};

// The key file "token.key" in the application's config folder.
DataProtection data_protection_for(const UserFolders& folders);

// Seals the text, creating the key file on first use and replacing one that holds no usable key.
// Fails with a text when no key can be had (a folder in the key file's place, say).
std::expected<std::string, std::string> protect_text(const DataProtection& protection,
                                                     std::string_view plain);

enum class UnprotectFailure {
  NotProtected,  // the value is not a protected blob at all
  Unopenable,    // it is one, but the key is gone or does not open it
};

// Opens a value written by protect_text. Never creates the key file.
std::expected<std::string, UnprotectFailure> unprotect_text(const DataProtection& protection,
                                                            std::string_view stored);

// Standard Base64 with padding, and its strict inverse.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace tolvdl::platform
