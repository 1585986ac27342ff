#include "store/downloads_index.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

namespace tolvdl::store {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

enum class Field : std::uint8_t { Id, Name, Bytes, RelPath, Time, Other };

constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "bytes", "rel_path", "time"};
constexpr unsigned kRequired =
    1u << static_cast<unsigned>(Field::Id) | 1u << static_cast<unsigned>(Field::Name) |
    1u << static_cast<unsigned>(Field::Bytes) | 1u << static_cast<unsigned>(Field::Time);

Field field_of(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return Field::Other;
}

unsigned bit_of(Field field) {
  return 1u << static_cast<unsigned>(field);
}

// Reads the entries straight from the parser's events: a document tree of every entry would cost
// several times the parse, and the parser's callback form rescans the array after each object.
// Reads to the end whatever it meets, so that the verdicts keep their order: a syntax error
// anywhere, then a known key given twice in an object directly inside the outer value, then an
// outer value that is no array, then the first malformed entry.
class IndexReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }

  bool number_unsigned(json::number_unsigned_t value) {
    if (!in_entry_value()) return scalar();
    if (field_ == Field::Bytes) return take(entry_.bytes, value);
    if (field_ == Field::Time) return take(entry_.time, value);
    return scalar();
  }

  bool string(std::string& value) {
    if (!in_entry_value()) return scalar();
    if (field_ == Field::Id) return take(entry_.id, std::move(value));
    if (field_ == Field::Name) return take(entry_.name, std::move(value));
    if (field_ == Field::RelPath) return take(entry_.rel_path, std::move(value));
    return scalar();
  }

  bool start_object(std::size_t) {
    if (depth_ == 1) {
      seen_ = 0;
      if (root_is_array_) {
        in_entry_ = true;
        entry_ = IndexEntry{};
        present_ = 0;
        wrong_ = false;
        ++elements_;
      }
    } else {
      container_value();
    }
    ++depth_;
    return true;
  }

  bool end_object() {
    --depth_;
    if (depth_ == 1 && in_entry_) {
      in_entry_ = false;
      if (!wrong_ && (present_ & kRequired) == kRequired) {
        entries_.push_back(std::move(entry_));
      } else {
        malformed(elements_ - 1);
      }
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == 0) {
      root_is_array_ = true;
    } else {
      container_value();
    }
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool key(std::string& name) {
    if (depth_ != 2) return true;
    field_ = field_of(name);
    if (field_ == Field::Other) return true;
    if ((seen_ & bit_of(field_)) != 0 && !duplicate_) duplicate_ = name;
    seen_ |= bit_of(field_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::expected<std::vector<IndexEntry>, std::string> result() && {
    if (duplicate_) return std::unexpected("duplicate field `" + *duplicate_ + "`");
    if (!root_is_array_) return std::unexpected("not an array");
    if (malformed_) return std::unexpected("malformed entry " + std::to_string(*malformed_));
    return std::move(entries_);
  }

 private:
  // A value directly inside an object of the outer array: one of its members.
  bool in_entry_value() const { return in_entry_ && depth_ == 2; }

  // Any value other than a member an entry takes.
  bool scalar() {
    if (depth_ == 1 && root_is_array_) malformed(elements_++);
    if (in_entry_value() && field_ != Field::Other) wrong_ = true;
    return true;
  }

  void container_value() {
    if (depth_ == 1 && root_is_array_) malformed(elements_++);
    if (in_entry_value() && field_ != Field::Other) wrong_ = true;
  }

  template <typename T, typename V>
  bool take(T& member, V&& value) {
    member = std::forward<V>(value);
    present_ |= bit_of(field_);
    return true;
  }

  void malformed(std::size_t element) {
    if (!malformed_) malformed_ = element;
  }

  std::size_t depth_ = 0;  // containers open
  bool root_is_array_ = false;
  std::size_t elements_ = 0;  // of the outer array, so far
  unsigned seen_ = 0;         // known keys of the current object inside the outer value
  std::optional<std::string> duplicate_;
  std::optional<std::size_t> malformed_;
  bool in_entry_ = false;  // an object of the outer array is open
  IndexEntry entry_;
  Field field_ = Field::Other;  // the member whose value comes next
  unsigned present_ = 0;        // members taken with the right type
  bool wrong_ = false;          // a known member of the wrong type
  std::vector<IndexEntry> entries_;
};

}  // namespace

fs::path downloads_index_path(const fs::path& data_dir) {
  return data_dir / std::string(kDownloadsIndexName);
}

std::expected<std::vector<IndexEntry>, std::string> parse_download_index(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected("not UTF-8");
  if (text.starts_with(base::kUtf8ByteOrderMark)) return std::unexpected("not JSON");
  IndexReader reader;
  if (!json::sax_parse(text, &reader)) return std::unexpected("not JSON");
  return std::move(reader).result();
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
