#pragma once
// The user's profile on this machine: data folder, device identity, the user's folders and the
// settings, made once at start and shared by whatever needs them for the life of the process.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "api/api_client.hpp"
#include "platform/data_protection.hpp"
#include "platform/user_folders.hpp"
#include "store/settings.hpp"

namespace tolvdl::store {

// The settings in memory and their file. Every read is a snapshot and every change is saved
// under one lock, so two saves never interleave and the file always holds one complete value.
class SettingsStore {
 public:
  SettingsStore() = default;
  SettingsStore(std::filesystem::path data_dir, platform::DataProtection protection,
                Settings settings);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Settings snapshot() const;
  // How the token is sealed in the file.
  const platform::DataProtection& protection() const { return protection_; }

  // Applies the edit and saves. The change stays in memory even when the save fails; the save's
  // failure text is returned.
  std::expected<void, std::string> change(const std::function<void(Settings&)>& edit);
  // As change(), for an edit that may decline (returns false): then nothing is saved. Whether
  // the edit applied, or the save's failure text.
  std::expected<bool, std::string> change_if(const std::function<bool(Settings&)>& edit);
  // As change(), but the edit holds only once it is saved: when the save fails the settings in
  // memory stay as they were, so that what a caller is told is what the next start reads.
  std::expected<void, std::string> change_if_saved(const std::function<void(Settings&)>& edit);

 private:
  mutable std::mutex lock_;
  std::filesystem::path data_dir_;
  platform::DataProtection protection_;
  Settings settings_;
};

struct Profile {
  Profile(std::filesystem::path data_dir, std::string device_id, platform::UserFolders folders,
          platform::DataProtection protection, Settings settings);

  std::filesystem::path data_dir;
  std::string device_id;
  platform::UserFolders folders;  // the user's folders as found at start
  SettingsStore settings;
};

// A service client for the settings as they are now, so that a change of the service base or of
// the login applies from the next operation on.
api::ApiClient api_client(const Profile& profile);

}  // namespace tolvdl::store
