/*
 * Edits the default application of one type in the text of a mimeapps.list, and reads it from the
 * file. An edit splits the text into lines, finds the type's lines inside defaults groups, changes
 * or removes those, and joins the rest again as it was. The edits work on text alone, so reading
 * and writing the file is the caller's part. Reading the default uses GLib instead of the line
 * model.
 */
#include "protocol/mimeapps.hpp"

#include <glib.h>

#include <vector>

namespace tolvdl::protocol {
namespace {

constexpr std::string_view kBlanks = " \t";

// Text of blanks alone gives an empty view; the result points into the given text and copies
// nothing.
std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// One line of the file without its "\n"; a "\r" before it stays part of the line.
struct Line {
  std::string text;

  // The "\r" goes before the blanks, as it would otherwise shield the blanks in front of it from
  // trimming.
  std::string_view content() const {
    std::string_view view = text;
    if (view.ends_with('\r')) view.remove_suffix(1);
    return trim_blanks(view);
  }
  // The group a header line opens.
  std::optional<std::string_view> group() const {
    const std::string_view view = content();
    if (view.size() < 2 || view.front() != '[' || view.back() != ']') return std::nullopt;
    return view.substr(1, view.size() - 2);
  }
  // Blank lines, comments and lines without "=" have no key. "a/b = x.desktop" has the key "a/b".
  std::optional<std::string_view> key() const {
    const std::string_view view = content();
    if (view.empty() || view.front() == '#') return std::nullopt;
    const std::size_t equals = view.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return trim_blanks(view.substr(0, equals));
  }
  // Meant for lines where key() found one: without "=" the search result wraps to 0 and the whole
  // line comes back.
  std::string_view value() const {
    const std::string_view view = content();
    return trim_blanks(view.substr(view.find('=') + 1));
  }
};

struct Lines {
  std::vector<Line> lines;
  // Tells "a\nb\n" from "a\nb", which split into the same two lines, so that join can give back
  // either one exactly.
  bool ends_with_break = true;
};

Lines split(std::string_view text) {
  Lines result;
  // Empty text has no lines at all, and join turns that back into empty text.
  if (text.empty()) return result;
  result.ends_with_break = text.ends_with('\n');
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      result.lines.push_back({std::string(text.substr(start))});
      break;
    }
    result.lines.push_back({std::string(text.substr(start, end - start))});
    start = end + 1;
  }
  return result;
}

std::string join(const Lines& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    text += lines.lines[i].text;
    if (i + 1 < lines.lines.size() || lines.ends_with_break) text.push_back('\n');
  }
  return text;
}

// Calls visit(index, line) for each line of a defaults group that sets the type.
template <typename Visit>
void for_each_type_line(const Lines& lines, std::string_view mime_type, Visit visit) {
  // Each header sets this anew, so several defaults groups in one file are all searched and lines
  // under other groups are passed over.
  bool in_defaults = false;
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    const Line& line = lines.lines[i];
    if (const auto group = line.group()) {
      in_defaults = *group == kDefaultsGroup;
    } else if (in_defaults && line.key() == mime_type) {
      visit(i, line);
    }
  }
}

std::vector<std::string_view> list_entries(std::string_view value) {
  std::vector<std::string_view> entries;
  while (!value.empty()) {
    const std::size_t semicolon = value.find(';');
    // Empty entries are skipped: "a;;b;" gives a and b. The views point into the value, so they
    // hold only as long as the line's text.
    const std::string_view entry = trim_blanks(value.substr(0, semicolon));
    if (!entry.empty()) entries.push_back(entry);
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return entries;
}

}  // namespace

std::string with_default_application(std::string_view text, std::string_view mime_type,
                                     std::string_view desktop_id) {
  Lines lines = split(text);
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_id);

  // Indexes are gathered first and the lines changed afterwards, because erasing inside the walk
  // would shift the lines still to come.
  std::vector<std::size_t> type_lines;
  for_each_type_line(lines, mime_type,
                     [&](std::size_t index, const Line&) { type_lines.push_back(index); });
  if (!type_lines.empty()) {
    Line& first = lines.lines[type_lines.front()];
    // The line keeps its "\r" if it had one, so a file with CRLF breaks stays uniform.
    first.text = entry + (first.text.ends_with('\r') ? "\r" : "");
    for (auto it = type_lines.rbegin(); it + 1 != type_lines.rend(); ++it) {
      lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return join(lines);
  }

  // Reached only when no defaults group sets the type: the entry goes right below the first such
  // header and takes over its kind of line break.
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    if (lines.lines[i].group() == kDefaultsGroup) {
      const bool crlf = lines.lines[i].text.ends_with('\r');
      lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         Line{entry + (crlf ? "\r" : "")});
      // A group header that was the unterminated last line now has a line after it.
      if (i + 2 == lines.lines.size()) lines.ends_with_break = true;
      return join(lines);
    }
  }

  // The new group is set off by a blank line, after an unterminated last line has been closed: "a"
  // becomes "a\n\n[Default Applications]\n" and the entry. Empty text starts with the header
  // directly.
  std::string result(text);
  if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
  if (!result.empty()) result.push_back('\n');
  result += "[" + std::string(kDefaultsGroup) + "]\n" + entry + "\n";
  return result;
}

std::optional<std::string> without_default_application(std::string_view text,
                                                       std::string_view mime_type,
                                                       std::string_view desktop_id) {
  Lines lines = split(text);
  bool found = false;
  std::vector<std::size_t> emptied;
  for_each_type_line(lines, mime_type, [&](std::size_t index, const Line& line) {
    const std::vector<std::string_view> entries = list_entries(line.value());
    // The remaining entries in their order, each closed by ";". Taking b out of "a;b;c" leaves
    // "a;c;", and an id listed twice goes both times.
    std::string others;
    bool listed = false;
    for (const std::string_view entry : entries) {
      if (entry == desktop_id) {
        listed = true;
      } else {
        others += std::string(entry) + ";";
      }
    }
    // A line that does not list the id keeps its exact text, spacing included.
    if (!listed) return;
    found = true;
    if (others.empty()) {
      // Only noted here, since the walk still goes by index over these lines.
      emptied.push_back(index);
    } else {
      // The entries are views into this text, so the new list has to be complete before the text
      // is replaced.
      Line& changed = lines.lines[index];
      changed.text =
          std::string(mime_type) + "=" + others + (changed.text.ends_with('\r') ? "\r" : "");
    }
  });
  if (!found) return std::nullopt;
  // From the back again, so that the indexes still to come stay right.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return join(lines);
}

std::optional<std::string> default_application(const std::filesystem::path& mimeapps_list,
                                               std::string_view mime_type) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> first;
  if (g_key_file_load_from_file(file, mimeapps_list.c_str(), G_KEY_FILE_NONE, nullptr)) {
    const std::string key(mime_type);
    gsize count = 0;
    if (char** entries =
            g_key_file_get_string_list(file, kDefaultsGroup.data(), key.c_str(), &count, nullptr)) {
      // Skips empty list entries, so ";a.desktop;" names a.desktop. The entry is copied into the
      // result before the list is freed.
      for (gsize i = 0; i < count && !first; ++i) {
        if (entries[i][0] != '\0') first = entries[i];
      }
      g_strfreev(entries);
    }
  }
  g_key_file_free(file);
  return first;
}

}  // namespace tolvdl::protocol
