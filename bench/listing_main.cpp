// The downloads listing and deletion at scale, measured beside what the same work costs the
// library and the system's tools: for each size a save folder of N files and an index of N
// entries are made in a temporary folder, then `list_downloads` (cache emptied first), the index
// read, a plain nlohmann parse of the same index, `find -printf | sort` of the folder and
// `delete_downloads` of every index id are timed. Medians of --runs; the targets are printed
// with pass or miss. Not a test: nothing here fails a build.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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
  double list = 0, index_read = 0, plain_parse = 0, find_sort = 0, remove = 0;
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

Row measure(const Options& options, std::size_t size) {
  const fs::path root =
      options.dir / ("tolvdl-listing-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  fs::remove_all(root);
  const fs::path save = root / "save";
  const fs::path data = root / "data";
  fs::create_directories(data);
  make_files(save, size);
  const std::vector<store::IndexEntry> entries = make_entries(size);
  const std::string index_text = store::download_index_text(entries);
  const fs::path index = store::downloads_index_path(data);
  std::vector<std::string> ids;
  for (const store::IndexEntry& entry : entries) ids.push_back(entry.id);

  store::Settings settings;
  settings.save_dir = save.string();
  const store::Profile profile(data, "bench-device", {}, {}, settings);

  std::vector<double> list, index_read, plain_parse, find_sort, remove;
  for (int run = 0; run < options.runs; ++run) {
    if (!base::write_file_atomic(index, index_text, {.mode = 0600})) fail("cannot write index");
    store::invalidate_list_cache();
    commands::CommandResult listed;
    list.push_back(seconds_of([&] { listed = commands::list_downloads(profile); }));
    if (!listed || listed->size() != 2 * size) fail("the listing missed items");

    std::vector<store::IndexEntry> read;
    index_read.push_back(seconds_of([&] { read = store::read_download_index(index); }));
    if (read.size() != size) fail("the index read missed entries");

    nlohmann::json parsed;
    plain_parse.push_back(seconds_of([&] {
      auto text = base::read_file(index);
      if (text) parsed = nlohmann::json::parse(*text, nullptr, false);
    }));
    if (parsed.size() != size) fail("the plain parse missed entries");

    std::size_t lines = 0;
    find_sort.push_back(seconds_of([&] { lines = find_sort_lines(save); }));
    if (lines != size) fail("find | sort missed files");

    commands::CommandResult removed;
    remove.push_back(seconds_of([&] { removed = commands::delete_downloads(profile, ids); }));
    if (!removed || (*removed)["files"] != size) fail("the deletion missed entries");
    if (store::read_download_index(index).size() != 0) fail("entries stayed in the index");
  }
  if (!options.keep) fs::remove_all(root);
  return Row{size,
             bench::median(list),
             bench::median(index_read),
             bench::median(plain_parse),
             bench::median(find_sort),
             bench::median(remove)};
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
      const double ratio = row.list / walk_and_parse(row);
      std::printf("  list at %zu within %.1fx of find|sort + plain parse: %.2fx: %s\n", row.size,
                  kListToToolsLimit, ratio, verdict(ratio <= kListToToolsLimit));
    }
    if (row.size == kDeleteLimitSize) {
      std::printf("  delete of %zu index ids <= %.1f s: %.3f s: %s\n", row.size,
                  kDeleteLimitSeconds, row.remove, verdict(row.remove <= kDeleteLimitSeconds));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  fs::create_directories(options->dir);
  std::printf(
      "downloads listing: N files in %zu folders and N index entries, in %s (%s); medians of %d "
      "runs, seconds\n",
      kFolders, options->dir.c_str(), file_system_of(options->dir).c_str(), options->runs);
  std::printf("%8s %8s %8s %8s %9s %10s %9s %11s %8s\n", "N", "list", "index", "parse", "find|sort",
              "walk+parse", "list/w+p", "index/parse", "delete");
  std::vector<Row> rows;
  for (std::size_t size : options->sizes) {
    rows.push_back(measure(*options, size));
    const Row& row = rows.back();
    std::printf("%8zu %8.3f %8.3f %8.3f %9.3f %10.3f %8.2fx %10.2fx %8.3f\n", row.size, row.list,
                row.index_read, row.plain_parse, row.find_sort, walk_and_parse(row),
                row.list / walk_and_parse(row), row.index_read / row.plain_parse, row.remove);
    std::fflush(stdout);
  }
  print_targets(rows);
  return 0;
}
