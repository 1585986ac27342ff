#include "store/downloads_index.hpp"

#include <array>
#include <cerrno>
#include <set>

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

namespace tolvdl::store {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "bytes", "rel_path", "time"};

bool is_known_key(std::string_view key) {
  for (auto known : kKeys) {
    if (known == key) return true;
  }
  return false;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only whole numbers 0..2^64-1: the reader keeps negative ones signed and fractional, exponent
// and too large ones as floating point.
std::optional<std::uint64_t> u64_member(const json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::optional<IndexEntry> entry_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  IndexEntry entry;
  auto id = text_member(value, "id");
  auto name = text_member(value, "name");
  auto bytes = u64_member(value, "bytes");
  auto time = u64_member(value, "time");
  if (!id || !name || !bytes || !time) return std::nullopt;
  entry.id = std::move(*id);
  entry.name = std::move(*name);
  entry.bytes = *bytes;
  entry.time = *time;
  if (value.contains("rel_path")) {
    auto rel_path = text_member(value, "rel_path");
    if (!rel_path) return std::nullopt;
    entry.rel_path = std::move(*rel_path);
  }
  return entry;
}

}  // namespace

fs::path downloads_index_path(const fs::path& data_dir) {
  return data_dir / std::string(kDownloadsIndexName);
}

std::expected<std::vector<IndexEntry>, std::string> parse_download_index(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected("not UTF-8");
  if (text.starts_with(base::kUtf8ByteOrderMark)) return std::unexpected("not JSON");
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  const json document = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start && depth == 1) seen.clear();
        if (event == json::parse_event_t::key && depth == 2 && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (is_known_key(key) && !seen.insert(key).second && !duplicate) duplicate = key;
        }
        return true;
      },
      false);
  if (document.is_discarded()) return std::unexpected("not JSON");
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  if (!document.is_array()) return std::unexpected("not an array");
  std::vector<IndexEntry> entries;
  entries.reserve(document.size());
  for (const json& value : document) {
    auto entry = entry_of(value);
    if (!entry) return std::unexpected("malformed entry " + std::to_string(entries.size()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

LoadedIndex load_download_index(const fs::path& index_path) {
  // Regular files only: a FIFO in its place must not hang the listing.
  auto text = base::read_file(index_path);
  if (!text) return LoadedIndex{.writable = text.error() == ENOENT};
  auto entries = parse_download_index(*text);
  if (!entries) return LoadedIndex{.writable = false};
  return LoadedIndex{.entries = std::move(*entries)};
}

std::vector<IndexEntry> read_download_index(const fs::path& index_path) {
  return load_download_index(index_path).entries;
}

std::string download_index_text(const std::vector<IndexEntry>& entries) {
  ordered_json document = ordered_json::array();
  for (const IndexEntry& entry : entries) {
    ordered_json object = ordered_json::object();
    object["id"] = entry.id;
    object["name"] = entry.name;
    object["bytes"] = entry.bytes;
    object["rel_path"] = entry.rel_path;
    object["time"] = entry.time;
    document.push_back(std::move(object));
  }
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> write_download_index(const fs::path& index_path,
                                                      const std::vector<IndexEntry>& entries) {
  auto written = base::write_file_atomic(index_path, download_index_text(entries), {.mode = 0600});
  if (!written) return std::unexpected(base::system_error_text(written.error().error));
  return {};
}

}  // namespace tolvdl::store
