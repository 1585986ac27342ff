/*
 * Turns the JSON of a grant into plain values and derives from them where each file may be written
 * and under what name. JSON of an unexpected shape is not an error: readers fall back to empty or
 * default fields, so callers have to check for those. Selection reads each raw entry through the
 * same reader that yields its id and relative path, so both see the same values. Folder and name
 * are worked out as text alone, with no look at the disk, and only the folder step can fail.
 */
#include "download/file_plan.hpp"

#include <chrono>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tolvdl::download {
namespace {

using nlohmann::json;

// The value under the first key when present (of the right type or not), else the second.
const json* first_present(const json& entry, std::string_view first, std::string_view second) {
  // The pointer returned points into the entry and is valid only as long as that entry is.
  if (!entry.is_object()) return nullptr;
  if (auto found = entry.find(first); found != entry.end()) return &*found;
  if (auto found = entry.find(second); found != entry.end()) return &*found;
  return nullptr;
}

// A null pointer (key missing) and a value of another type both give the fallback.
std::string string_or(const json* value, std::string_view fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool is_forbidden_name_character(char32_t c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '\\' || c == '|';
}

// The last character of valid UTF-8 text starts where no continuation byte is.
std::size_t last_character_start(std::string_view text) {
  // The text must not be empty, or the subtraction wraps around.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

// A "grantId" of the wrong type still hides "id" and leaves the id empty. File entries are copied
// unchecked; read_file_entry copes with odd ones.
GrantInfo read_grant(const json& data) {
  GrantInfo grant;
  if (!data.is_object()) return grant;
  const json* id = data.contains("grantId") ? &data["grantId"]
                   : data.contains("id")    ? &data["id"]
                                            : nullptr;
  grant.grant_id = string_or(id, "");
  if (auto files = data.find("files"); files != data.end() && files->is_array()) {
    grant.files.assign(files->begin(), files->end());
  }
  if (auto folder = data.find("folder"); folder != data.end() && folder->is_string()) {
    grant.folder = folder->get<std::string>();
  }
  return grant;
}

FileEntry read_file_entry(const json& entry) {
  FileEntry file;
  file.file_id = string_or(first_present(entry, "fileId", "id"), "");
  file.file_name = string_or(first_present(entry, "fileName", "name"), kUnnamedFile);
  if (const json* bytes = first_present(entry, "bytes", "fileBytes")) {
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
    // above the int64 range would turn negative there. Negative, fractional or text sizes leave
    // the field unset.
    if (bytes->is_number_unsigned()) {
      file.expected_bytes = bytes->get<std::uint64_t>();
    } else if (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0) {
      file.expected_bytes = static_cast<std::uint64_t>(bytes->get<std::int64_t>());
    }
  }
  if (entry.is_object()) {
    if (auto rel = entry.find("localRelPath"); rel != entry.end() && rel->is_string()) {
      const auto& text = rel->get_ref<const std::string&>();
      // A blank path counts as none, but any other is kept untrimmed.
      if (!base::trim_white_space(text).empty()) file.rel_path = text;
    }
  }
  return file;
}

// A file id that isn't blank decides alone. The folder counts only when no file id was given at
// all, so a blank id selects everything.
std::vector<json> filter_entries(const std::vector<json>& files,
                                 const std::optional<std::string>& dir,
                                 const std::optional<std::string>& file_id) {
  if (file_id && !base::trim_white_space(*file_id).empty()) {
    const std::string wanted(base::trim_white_space(*file_id));
    std::vector<json> kept;
    for (const auto& entry : files) {
      if (read_file_entry(entry).file_id == wanted) kept.push_back(entry);
    }
    return kept;
  }
  if (!file_id && dir && !base::trim_white_space(*dir).empty()) {
    std::string folder(base::trim_white_space(*dir));
    while (folder.ends_with('/')) folder.pop_back();
    std::vector<json> kept;
    for (const auto& entry : files) {
      const auto rel = read_file_entry(entry).rel_path;
      // The added "/" keeps "a/b" from matching "a/bc/x"; equality lets the path of a single file
      // be given as the folder.
      if (rel && (*rel == folder || rel->starts_with(folder + "/"))) kept.push_back(entry);
    }
    return kept;
  }
  return files;
}

// Example: "a//b/./c.txt" splits into a, "", b, "." and c.txt; the last is dropped, the empty one
// and "." are skipped, and the result is save_dir/a/b at two levels.
std::expected<std::filesystem::path, std::string> target_folder(
    const std::filesystem::path& save_dir, const std::optional<std::string>& rel_path) {
  if (!rel_path) return save_dir;
  const std::string_view text = *rel_path;
  // Both separators count; repeated ones count as one; the last component is the file's.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // Runs one past the end so that the last component is pushed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      components.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  constexpr std::string_view kIllegal = "路径包含非法层级";
  if (components.size() > 1 && components.front().empty()) {
    return std::unexpected(std::string(kIllegal));  // a leading separator: a root
  }
  // Trailing separators belong to the last component, which names the file and is dropped.
  while (!components.empty() && components.back().empty()) components.pop_back();
  if (!components.empty()) components.pop_back();
  std::filesystem::path folder = save_dir;
  std::size_t levels = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view part = components[i];
    if (part.empty()) continue;
    // A drive prefix ("C:x") names another place.
    const bool drive = i == 0 && part.size() >= 2 && part[1] == ':' &&
                       ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (part == ".." || drive) return std::unexpected(std::string(kIllegal));
    if (part == ".") continue;
    if (++levels > kMaxFolderLevels) return std::unexpected(std::string("目录层级过深"));
    // Control characters (a NUL would cut the name short) become "_", as in file names.
    std::string name(part);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    // The part holds no separator, so it is appended; an absolute path here would replace the
    // folder.
    folder /= name;
  }
  return folder;
}

// Example: "a/b?.txt. " becomes "a_b_.txt. ", then loses its outer space and final dot to give
// "a_b_.txt". A name of dots alone ends up empty and gets the default name.
std::string clean_file_name(std::string_view name) {
  const std::string text = base::utf8_lossy(name);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    // Only single-byte characters are tested; longer ones are copied whole, which relies on the
    // text being valid UTF-8 by now.
    if (length == 1 && is_forbidden_name_character(lead)) {
      replaced.push_back('_');
    } else {
      replaced.append(text, at, length);
    }
    at += length;
  }
  std::string cleaned(base::trim_white_space(replaced));
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return std::string(kUnnamedFile);
  // The character limit doesn't bound the bytes, as one character takes up to four; the loop below
  // then drops whole characters, never part of one.
  cleaned = std::string(base::first_code_points(cleaned, kMaxNameCharacters));
  while (cleaned.size() > kMaxNameBytes) cleaned.erase(last_character_start(cleaned));
  return cleaned;
}

std::string new_local_id() {
  return "t_" + base::random_uuid_v4();
}

std::uint64_t created_at_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, as the cast would turn a negative count into a huge one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tolvdl::download
