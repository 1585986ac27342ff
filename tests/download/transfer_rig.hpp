#pragma once
// One file's transfer against a real file host, with the service answering the reports and a
// shell that records events.
#include <gtest/gtest.h>

#include "download/progress.hpp"
#include "download/transfer.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/file_host.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::testing {

// The stall limit of a transfer that is meant to stall. Every other transfer keeps the real
// limit, so that a host slowed down by a loaded machine is never taken for a silent one.
inline constexpr std::chrono::milliseconds kShortStall{1500};

struct TransferRig {
  TransferRig() {
    auto built = download::build_download_client();
    if (!built) std::abort();
    client = std::move(*built);
    progress.shell = &shell;
    progress.local_id = "t_local";
    progress.client = api::ApiClient{service.api_base(), std::string(kTestDeviceId), "tok"};
    progress.grant_id = "g1";
    progress.file_id = "f1";
    progress.limits = client.limits;
  }
  ~TransferRig() {
    host.stop();
    download::wait_for_reports();
  }

  download::FileTransfer transfer(std::string_view path, std::uint64_t expected,
                                  std::string name = "file.bin") {
    return download::FileTransfer{.url = host.url(path),
                                  .user_agent = "test-agent/1",
                                  .save_folder = temp.path() / "save",
                                  .target_folder = temp.path() / "save",
                                  .final_path = temp.path() / "save" / name,
                                  .partial_path = temp.path() / "save" / (name + ".part"),
                                  .expected_bytes = expected,
                                  .file_id = "f1",
                                  .cancel = cancel,
                                  .client = &client,
                                  .progress = &progress};
  }

  // The task:update payloads, in order.
  std::vector<nlohmann::json> updates() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : shell.events()) {
      if (event.name == "task:update") out.push_back(event.payload);
    }
    return out;
  }

  TempDir temp;
  FileHost host;
  FakeService service;
  FakeShell shell;
  download::DownloadClient client;
  download::ProgressContext progress;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// A partial file as a transfer of ours leaves it: its record, then its bytes; `whole` when the
// bytes were the whole of an answer. Made for the rig's file "f1" of the stated size.
inline ::testing::AssertionResult leave_partial(const std::filesystem::path& folder,
                                                const std::string& final_name,
                                                std::string_view bytes, bool whole = false,
                                                std::uint64_t stated = 1000) {
  const auto place = download::FilePlace::open(folder, folder, folder / final_name,
                                               folder / (final_name + ".part"));
  if (!place) return ::testing::AssertionFailure() << place.error();
  download::PartialRecord record{.made_for = {"f1", stated}};
  auto fd = place->create_partial(record);
  if (!fd) return ::testing::AssertionFailure() << fd.error();
  if (auto written = base::write_all(fd->get(), bytes); !written) {
    return ::testing::AssertionFailure() << written.error();
  }
  if (whole) place->mark_partial_whole(record, bytes.size());
  return ::testing::AssertionSuccess();
}

inline std::string failure_text(const download::TransferOutcome& outcome) {
  if (const auto* failed = std::get_if<download::TransferFailed>(&outcome)) return failed->text;
  if (std::holds_alternative<download::TransferCancelled>(outcome)) return "(cancelled)";
  return "(done)";
}

}  // namespace tolvdl::testing
