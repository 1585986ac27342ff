#pragma once
// The one application state: created by the setup step, shared by every command, download job
// and the deep-link worker for the life of the process.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/download_client.hpp"
#include "platform/data_protection.hpp"
#include "platform/user_folders.hpp"
#include "store/settings.hpp"

namespace tolvdl::lib {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  std::filesystem::path data_dir;
  std::string device_id;
  platform::UserFolders folders;        // the user's folders as found at start
  platform::DataProtection protection;  // opens and seals the token of settings.json

  download::DownloadClient download_client;

  std::mutex tasks_lock;
  std::map<std::string, CancelFlag> tasks;  // task id or file local id -> the job's flag

  mutable std::mutex settings_lock;
  store::Settings settings;
};

// A copy of the settings taken under the settings lock.
store::Settings settings_snapshot(const AppState& state);

// Changes the settings and saves them while holding the settings lock, so that two saves never
// interleave and the file always holds one complete value. The change stays in memory even when
// the save fails; the save's failure text is returned.
std::expected<void, std::string> change_settings(
    AppState& state, const std::function<void(store::Settings&)>& change);

}  // namespace tolvdl::lib
