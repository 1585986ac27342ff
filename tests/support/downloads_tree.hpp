#pragma once
// A downloads folder with everything a walk can meet: finished, partial and segment files,
// dot-files and dot-folders, links to files and folders inside and outside it, a FIFO, a name
// that is not UTF-8 and one with a backslash; beside it a folder of files that must survive.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvdl::testing {

struct TreeFile {
  std::string rel_path;  // raw bytes, "/" between names
  std::uint64_t bytes = 0;
};

struct DownloadsTree {
  std::filesystem::path save;     // <base>/save
  std::filesystem::path outside;  // <base>/outside, what the links point at

  // Every file that is no link and no folder, dot-files included.
  static const std::vector<TreeFile>& files();
  // The names of the links directly in `save`.
  static const std::vector<std::string>& links();
  // Files in `outside`, which every operation must leave as they are.
  static const std::vector<TreeFile>& outside_files();
};

DownloadsTree make_downloads_tree(const std::filesystem::path& base);

}  // namespace tolvdl::testing
