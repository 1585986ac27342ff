// tolvdl_fetch: one file through the download engine, as a download job would fetch it, for the
// benchmark. Silent on success; the failure text on standard error otherwise.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/logger.hpp"
#include "download/download_client.hpp"
#include "download/progress.hpp"
#include "download/transfer.hpp"
#include "null_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvdl;

constexpr std::string_view kUsage =
    "usage: tolvdl_fetch URL OUTFILE [--segments N] [--min-mb M] [--bytes SIZE] [--api BASE] "
    "[--verbose] [--die-at-step N]\n"
    "  --segments N   TOLV_SEGMENTS for this run (1: one stream)\n"
    "  --min-mb M     TOLV_SEGMENT_MIN_MB for this run\n"
    "  --bytes SIZE   the expected size, as the service would announce it (default 0: unknown)\n"
    "  --api BASE     service base that takes the progress reports (default: URL's origin + "
    "/api)\n"
    "  --verbose      the engine's log on standard output\n"
    "  --die-at-step N  SIGKILL itself right after the Nth change beside the file (kill tests)\n";

// main's exit statuses beside 0: 1 when the logger, the client or the transfer fails, 2 for a
// command line it cannot read, 3 for a cancelled transfer.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kCancelled = 3;

// An empty segments or min_mb leaves the environment as inherited; an empty api_base makes main
// derive one from the URL.
struct Options {
  std::string url;
  fs::path output;
  std::optional<std::string> segments;
  std::optional<std::string> min_mb;
  std::uint64_t bytes = 0;
  std::optional<std::string> api_base;
  bool verbose = false;
  std::uint64_t die_at_step = 0;  // 0: never
};

// Accepts the text only when the whole of it is decimal digits that fit 64 bits. "12x" stops
// before the x, so end falls short and the result is none; a sign, a space, an empty text or an
// overflow gives none as well.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of the value branches and falls to
    // the "--" branch below, which refuses it.
    const bool has_value = i + 1 < argc;
    if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--segments" && has_value) {
      options.segments = argv[++i];
    } else if (arg == "--min-mb" && has_value) {
      options.min_mb = argv[++i];
    } else if (arg == "--api" && has_value) {
      options.api_base = argv[++i];
    } else if (arg == "--die-at-step" && has_value) {
      const std::optional<std::uint64_t> step = parse_count(argv[++i]);
      if (!step) return std::nullopt;
      options.die_at_step = *step;
    } else if (arg == "--bytes" && has_value) {
      const std::optional<std::uint64_t> bytes = parse_count(argv[++i]);
      if (!bytes) return std::nullopt;
      options.bytes = *bytes;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else if (positional == 0) {
      options.url = arg;
      ++positional;
    } else if (positional == 1) {
      options.output = fs::path(std::string(arg));
      ++positional;
    } else {
      return std::nullopt;
    }
  }
  if (positional != 2) return std::nullopt;
  return options;
}

// "http://host:port/anything" -> "http://host:port/api".
std::string default_api_base(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t path_start =
      scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
  return url.substr(0, path_start) + "/api";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return kUsageError;
  }
  // The engine reads these for every file; set before any thread starts.
  if (options->segments) ::setenv("TOLV_SEGMENTS", options->segments->c_str(), 1);
  if (options->min_mb) ::setenv("TOLV_SEGMENT_MIN_MB", options->min_mb->c_str(), 1);
  if (options->verbose) {
    if (auto logger = base::init_logger({.to_stdout = true, .minimum = base::LogLevel::Debug});
        !logger) {
      std::cerr << "tolvdl_fetch: " << logger.error() << "\n";
      return kFailed;
    }
  }

  auto client = download::build_download_client();
  if (!client) {
    std::cerr << "tolvdl_fetch: " << client.error() << "\n";
    return kFailed;
  }

  bench::NullShell shell;
  download::ProgressContext progress;
  progress.shell = &shell;
  progress.local_id = "bench";
  progress.client = {.base = options->api_base.value_or(default_api_base(options->url)),
                     .device_id = "bench-device",
                     .device_token = "bench-token"};
  progress.grant_id = "bench-grant";
  progress.file_id = "bench-file";

  // Made absolute because the folder is taken from it below: a bare "out.bin" has an empty
  // parent_path, while its absolute form has the working directory.
  const fs::path output = fs::absolute(options->output);
  fs::path partial = output;
  // += appends to the file name itself, "out.bin" to "out.bin.part"; /= would make ".part" an
  // entry below it.
  partial += ".part";
  // client and progress go in as plain pointers to locals of main, so both have to outlive the
  // transfer.
  const download::FileTransfer transfer{
      .url = options->url,
      .user_agent = std::string(download::kUserAgent),
      .save_folder = output.parent_path(),
      .target_folder = output.parent_path(),
      .final_path = output,
      .partial_path = partial,
      .expected_bytes = options->bytes,
      .file_id = {},  // the address names the file in its records
      .cancel = std::make_shared<std::atomic<bool>>(false),
      .client = &*client,
      .progress = &progress,
      .on_disk_step = options->die_at_step == 0 ? download::DiskStep{}
                                                : [steps = std::make_shared<std::atomic<std::uint64_t>>(0),
                                                   last = options->die_at_step](std::string_view) {
                                                    // The counter sits behind a shared_ptr so that
                                                    // copies of this callable count together; an atomic
                                                    // by itself could not be copied. With N = 3 the
                                                    // first two steps return and the third raises
                                                    // SIGKILL, which no handler or destructor can
                                                    // intercept, so the disk stays as that step left it.
                                                    if (++*steps == last) ::raise(SIGKILL);
                                                  },
  };

  const download::TransferOutcome outcome = download::transfer_file(transfer);
  // A job ends a finished file with a last report and waits for it; so does this run.
  if (const auto* done = std::get_if<download::TransferDone>(&outcome)) {
    // The error_code overload keeps a file whose size cannot be read from throwing; the last
    // report then carries 0.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(done->final_path, error);
    download::final_report(progress, error ? 0 : size);
  }
  // Failed and cancelled transfers pass here too, so the wait comes before every return below and
  // before shell and progress are destroyed.
  download::wait_for_reports();

  if (const auto* failed = std::get_if<download::TransferFailed>(&outcome)) {
    std::cerr << failed->text << "\n";
    return kFailed;
  }
  if (std::holds_alternative<download::TransferCancelled>(outcome)) {
    std::cerr << "cancelled\n";
    return kCancelled;
  }
  return 0;
}
