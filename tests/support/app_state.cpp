/*
 * Builds the states that tests hand to commands, and imitates both an in-memory settings change
 * and a restart. Profiles are replaced as a whole and not changed in place, so a command context
 * has to be made after an edit, not before it.
 */
#include "support/app_state.hpp"

#include <memory>

namespace tolvdl::testing {

app::AppState make_state(StateParts parts) {
  app::AppState state;
  state.profile = std::make_shared<store::Profile>(
      std::move(parts.data_dir), std::move(parts.device_id), std::move(parts.folders),
      std::move(parts.protection), std::move(parts.settings));
  state.downloads = std::make_shared<download::Downloads>();
  state.links = std::make_shared<deeplink::Broker>();
  return state;
}

void edit_settings(app::AppState& state, const std::function<void(store::Settings&)>& edit) {
  const store::Profile& old = *state.profile;
  // The edit works on a snapshot, and `old` refers into the profile being replaced. The new
  // profile is complete before the assignment lets the old one go.
  store::Settings settings = old.settings.snapshot();
  edit(settings);
  state.profile = std::make_shared<store::Profile>(old.data_dir, old.device_id, old.folders,
                                                   old.settings.protection(), std::move(settings));
}

store::Settings saved_settings(const app::AppState& state) {
  return store::load_settings(state.profile->data_dir, state.profile->settings.protection());
}

app::AppState restarted(const app::AppState& state) {
  const store::Profile& old = *state.profile;
  // Downloads and links start anew in make_state, so of the settings only what reached the file
  // survives.
  return make_state({.data_dir = old.data_dir,
                     .device_id = old.device_id,
                     .folders = old.folders,
                     .protection = old.settings.protection(),
                     .settings = saved_settings(state)});
}

commands::CommandContext command_context(const app::AppState& state, base::Shell* shell,
                                         base::WorkerPool* pool) {
  return {.profile = state.profile,
          .downloads = state.downloads,
          .links = state.links,
          .shell = shell,
          .pool = pool};
}

}  // namespace tolvdl::testing
