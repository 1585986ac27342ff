#pragma once
// A download job: the files of one remote task (all of them, one folder, or one file) fetched
// one after another into the save folder, on a thread of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"

namespace tolvdl::download {

// Used when the service names no user agent for a file.
inline constexpr std::string_view kDefaultFileUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

struct JobInputs {
  lib::Shell* shell = nullptr;
  std::shared_ptr<lib::AppState> state;  // the tasks map and the download client
  api::ApiClient client;
  std::string task_id;
  std::filesystem::path save_dir;
  std::optional<std::string> dir;
  std::optional<std::string> file_id;
  lib::CancelFlag cancel;
};

// Registers the job's cancel flag under the task id and starts the job; returns at once.
void start_download(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                    std::string task_id, std::optional<std::string> dir,
                    std::optional<std::string> file_id);

// The job itself, on the calling thread.
void download_job(const JobInputs& inputs);

// Sets the flag registered under a task id or a file's local id; false for an unknown id.
bool cancel_download(lib::AppState& state, const std::string& id);

}  // namespace tolvdl::download
