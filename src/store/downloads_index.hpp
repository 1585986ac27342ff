#pragma once
// downloads.json in the data folder: a list of files kept elsewhere (content addresses, or
// paths) that the listing shows beside the downloads folder. Read all or nothing; rewritten only
// when files are deleted or cleared.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::store {

inline constexpr std::string_view kDownloadsIndexName = "downloads.json";

struct IndexEntry {
  std::string id;  // a full path, or a "content://" address, which is no path
  std::string name;
  std::uint64_t bytes = 0;
  std::string rel_path;    // empty when the file has none
  std::uint64_t time = 0;  // carried unchanged; nothing here reads it

  bool operator==(const IndexEntry&) const = default;
};

std::filesystem::path downloads_index_path(const std::filesystem::path& data_dir);

struct LoadedIndex {
  std::vector<IndexEntry> entries;
  // False when the file exists but could not be read or parsed: it holds something we do not
  // understand, so it must never be replaced by what we make of it.
  bool writable = true;
};

// A missing file is an empty, writable index.
LoadedIndex load_download_index(const std::filesystem::path& index_path);

// The entries, or the empty list on any failure; silent.
std::vector<IndexEntry> read_download_index(const std::filesystem::path& index_path);

// The entries of the file's text: one JSON array of objects with "id", "name", "bytes", "time"
// (required) and "rel_path" (optional); other keys ignored, a known key given twice refused.
std::expected<std::vector<IndexEntry>, std::string> parse_download_index(std::string_view text);

// The compact text of the file: no white space, keys in field order, "[]" when empty.
std::string download_index_text(const std::vector<IndexEntry>& entries);

// Writes the text to downloads.json.tmp and renames it over downloads.json, so that a reader
// never sees half a file. The callers ignore the failure; tests read it.
std::expected<void, std::string> write_download_index(const std::filesystem::path& index_path,
                                                      const std::vector<IndexEntry>& entries);

}  // namespace tolvdl::store
