// tolvdl_answers_bench: the memory a large service answer costs on its way to the page. For each
// size a valid answer of many small objects is served on 127.0.0.1, and ten answers go through
// the real command path (dispatcher, worker pool, service client, events written out as the
// shell writes them, the reply written and freed as the bridge does): refresh_tasks, parse_share
// and check_update in turn. Beside it, in a process of its own, a plain nlohmann parse of the same
// text ten times. Each measurement runs in a fresh process; it prints the peak resident memory
// above the process's start (before the first answer) and what is still resident after the ten
// answers, with the targets. Not a test: nothing here fails a build.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "base/text.hpp"
#include "bench_common.hpp"
#include "commands/dispatcher.hpp"
#include "null_shell.hpp"
#include "support/app_state.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvdl;
using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: tolvdl_answers_bench [--sizes A,B,C]\n"
    "  --sizes LIST  answer sizes in KiB, comma-separated (default 1024,4096,8090)\n";
constexpr int kAnswers = 10;
constexpr std::string_view kCommands[] = {"refresh_tasks", "parse_share", "check_update"};
// The command path's peak above its start, against the plain parse's peak above its start.
constexpr double kPeakRatio = 2.0;
// What stays resident after the answers, in multiples of one answer's text.
constexpr double kResidentRatio = 2.0;
constexpr auto kAnswerDeadline = std::chrono::minutes(2);

struct Options {
  std::vector<std::size_t> sizes_kib = {1024, 4096, 8090};
};

struct Memory {
  double peak_mib = 0;      // VmHWM
  double resident_mib = 0;  // VmRSS
};

// A figure of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

Memory memory_now() {
  return {status_mib("VmHWM"), status_mib("VmRSS")};
}

// From here on VmHWM counts from the present resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Small objects up to about `bytes` of text, as a list of tasks, files or an ignored member.
std::string objects_text(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() + 32 < bytes; ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"id":"t)" + std::to_string(1'000'000 + i) + R"(","n":)" + std::to_string(i % 97) + "}";
  }
  text += ']';
  return text;
}

std::string answer_body(std::string_view path, const std::string& objects) {
  if (path.ends_with("/devices/me/tasks")) return R"({"data":{"tasks":)" + objects + "}}";
  if (path.ends_with("/devices/me/parse")) return R"({"data":{"files":)" + objects + "}}";
  // An update that is not newer, with the objects in a member the reader skips.
  return R"({"data":{"version":"2.0.20","bytes":1,"sha256":"","signature":"","url":"/p",)"
         R"("extra":)" +
         objects + "}}";
}

// The shell's way with an event: written out on the emitting thread, freed on another.
class WritingShell : public bench::NullShell {
 public:
  std::expected<void, std::string> emit(std::string_view, const json& payload) override {
    std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    std::thread([text = std::move(text)] {}).join();
    return {};
  }
};

int run_plain(std::size_t bytes) {
  const std::string text = answer_body("/devices/me/tasks", objects_text(bytes));
  reset_peak();
  const Memory start = memory_now();
  for (int i = 0; i < kAnswers; ++i) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return 1;
  }
  const Memory end = memory_now();
  std::printf("%.1f %.1f %.1f\n", start.resident_mib, end.peak_mib, end.resident_mib);
  return 0;
}

int run_commands(std::size_t bytes) {
  const std::string objects = objects_text(bytes);
  testing::LoopbackServer service([&objects](const testing::RecordedRequest& request) {
    return testing::json_response(200, answer_body(request.path(), objects));
  });
  testing::TempDir temp;
  testing::StateParts parts{.data_dir = temp / "data"};
  parts.folders.cache_home = temp / "cache";
  parts.protection.key_file = temp / "config" / "token.key";
  parts.settings.api_base = service.base_url() + "/api";
  parts.settings.device_token = "bench-token";
  const app::AppState state = testing::make_state(std::move(parts));
  WritingShell shell;
  auto pool = std::make_unique<base::WorkerPool>(std::max(1u, std::thread::hardware_concurrency()));
  const commands::CommandContext context = testing::command_context(state, &shell, pool.get());

  reset_peak();
  const Memory start = memory_now();
  for (int i = 0; i < kAnswers; ++i) {
    const std::string_view name = kCommands[i % std::size(kCommands)];
    auto delivered = std::make_shared<std::promise<std::string>>();
    auto text = delivered->get_future();
    json args = json::object();
    if (name == "parse_share") args = {{"shareUrl", "https://pan.example/s/1"}, {"password", ""}};
    commands::CommandCall call{
        std::string(name), std::move(args), "main",
        commands::Responder(std::string(name), [delivered](commands::CommandResult result) {
          delivered->set_value(commands::reply_text(std::move(result)));
        })};
    if (!commands::invoke_handler(context, call)) return 1;
    if (text.wait_for(kAnswerDeadline) != std::future_status::ready) return 1;
    // As the bridge does on the main thread: the reply is sent, freed, and its pages go back.
    std::string reply = text.get();
    if (!reply.starts_with(R"({"ok":true)")) {
      std::cerr << name << ": " << reply.substr(0, 200) << "\n";
      return 1;
    }
    const std::size_t size = reply.size();
    reply = std::string();
    base::release_after_freeing(size);
  }
  // The figure after the tenth answer is taken once the worker that answered it is done.
  pool.reset();
  const Memory end = memory_now();
  std::printf("%.1f %.1f %.1f\n", start.resident_mib, end.peak_mib, end.resident_mib);
  return 0;
}

// Runs this program again for one measurement; its line of figures, or none.
std::optional<std::vector<double>> measure(const char* self, std::string_view mode,
                                           std::size_t bytes) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string mode_arg(mode);
  const std::string bytes_arg = std::to_string(bytes);
  std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--child"),
                             const_cast<char*>(mode_arg.c_str()),
                             const_cast<char*>(bytes_arg.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string line;
  char buffer[256];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream in(line);
  std::vector<double> figures(3);
  for (double& figure : figures) {
    if (!(in >> figure)) return std::nullopt;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child") {
    const auto bytes = base::parse_decimal(argv[3]);
    if (!bytes) return 2;
    return std::string_view(argv[2]) == "plain" ? run_plain(*bytes) : run_commands(*bytes);
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      auto sizes = bench::parse_sizes(argv[++i]);
      if (!sizes) {
        std::cerr << kUsage;
        return 2;
      }
      options.sizes_kib = std::move(*sizes);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("Large service answers: %d answers each (%s in turn), memory in MiB\n", kAnswers,
              "refresh_tasks, parse_share, check_update");
  std::printf("%10s | %22s | %22s | %s\n", "answer", "plain parse: peak+ / rest+",
              "commands: peak+ / rest+", "targets");
  bool all_met = true;
  for (const std::size_t kib : options.sizes_kib) {
    const std::size_t bytes = kib << 10;
    const auto plain = measure(self.c_str(), "plain", bytes);
    const auto path = measure(self.c_str(), "commands", bytes);
    if (!plain || !path) {
      std::printf("%8.1f MiB | measurement failed\n", bytes / 1048576.0);
      all_met = false;
      continue;
    }
    const double text_mib = bytes / 1048576.0;
    const double plain_peak = (*plain)[1] - (*plain)[0];
    const double plain_rest = (*plain)[2] - (*plain)[0];
    const double path_peak = (*path)[1] - (*path)[0];
    const double path_rest = (*path)[2] - (*path)[0];
    const bool peak_met = path_peak <= kPeakRatio * plain_peak;
    const bool rest_met = path_rest <= kResidentRatio * text_mib;
    all_met = all_met && peak_met && rest_met;
    std::printf(
        "%6.1f MiB | %10.1f / %9.1f | %10.1f / %9.1f | peak <= %.1fx plain (%.2fx, %s), "
        "rest <= %.1fx answer (%.2fx, %s)\n",
        text_mib, plain_peak, plain_rest, path_peak, path_rest, kPeakRatio, path_peak / plain_peak,
        peak_met ? "met" : "missed", kResidentRatio, path_rest / text_mib,
        rest_met ? "met" : "missed");
  }
  return all_met ? 0 : 1;
}
