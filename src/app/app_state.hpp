#pragma once
// The application's state: each module's own state, made by the setup step and handed to the
// commands and the deep-link worker for the life of the process.
#include <memory>

#include "deeplink/deeplink.hpp"
#include "download/download_job.hpp"
#include "store/profile.hpp"

namespace tolvdl::app {

struct AppState {
  std::shared_ptr<store::Profile> profile;
  std::shared_ptr<download::Downloads> downloads;
  std::shared_ptr<deeplink::Broker> links;
};

// What the deep-link worker is handed of the state.
inline deeplink::DeeplinkContext deeplink_context(const AppState& state) {
  return {.broker = state.links, .profile = state.profile, .downloads = state.downloads};
}

}  // namespace tolvdl::app
