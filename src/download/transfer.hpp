#pragma once
// One file of a download job, from the decision how to obtain it to its final name: a file
// already complete, a partial file to resume, byte-range segments, or one plain stream.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "download/download_client.hpp"
#include "download/file_place.hpp"
#include "download/progress.hpp"

namespace tolvdl::download {

struct FileTransfer {
  std::string url;
  std::string user_agent;
  // Links below the save folder are refused; empty: the target folder is the save folder.
  std::filesystem::path save_folder;
  std::filesystem::path target_folder;
  std::filesystem::path final_path;
  std::filesystem::path partial_path;  // final path + ".part"
  std::uint64_t expected_bytes = 0;    // 0: unknown
  std::string file_id;                 // names the file in its records; empty: the address does
  std::shared_ptr<std::atomic<bool>> cancel;
  const DownloadClient* client = nullptr;
  ProgressContext* progress = nullptr;
  DiskStep on_disk_step;  // none but in tests
};

// What the records beside the file say it is: the file id (else the address) and stated size.
FileIdentity file_identity(const FileTransfer& transfer);

struct TransferDone {
  std::filesystem::path final_path;
};
struct TransferFailed {
  std::string text;  // user-facing
};
struct TransferCancelled {};
using TransferOutcome = std::variant<TransferDone, TransferFailed, TransferCancelled>;

TransferOutcome transfer_file(const FileTransfer& transfer);

// The failure of a file whose host fell silent, before its answer or within it.
TransferFailed stalled(const TransferLimits& limits);

// Checks the finished partial file against the expected size (0: any) and gives it its final name.
TransferOutcome finalize_download(const FilePlace& place, ProgressContext& progress,
                                  std::uint64_t expected_size);

// The single request: resumes from `partial_size` when the server answers 206 for the version
// the partial file's record names.
TransferOutcome stream_download(const FileTransfer& transfer, const FilePlace& place,
                                std::uint64_t partial_size, const PartialRecord& record);

}  // namespace tolvdl::download
