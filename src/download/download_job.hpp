#pragma once
// A download job: the files of one remote task (all of them, one folder, or one file) fetched
// one after another into the save folder, on a thread of its own.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "base/shell.hpp"
#include "download/download_client.hpp"
#include "store/profile.hpp"

namespace tolvdl::download {

// Used when the service names no user agent for a file.
inline constexpr std::string_view kDefaultFileUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The cancel flags of the jobs that run, by task id and by file local id.
class JobRegistry {
 public:
  // A later job under the same id takes the id over.
  void add(const std::string& id, const CancelFlag& flag);
  // Sets the flag registered under the id; false for an unknown id.
  bool cancel(const std::string& id);
  // Forgets every id of the job whose flag this is, once the job has ended.
  void remove(const CancelFlag& flag);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, CancelFlag> flags_;
};

// What the download jobs share for the life of the process.
struct Downloads {
  DownloadClient client;
  JobRegistry jobs;
};

struct JobInputs {
  base::Shell* shell = nullptr;
  std::shared_ptr<Downloads> downloads;
  api::ApiClient client;
  std::string task_id;
  std::filesystem::path save_dir;
  std::optional<std::string> dir;
  std::optional<std::string> file_id;
  CancelFlag cancel;
};

// Registers the job's cancel flag under the task id and starts the job; returns at once.
void start_download(base::Shell& shell, const store::Profile& profile,
                    const std::shared_ptr<Downloads>& downloads, std::string task_id,
                    std::optional<std::string> dir, std::optional<std::string> file_id);

// The job itself, on the calling thread. Its ids (the task's and its files') are forgotten when
// it ends.
void download_job(const JobInputs& inputs);

// Sets the flag registered under a task id or a file's local id; false for an unknown id.
bool cancel_download(Downloads& downloads, const std::string& id);

}  // namespace tolvdl::download
