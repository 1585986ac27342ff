#pragma once
// The user's settings and their file settings.json in the data folder. The file is read once at
// start; afterwards the copy in memory is the truth and the file is rewritten whole on change.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"

namespace tolvdl::store {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  std::optional<std::string> device_token;
  std::optional<std::string> user_label;
  std::optional<std::string> save_dir;
  std::optional<std::string> api_base;
  bool protocol_dismissed = false;
  // A protected token whose key is gone: written back as it was, so that restoring the key
  // restores the login, but never sent. Any change of the login drops it (set_device_token).
  std::optional<std::string> unopened_device_token;

  bool operator==(const Settings&) const = default;
};

// The one way to change the login, so that a stale unopened token never outlives it.
void set_device_token(Settings& settings, std::optional<std::string> token);

std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// Never fails: a missing or unreadable file gives the defaults silently; a file that does not
// parse is logged, moved aside to settings.json.bad and gives the defaults.
Settings load_settings(const std::filesystem::path& data_dir,
                       const platform::DataProtection& protection);

// The exact bytes of settings.json for these settings, the token protected.
std::expected<std::string, std::string> settings_file_text(
    const Settings& settings, const platform::DataProtection& protection);

// Parses the text of settings.json; the error is the reader's message with line and column.
std::expected<Settings, std::string> parse_settings(std::string_view text,
                                                    const platform::DataProtection& protection);

// Writes settings.json.tmp (0600, flushed), then renames it over settings.json. Failure texts:
// "写入设置失败: {}" and "替换设置失败: {}". SettingsStore calls it under its lock.
std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir,
                                               const Settings& settings,
                                               const platform::DataProtection& protection);

}  // namespace tolvdl::store
