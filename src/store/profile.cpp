/*
 * Holds the one in-memory copy of the settings behind a mutex and follows an applied edit with a
 * save of the whole value under the same lock. The kinds of change differ in what memory holds
 * after a declined edit or a failed save.
 */
#include "store/profile.hpp"

#include <utility>

namespace tolvdl::store {

SettingsStore::SettingsStore(std::filesystem::path data_dir, platform::DataProtection protection,
                             Settings settings)
    : data_dir_(std::move(data_dir)),
      protection_(std::move(protection)),
      settings_(std::move(settings)) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(lock_);
  return settings_;
}

// The edit runs with the lock held, here and in the two variants below. The mutex is not
// recursive, so an edit must not call back into this store.
std::expected<void, std::string> SettingsStore::change(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(lock_);
  edit(settings_);
  return save_settings(data_dir_, settings_, protection_);
}

std::expected<bool, std::string> SettingsStore::change_if(
    const std::function<bool(Settings&)>& edit) {
  std::lock_guard lock(lock_);
  // The edit works on the live settings, so one that declines must leave them untouched: anything
  // it altered would stay in memory unsaved.
  if (!edit(settings_)) return false;
  if (auto saved = save_settings(data_dir_, settings_, protection_); !saved) {
    return std::unexpected(std::move(saved).error());
  }
  return true;
}

std::expected<void, std::string> SettingsStore::change_if_saved(
    const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(lock_);
  Settings changed = settings_;
  edit(changed);
  if (auto saved = save_settings(data_dir_, changed, protection_); !saved) return saved;
  settings_ = std::move(changed);
  return {};
}

// Members are initialised in declaration order: data_dir copies the path first, and settings,
// declared last, may then move it away.
Profile::Profile(std::filesystem::path data_dir, std::string device_id,
                 platform::UserFolders folders, platform::DataProtection protection,
                 Settings settings)
    : data_dir(data_dir),
      device_id(std::move(device_id)),
      folders(std::move(folders)),
      settings(std::move(data_dir), std::move(protection), std::move(settings)) {}

api::ApiClient api_client(const Profile& profile) {
  // One snapshot for both values, so that the service base and the token belong to the same
  // moment.
  const Settings settings = profile.settings.snapshot();
  return api::ApiClient{api::service_base(settings.api_base), profile.device_id,
                        settings.device_token};
}

}  // namespace tolvdl::store
