// tolvdl_job_bench: one download job of many small files through the real job code and the real
// service client, against aria2c and curl fetching the same files in the same run. The files
// (4-64 KiB, sizes from a fixed seed) sit in tmpfs behind a private nginx on 127.0.0.1, which
// all tools share. The job's service (grant, file addresses, reports) is the same nginx on a
// port of its own, answering from its configuration: a stand-in that costs next to nothing, so
// the job's row is the engine's cost, not the stand-in's. Every output is compared byte for byte
// with its source. Prints medians per tool and job size, the requests the job made per file, and
// the target against aria2c -j1.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "bench_common.hpp"
#include "download/download_job.hpp"
#include "download/progress.hpp"
#include "null_shell.hpp"
#include "support/loopback_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvdl;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: tolvdl_job_bench [--runs N] [--sizes A,B,C] [--seed S] [--strict] [--keep] "
    "[--engine-only]\n"
    "  --runs N      runs per tool and job size; the table shows medians (default 3)\n"
    "  --sizes LIST  files per job, comma-separated (default 500,1000,2000)\n"
    "  --seed S      seed of the file sizes and contents (default 1)\n"
    "  --strict      exit 1 when the target is missed (a wrong output always fails)\n"
    "  --keep        keep the temporary folder (nginx config and log)\n"
    "  --engine-only the job alone, without the other tools (to trace or profile it)\n";

// Both bounds are inclusive, as uniform_int_distribution takes them: 4096 to 65536 bytes.
constexpr std::size_t kMinFileBytes = 4 << 10;
constexpr std::size_t kMaxFileBytes = 64 << 10;
// The engine is held to this multiple of aria2c fetching the same list one file at a time.
constexpr double kTargetRatio = 3.0;
// These names are more than labels: main keys its timings by them, and run_tool picks the command
// line by comparing them. A name changed here must change in those comparisons too.
constexpr std::string_view kEngine = "tolvdl job";
const std::vector<std::string> kTools = {std::string(kEngine), "aria2c -j1", "curl sequential",
                                         "curl --parallel 16"};
constexpr std::string_view kGrantId = "bench-grant";
// The service's routes the job uses, under the api base "/api".
constexpr std::string_view kTaskGrants = "/api/v1/native/devices/me/tasks/";  // + task + /grants
// A file's address is asked for at this prefix + grant + /files/ + id, and its reports go to the
// same path + /progress.
constexpr std::string_view kGrantFiles = "/api/v1/native/grants/";

struct Options {
  std::size_t runs = 3;
  std::vector<std::size_t> sizes = {500, 1000, 2000};
  std::uint64_t seed = 1;
  bool strict = false;
  bool keep = false;
  bool engine_only = false;
};

// Exits with 1 whatever --strict says, which is how a wrong output fails every run.
[[noreturn]] void die(const std::string& text) {
  std::cerr << "job_bench: " << text << "\n";
  std::exit(1);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--engine-only") {
      options.engine_only = true;
    } else if ((arg == "--runs" || arg == "--seed") && has_value) {
      const auto value = base::parse_decimal(argv[++i]);
      // Zero runs are refused because a median needs at least one value; a seed of 0 is fine.
      if (!value || (arg == "--runs" && *value == 0)) return std::nullopt;
      (arg == "--runs" ? options.runs : options.seed) = *value;
    } else if (arg == "--sizes" && has_value) {
      auto sizes = bench::parse_sizes(argv[++i]);
      if (!sizes) return std::nullopt;
      options.sizes = std::move(*sizes);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Runs a program to its end with its output thrown away (standard error kept in `errors`);
// its exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& args, const fs::path& errors) {
  // The array points into the strings of args, which stay alive until the spawn is done. The cast
  // is needed because posix_spawnp takes char* entries, though it does not change them.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // Looks the program up in PATH. It returns the error number itself, so anything but 0 means that
  // no child exists to wait for.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs; waiting again keeps that from
  // being taken for a failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and gives -1, so callers can treat everything
  // but 0 as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) die("cannot write " + path.string());
}

// The access logs hold one line per request, so the difference of two counts is the number of
// requests in between.
std::size_t count_lines(const fs::path& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Probes with a real connect and closes at once; the constructor of Nginx polls this until both
// ports answer.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// The one naming rule for sources, grant entries, tool lists and outputs. The address in the nginx
// configuration spells the same pattern out as f$1.bin, so the two must change together.
std::string file_name(std::size_t index) {
  return "f" + std::to_string(index) + ".bin";
}

// Names both the folder that holds the grant and the task the job asks for: 500 files give
// "bench-500" on both sides.
std::string task_id(std::size_t count) {
  return "bench-" + std::to_string(count);
}

// The grant of a job of the first `count` files, as the service answers it.
std::string grant_answer(std::size_t count, const std::vector<std::size_t>& sizes) {
  // The id is the file's index in decimal, which the [0-9]+ of the nginx routes matches and turns
  // back into a file name. sizes must hold at least count entries.
  json files = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back({{"id", std::to_string(i)}, {"name", file_name(i)}, {"bytes", sizes[i]}});
  }
  return json{{"data", {{"grantId", kGrantId}, {"files", files}}}}.dump();
}

// A port is free at the moment of asking and not reserved, so nginx is started soon after.
std::uint16_t free_port() {
  const std::uint16_t port = testing::unused_port();
  if (port == 0) die("no free port on 127.0.0.1");
  return port;
}

// A private nginx on 127.0.0.1: `dir`/www/files/ on one port, and on another the job's service:
// the grant of each job size (a task id per size) from a file under `dir`/service/, a file's
// address written into the configuration (the file's id names it), and an empty answer to every
// report. One log line per request, a log per port.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::vector<std::size_t>& counts,
        const std::vector<std::size_t>& sizes)
      : dir_(dir), port_(free_port()), service_port_(free_port()) {
    fs::create_directories(dir / "temp");
    // Started as root, nginx would by default run its workers as an unprivileged user, and mkdtemp
    // made the work folder accessible to its owner alone. The user line keeps the workers able to
    // read it.
    const std::string user = ::getuid() == 0 ? "user root root;\n" : "";
    for (const std::size_t count : counts) {
      // substr(1) drops the leading slash: joined with an absolute path, fs::path would throw away
      // dir and "service". For 500 files the folder ends in tasks/bench-500, and the file "grants"
      // inside it answers the route of that name.
      const fs::path grant = dir / "service" / std::string(kTaskGrants).substr(1) / task_id(count);
      fs::create_directories(grant);
      write_text(grant / "grants", grant_answer(count, sizes));
    }
    // $1 passes through the JSON unchanged and is filled in by nginx with the id its route
    // captured: a request for files/7 is answered with the address of /files/f7.bin.
    const std::string address = json{{"data", {{"location", url("/files/f") + "$1.bin"}}}}.dump();
    // Three settings carry the rest of the program. "daemon off" keeps nginx our direct child, so
    // pid_ can be waited for and signalled. The log format ends in the path and the status, which
    // service_lines reads from the end of each line. keepalive_requests lets one connection carry
    // a whole job without nginx closing it at its lower default.
    write_text(
        dir / "nginx.conf",
        user + "daemon off;\nworker_processes 2;\npid " + (dir / "nginx.pid").string() +
            ";\nerror_log " + (dir / "error.log").string() +
            " warn;\nevents { worker_connections 4096; }\nhttp {\n"
            "  log_format bench '$request_method $uri $status';\n"
            "  sendfile on;\n  keepalive_requests 100000;\n"
            "  client_body_temp_path " +
            (dir / "temp").string() +
            ";\n  default_type application/octet-stream;\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) + ";\n    access_log " + log().string() + " bench;\n    root " +
            (dir / "www").string() +
            ";\n    location /files/ { }\n  }\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(service_port_) + ";\n    access_log " + service_log().string() +
            " bench;\n    default_type application/json;\n    root " + (dir / "service").string() +
            // A static file answers GET only: a POST's 405 turns into the file itself.
            ";\n    location ~ ^" + std::string(kTaskGrants) +
            "[^/]+/grants$ {\n      error_page 405 =200 $uri;\n    }\n    location ~ ^" +
            std::string(kGrantFiles) + "[^/]+/files/([0-9]+)$ {\n      return 200 '" + address +
            "';\n    }\n    location ~ ^" + std::string(kGrantFiles) +
            "[^/]+/files/[0-9]+/progress$ {\n      return 200 '{\"data\":null}';\n    }\n"
            "    location / { return 404 '{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no such "
            "route\"}}'; }\n  }\n}\n");
    std::vector<std::string> args = {"nginx", "-p", dir.string(), "-c",
                                     (dir / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      die("cannot start nginx (scripts/setup installs it)");
    }
    // Both ports must accept before anything is timed. The WNOHANG wait notices an nginx that has
    // already exited, for example over its configuration, so its error log is shown at once and
    // not after the full ten seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port_) || !accepts_connections(service_port_)) {
      if (Clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        die("nginx did not start: " + read_text(dir / "error.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    // The guard matters because kill with pid 0 would signal our own process group. SIGQUIT lets
    // nginx finish open requests, and the wait returns once it has gone, so its folder can be
    // removed afterwards.
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same child a second time.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // path must start with a slash; an empty one gives the bare origin, as main prints it.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string api_base() const {
    return "http://127.0.0.1:" + std::to_string(service_port_) + "/api";
  }
  fs::path log() const { return dir_ / "access.log"; }
  fs::path service_log() const { return dir_ / "service.log"; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t service_port_ = 0;
  pid_t pid_ = 0;
};

// What the service's log holds from line `from` on: requests, reports, and answers other than 200.
struct ServiceLines {
  std::size_t requests = 0;
  std::size_t reports = 0;
  std::size_t refused = 0;
};

// Splits each line at its last space. "POST /api/v1/native/grants/bench-grant/files/7/progress
// 200" counts as a request and a report; with 404 at the end it would count as refused too. Lines
// before from belong to earlier runs and are passed over.
ServiceLines service_lines(const fs::path& log, std::size_t from) {
  std::ifstream in(log);
  ServiceLines seen;
  std::size_t at = 0;
  for (std::string line; std::getline(in, line); ++at) {
    if (at < from) continue;
    ++seen.requests;
    const std::size_t space = line.rfind(' ');
    // The method is still in front of the path here, which does no harm since just the ending is
    // tested.
    const std::string_view uri = std::string_view(line).substr(0, space);
    if (uri.ends_with("/progress")) ++seen.reports;
    if (line.substr(space + 1) != "200") ++seen.refused;
  }
  return seen;
}

// Every output matches its source byte for byte.
void check_outputs(const fs::path& sources, const fs::path& out, std::size_t count,
                   const std::string& tool) {
  for (std::size_t i = 0; i < count; ++i) {
    // An output that was never written reads as empty, and no source is shorter than 4 KiB, so a
    // missing file is caught here as well.
    if (read_text(out / file_name(i)) != read_text(sources / file_name(i))) {
      die("WRONG OUTPUT: " + tool + " wrote " + file_name(i) + " unlike its source");
    }
  }
}

// Requests divided by files, so that jobs of different sizes compare. Every run overwrites them:
// the table shows those of the last run of a size.
struct EngineCounts {
  double service_per_file = 0;
  double reports_per_file = 0;
  double host_per_file = 0;
};

// One job of the first `count` files, timed from its start to its end.
double run_engine(const Nginx& nginx, const fs::path& out, std::size_t count,
                  EngineCounts& counts) {
  // Each run gets a Downloads and a client of its own, built before the clock starts.
  auto downloads = std::make_shared<download::Downloads>();
  auto client = download::build_download_client();
  if (!client) die("download client: " + client.error());
  downloads->client = std::move(*client);
  bench::NullShell shell;
  const download::JobInputs inputs{
      &shell,
      downloads,
      api::ApiClient{.base = nginx.api_base(), .device_id = "bench", .device_token = "bench"},
      task_id(count),
      out,
      std::nullopt,
      std::nullopt,
      std::make_shared<std::atomic<bool>>(false)};

  // One nginx serves all sizes, runs and tools, so its logs keep growing. The counts taken here
  // mark where this job's lines begin.
  const std::size_t host_before = count_lines(nginx.log());
  const std::size_t service_before = count_lines(nginx.service_log());
  const auto started = Clock::now();
  download::download_job(inputs);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Outside the timed part, yet before the log is read: reports still under way when the job
  // returns do not add to its time but are counted.
  download::wait_for_reports();

  const ServiceLines service = service_lines(nginx.service_log(), service_before);
  // The grant is one request for the whole job, so its share shrinks with the size: 500 files with
  // 1501 requests give 3.00.
  counts.service_per_file = static_cast<double>(service.requests) / static_cast<double>(count);
  counts.reports_per_file = static_cast<double>(service.reports) / static_cast<double>(count);
  counts.host_per_file =
      static_cast<double>(count_lines(nginx.log()) - host_before) / static_cast<double>(count);
  // A refused request would make the job's time mean something else, so the run ends here and no
  // figure is printed.
  if (service.refused > 0)
    die("the service refused requests of the job: see " + nginx.service_log().string());
  return seconds;
}

// Writes the tool's list of files, then times the program from its start to its exit, the start of
// the process included.
double run_tool(const std::string& tool, const fs::path& work, const fs::path& out,
                std::size_t count, const Nginx& nginx) {
  const fs::path list = work / "list.txt";
  std::string text;
  std::vector<std::string> args;
  if (tool == "aria2c -j1") {
    for (std::size_t i = 0; i < count; ++i) {
      // In an aria2c input file the indented line holds options for the address above it, so the
      // two leading spaces are part of the format.
      text += nginx.url("/files/" + file_name(i)) + "\n  out=" + file_name(i) + "\n";
    }
    args = {"aria2c",
            "--no-conf",
            "-i",
            list.string(),
            "-j1",
            "-d",
            out.string(),
            "--allow-overwrite=true",
            "--auto-file-renaming=false",
            "--file-allocation=none",
            "-q"};
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      // curl pairs each url with an output in its config file; one such pair per file lets a
      // single process fetch them all.
      text += "url = \"" + nginx.url("/files/" + file_name(i)) + "\"\noutput = \"" +
              (out / file_name(i)).string() + "\"\n";
    }
    // Without --fail curl would save an error page as the output and still exit with 0.
    args = {"curl", "-sS", "--fail", "-K", list.string()};
    if (tool == "curl --parallel 16") {
      // Without these options curl takes the same list one file after the other, which is the
      // "curl sequential" row.
      args.insert(args.end(), {"--parallel", "--parallel-max", "16"});
    }
  }
  // Written before the clock starts, so making the list costs the tool nothing.
  write_text(list, text);
  const auto started = Clock::now();
  if (run_program(args, work / "stderr.txt") != 0) {
    die(tool + " failed: " + read_text(work / "stderr.txt"));
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  for (const char* tool : {"nginx", "aria2c", "curl"}) {
    // "command -v" is built into the shell, hence sh -c; it exits with something other than 0 when
    // the name is not found.
    if (run_program({"sh", "-c", std::string("command -v ") + tool}, "/dev/null") != 0) {
      die(std::string("missing ") + tool + " (scripts/setup installs it)");
    }
  }
  // The files live in tmpfs, like the outputs, so that the disk plays no part.
  std::string pattern = "/dev/shm/tolvdl-job-bench.XXXXXX";
  // mkdtemp writes the name it chose over the X's in pattern, so the path can be read from it
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a folder in /dev/shm");
  const fs::path work = pattern;
  const fs::path sources = work / "www/files";
  fs::create_directories(sources);

  // A job of N files uses the first N, so one set as large as the largest job serves all sizes.
  // The list is never empty: the default has three entries and parse_sizes refuses an empty one.
  const std::size_t most = *std::max_element(options->sizes.begin(), options->sizes.end());
  // Sizes and contents are drawn from this one generator in a fixed order, so the same seed gives
  // the same files again with the same standard library. Another draw in between would change
  // everything after it.
  std::mt19937_64 random(options->seed);
  std::uniform_int_distribution<std::size_t> pick_size(kMinFileBytes, kMaxFileBytes);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < most; ++i) {
    sizes.push_back(pick_size(random));
    std::string bytes(sizes.back(), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    write_text(sources / file_name(i), bytes);
  }

  std::vector<std::string> lines;
  bool missed = false;
  {
    // The block bounds the life of nginx: its destructor stops it before the work folder, with its
    // logs and configuration, is removed below.
    const Nginx nginx(work, options->sizes, sizes);
    std::cerr << "job_bench: nginx on " << nginx.url("") << ", " << most << " files of "
              << (kMinFileBytes >> 10) << "-" << (kMaxFileBytes >> 10) << " KiB in tmpfs\n";
    char row[200];
    std::snprintf(row, sizeof row, "%7s  %-20s %9s %10s %8s", "files", "tool", "wall s", "files/s",
                  "ratio");
    lines.push_back(row);
    for (const std::size_t count : options->sizes) {
      std::map<std::string, std::vector<double>> walls;
      EngineCounts counts;
      for (std::size_t run = 0; run < options->runs; ++run) {
        // Round robin, so that a drift of the machine hits every tool alike.
        for (const std::string& tool : kTools) {
          if (options->engine_only && tool != kEngine) continue;
          const fs::path out = work / "out";
          // Emptied before every run, so that no tool finds files of the one before, and
          // check_outputs cannot pass on leftovers.
          fs::remove_all(out);
          fs::create_directories(out);
          const double seconds = tool == kEngine ? run_engine(nginx, out, count, counts)
                                                 : run_tool(tool, work, out, count, nginx);
          // Runs after the clock has stopped, so the comparison is not part of any tool's time.
          check_outputs(sources, out, count, tool);
          walls[tool].push_back(seconds);
          std::cerr << "job_bench: " << count << " files, " << tool << ": " << seconds << " s\n";
        }
      }
      // Without aria2c there is nothing to hold the engine to: the ratio stays out.
      const bool compared = !options->engine_only;
      const double aria = compared ? bench::median(walls["aria2c -j1"]) : 0;
      for (const std::string& tool : kTools) {
        // Looking up a tool that did not run creates an empty entry, and median cannot take an
        // empty list. With --engine-only this skips all rows but the engine's.
        if (walls[tool].empty()) continue;
        const double wall = bench::median(walls[tool]);
        std::snprintf(row, sizeof row, "%7zu  %-20s %9.3f %10.0f %8.2f", count, tool.c_str(), wall,
                      static_cast<double>(count) / wall, compared ? wall / aria : 0.0);
        lines.push_back(row);
      }
      // With --engine-only the ratio is 0, which passes the test below, so such a run never counts
      // as missed. Otherwise medians of 0.9 s against 0.4 s give 2.25 and pass, and 1.3 s gives
      // 3.25 and misses.
      const double ratio = compared ? bench::median(walls[std::string(kEngine)]) / aria : 0;
      const bool ok = ratio <= kTargetRatio;
      // Collected over all sizes: one miss is enough for --strict.
      missed |= !ok;
      std::snprintf(row, sizeof row,
                    "         engine requests per file: service %.2f (reports %.2f), file host "
                    "%.2f; engine / aria2c -j1 %.2f (target <= %.0f) %s",
                    counts.service_per_file, counts.reports_per_file, counts.host_per_file, ratio,
                    kTargetRatio,
                    !compared ? "not measured"
                    : ok      ? "ok"
                              : "MISSED");
      lines.push_back(row);
    }
  }
  if (options->keep) {
    std::cerr << "job_bench: kept " << work << "\n";
  } else {
    fs::remove_all(work);
  }

  // The table goes to standard output and the progress lines to standard error, so the result can
  // be redirected by itself.
  std::cout << "Job benchmark: one job of small files (" << (kMinFileBytes >> 10) << "-"
            << (kMaxFileBytes >> 10) << " KiB, seed " << options->seed
            << ") from nginx on 127.0.0.1, the job's service played by the same nginx, output to "
               "tmpfs; medians of "
            << options->runs << " runs; ratio: wall / aria2c -j1 wall\n";
  std::cout << "machine: " << std::thread::hardware_concurrency() << " CPUs\n";
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout << "Every output compared byte for byte with its source.\n";
  // && binds tighter than ?:, so the status is 1 when --strict is given and a target was missed;
  // without --strict a miss shows in the table alone.
  return options->strict && missed ? 1 : 0;
}
