/*
 * Writes the listed files to disk under two sibling roots, so files() and outside_files() describe
 * what was created. The links are made by separate calls afterwards, so links() has to be kept in
 * step with those by hand.
 */
#include "support/downloads_tree.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace tolvdl::testing {
namespace fs = std::filesystem;

const std::vector<TreeFile>& DownloadsTree::files() {
  static const std::vector<TreeFile> kFiles = {
      {"a.txt", 3},
      {"b.bin.part", 5},
      {"b.bin.part.seg0", 2},
      {"C.PART", 1},
      {".hidden", 4},
      {".dotdir/inner.txt", 6},
      {"sub/deeper/x.txt", 7},
      {"back\\slash.txt", 2},
      {"name\xFF.txt", 6},
      {"fifo", 0},
  };
  return kFiles;
}

const std::vector<std::string>& DownloadsTree::links() {
  static const std::vector<std::string> kLinks = {"link_in", "link_out", "link_dir_in",
                                                  "link_dir_out"};
  return kLinks;
}

const std::vector<TreeFile>& DownloadsTree::outside_files() {
  static const std::vector<TreeFile> kFiles = {{"secret.txt", 6}, {"dir/y.txt", 3}};
  return kFiles;
}

DownloadsTree make_downloads_tree(const fs::path& base) {
  DownloadsTree tree{base / "save", base / "outside"};
  for (const auto& [root, files] : {std::pair{tree.save, &DownloadsTree::files()},
                                    std::pair{tree.outside, &DownloadsTree::outside_files()}}) {
    for (const TreeFile& file : *files) {
      const fs::path path = root / file.rel_path;
      // For "sub/deeper/x.txt" this makes the root, sub and deeper; folders that already exist are
      // no error.
      fs::create_directories(path.parent_path());
      // Opening a FIFO for writing would block until a reader came, so it must not reach
      // write_text.
      if (file.rel_path == "fifo") {
        // Fails if the name exists, so a second call on the same base aborts here.
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
        continue;
      }
      write_text(path, std::string(file.bytes, 'x'));
    }
  }
  // Relative targets resolve from the link's own folder: "../outside/secret.txt" in <base>/save
  // leads to <base>/outside/secret.txt.
  fs::create_symlink("a.txt", tree.save / "link_in");
  fs::create_symlink("../outside/secret.txt", tree.save / "link_out");
  fs::create_directory_symlink("sub", tree.save / "link_dir_in");
  fs::create_directory_symlink("../outside/dir", tree.save / "link_dir_out");
  return tree;
}

}  // namespace tolvdl::testing
