// The downloads listing and deletion at scale, measured beside what the same work costs the
// library and the system's tools: for each size a save folder of N files and an index of N
// entries are made in a temporary folder, then timed: the first `list_downloads` and the first
// plain nlohmann parse of the index, each in a fresh process of its own (what a user meets when
// the program opens the list); a repeat of each in this process, after one untimed listing;
// the index read, `find -printf | sort` of the folder and `delete_downloads` of every index id.
// Both listings are set beside find | sort plus the parse of the same kind; the target holds on
// the first. Medians of --runs; the targets are printed with pass or miss. Not a test: nothing
// here fails a build.
#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bench_common.hpp"
#include "commands/downloads_commands.hpp"
#include "store/downloads_index.hpp"
#include "store/downloads_listing.hpp"
#include "store/profile.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace tolvdl;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kUsage = R"(usage: tolvdl_listing_bench [options]
  --runs N        runs per size; the table shows medians (default 3)
  --sizes A,B,C   numbers of files and of index entries (default 10000,50000,100000)
  --dir DIR       where the temporary folders go (default: the system's temporary folder)
  --keep          keep the temporary folders
)";
// How the bench runs itself for a first listing or parse in a fresh process:
//   tolvdl_listing_bench --first list|parse ROOT N   prints the seconds it took
constexpr std::string_view kFirstOption = "--first";
constexpr std::size_t kFolders = 100;  // the files are spread over this many sub-folders
constexpr double kLinearSlack = 1.5;   // largest size's time per item against the smallest's
constexpr double kListToToolsLimit = 1.5;
constexpr std::size_t kListToToolsSize = 50'000;
constexpr double kDeleteLimitSeconds = 0.5;
constexpr std::size_t kDeleteLimitSize = 100'000;

struct Options {
  int runs = 3;
  std::vector<std::size_t> sizes = {10'000, 50'000, 100'000};
  fs::path dir = fs::temp_directory_path();
  bool keep = false;
};

struct Row {
  std::size_t size = 0;
  double list_first = 0, parse_first = 0;  // each the first of a fresh process
  double list = 0, plain_parse = 0;        // repeats in a process that listed before
  double index_read = 0, find_sort = 0, remove = 0;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && has_value) {
      auto sizes = bench::parse_sizes(argv[++i]);
      if (!sizes) return std::nullopt;
      options.sizes = std::move(*sizes);
    } else if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.sizes.empty()) return std::nullopt;
  return options;
}

std::string file_system_of(const fs::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return "unknown file system";
  return info.f_type == TMPFS_MAGIC ? "tmpfs" : "disk";
}

double seconds_of(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - started).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tolvdl_listing_bench: %s\n", what.c_str());
  std::exit(1);
}

// Where a size's folders go, and the profile that lists them.
struct Folders {
  fs::path save, data;
  explicit Folders(const fs::path& root) : save(root / "save"), data(root / "data") {}
  store::Profile profile() const {
    store::Settings settings;
    settings.save_dir = save.string();
    return store::Profile(data, "bench-device", {}, {}, settings);
  }
};

void check_listed(const commands::CommandResult& listed, std::size_t size) {
  if (!listed || listed->size() != 2 * size) fail("the listing missed items");
}

nlohmann::json plain_parse_of(const fs::path& index) {
  auto text = base::read_file(index);
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

void check_parsed(const nlohmann::json& parsed, std::size_t size) {
  if (parsed.size() != size) fail("the plain parse missed entries");
}

// The number with at least `width` digits, zeros in front.
std::string padded(std::size_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string folder_name(std::size_t folder) {
  return "相册-" + padded(folder, 2);
}

// N files over kFolders sub-folders, a few of them partial, with sizes that vary.
void make_files(const fs::path& save, std::size_t count) {
  for (std::size_t folder = 0; folder < kFolders; ++folder) {
    fs::create_directories(save / folder_name(folder));
  }
  const std::string bytes(512, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    const char* suffix = i % 97 == 0 ? ".bin.part" : ".bin";
    const fs::path path =
        save / folder_name(i % kFolders) / ("文件-" + padded((i * 7919) % count, 6) + suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + path.string());
    const std::size_t size = i % bytes.size();
    if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) fail("cannot write");
    ::close(fd);
  }
}

std::vector<store::IndexEntry> make_entries(std::size_t count) {
  std::vector<store::IndexEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({.id = "content://media/external/file/" + std::to_string(i),
                       .name = "照片-" + padded((i * 104729) % count, 6) + ".jpg",
                       .bytes = i * 1000,
                       .rel_path = i % 3 == 0 ? "" : "相册/照片-" + padded(i, 6) + ".jpg",
                       .time = 1'700'000'000'000 + i});
  }
  return entries;
}

// The lines `find | sort` printed, run as the user would run it.
std::size_t find_sort_lines(const fs::path& save) {
  const std::string command =
      "find '" + save.string() + "' -type f -printf '%s %p\\n' | LC_ALL=C sort";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) fail("cannot start find");
  std::size_t lines = 0;
  char buffer[1 << 16];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + read, '\n'));
  }
  if (::pclose(pipe) != 0) fail("find | sort failed");
  return lines;
}

// The first listing (or plain parse) of a fresh process: this program again, in its --first mode.
double first_in_fresh_process(std::string_view what, const fs::path& root, std::size_t size) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("cannot make a pipe");
  const std::string size_text = std::to_string(size);
  const char* argv[] = {"tolvdl_listing_bench", kFirstOption.data(), what.data(),
                        root.c_str(),           size_text.c_str(),   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) fail("cannot start a fresh process");
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the fresh process failed");
  return std::strtod(text.c_str(), nullptr);
}

// The --first mode: one timed listing or parse, its seconds on standard output.
int run_first(std::string_view what, const fs::path& root, std::size_t size) {
  const Folders folders(root);
  double seconds = 0;
  if (what == "list") {
    const store::Profile profile = folders.profile();
    commands::CommandResult listed;
    seconds = seconds_of([&] { listed = commands::list_downloads(profile); });
    check_listed(listed, size);
  } else if (what == "parse") {
    nlohmann::json parsed;
    seconds =
        seconds_of([&] { parsed = plain_parse_of(store::downloads_index_path(folders.data)); });
    check_parsed(parsed, size);
  } else {
    return 2;
  }
  std::printf("%.9f\n", seconds);
  return 0;
}

Row measure(const Options& options, std::size_t size) {
  const fs::path root =
      options.dir / ("tolvdl-listing-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  fs::remove_all(root);
  const Folders folders(root);
  const fs::path& save = folders.save;
  const fs::path& data = folders.data;
  fs::create_directories(data);
  make_files(save, size);
  const std::vector<store::IndexEntry> entries = make_entries(size);
  const std::string index_text = store::download_index_text(entries);
  const fs::path index = store::downloads_index_path(data);
  std::vector<std::string> ids;
  for (const store::IndexEntry& entry : entries) ids.push_back(entry.id);

  const store::Profile profile = folders.profile();

  std::vector<double> list_first, parse_first, list, index_read, plain_parse, find_sort, remove;
  for (int run = 0; run < options.runs; ++run) {
    if (!base::write_file_atomic(index, index_text, {.mode = 0600})) fail("cannot write index");
    list_first.push_back(first_in_fresh_process("list", root, size));
    parse_first.push_back(first_in_fresh_process("parse", root, size));
    // The repeat: this process has listed the folder before, the cache is emptied between.
    store::invalidate_list_cache();
    check_listed(commands::list_downloads(profile), size);
    store::invalidate_list_cache();
    commands::CommandResult listed;
    list.push_back(seconds_of([&] { listed = commands::list_downloads(profile); }));
    check_listed(listed, size);

    std::vector<store::IndexEntry> read;
    index_read.push_back(seconds_of([&] { read = store::read_download_index(index); }));
    if (read.size() != size) fail("the index read missed entries");

    nlohmann::json parsed;
    plain_parse.push_back(seconds_of([&] { parsed = plain_parse_of(index); }));
    check_parsed(parsed, size);

    std::size_t lines = 0;
    find_sort.push_back(seconds_of([&] { lines = find_sort_lines(save); }));
    if (lines != size) fail("find | sort missed files");

    commands::CommandResult removed;
    remove.push_back(seconds_of([&] { removed = commands::delete_downloads(profile, ids); }));
    if (!removed || (*removed)["files"] != size) fail("the deletion missed entries");
    if (store::read_download_index(index).size() != 0) fail("entries stayed in the index");
  }
  if (!options.keep) fs::remove_all(root);
  return Row{.size = size,
             .list_first = bench::median(list_first),
             .parse_first = bench::median(parse_first),
             .list = bench::median(list),
             .plain_parse = bench::median(plain_parse),
             .index_read = bench::median(index_read),
             .find_sort = bench::median(find_sort),
             .remove = bench::median(remove)};
}

const char* verdict(bool kept) {
  return kept ? "pass" : "miss";
}

double per_item(double seconds, std::size_t size) {
  return seconds / static_cast<double>(size);
}

double walk_and_parse(const Row& row) {
  return row.find_sort + row.plain_parse;
}

double walk_and_first_parse(const Row& row) {
  return row.find_sort + row.parse_first;
}

void print_targets(const std::vector<Row>& rows) {
  std::printf("\ntargets:\n");
  const Row& small = rows.front();
  const Row& large = rows.back();
  if (large.size > small.size) {
    for (const auto& [what, field] :
         {std::pair{"list_downloads", &Row::list}, std::pair{"delete_downloads", &Row::remove}}) {
      const double growth = per_item(large.*field, large.size) / per_item(small.*field, small.size);
      std::printf("  %s grows linearly: time per item at %zu is %.2fx that at %zu (<= %.1fx): %s\n",
                  what, large.size, growth, small.size, kLinearSlack,
                  verdict(growth <= kLinearSlack));
    }
  }
  for (const Row& row : rows) {
    if (row.size == kListToToolsSize) {
      const double ratio = row.list_first / walk_and_first_parse(row);
      std::printf(
          "  first list at %zu (fresh process) within %.1fx of find|sort + first plain parse: "
          "%.2fx: %s (repeat: %.2fx)\n",
          row.size, kListToToolsLimit, ratio, verdict(ratio <= kListToToolsLimit),
          row.list / walk_and_parse(row));
    }
    if (row.size == kDeleteLimitSize) {
      std::printf("  delete of %zu index ids <= %.1f s: %.3f s: %s\n", row.size,
                  kDeleteLimitSeconds, row.remove, verdict(row.remove <= kDeleteLimitSeconds));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && argv[1] == kFirstOption) {
    const auto size = base::parse_decimal(argv[4]);
    return size ? run_first(argv[2], argv[3], *size) : 2;
  }
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  fs::create_directories(options->dir);
  std::printf(
      "downloads listing: N files in %zu folders and N index entries, in %s (%s); medians of %d "
      "runs, seconds; first: the first listing or parse of a fresh process, repeat: one in a "
      "process that listed before; w+p: find|sort + the plain parse of the same kind\n",
      kFolders, options->dir.c_str(), file_system_of(options->dir).c_str(), options->runs);
  std::printf("%8s %9s %9s %9s %9s %9s %9s %9s %8s %11s %8s\n", "N", "1st list", "1st parse",
              "1st w+p", "1st l/wp", "rep list", "rep parse", "rep l/wp", "find", "index/parse",
              "delete");
  std::vector<Row> rows;
  for (std::size_t size : options->sizes) {
    rows.push_back(measure(*options, size));
    const Row& row = rows.back();
    std::printf("%8zu %9.3f %9.3f %9.3f %8.2fx %9.3f %9.3f %8.2fx %8.3f %10.2fx %8.3f\n", row.size,
                row.list_first, row.parse_first, walk_and_first_parse(row),
                row.list_first / walk_and_first_parse(row), row.list, row.plain_parse,
                row.list / walk_and_parse(row), row.find_sort, row.index_read / row.plain_parse,
                row.remove);
    std::fflush(stdout);
  }
  print_targets(rows);
  return 0;
}
