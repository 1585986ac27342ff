/*
 * Guards the shared settings with one mutex, for copying them out and for changing and saving
 * them.
 */
#include "lib/app_state.hpp"

namespace tolvdl::lib {

store::Settings settings_snapshot(const AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return state.settings;
}

// `change` runs with the lock held, so it must not call settings_snapshot or change_settings on
// the same state.
std::expected<void, std::string> change_settings(
    AppState& state, const std::function<void(store::Settings&)>& change) {
  std::lock_guard lock(state.settings_lock);
  change(state.settings);
  return store::save_settings(state.data_dir, state.settings, state.protection);
}

}  // namespace tolvdl::lib
