/*
 * Builds the desktop file text that makes a program the handler of the link scheme, and reads the
 * program back out of such a file. Writing applies the Exec quoting first and the key-file
 * escaping second; reading lets GLib undo them in the reverse order. A path should pass the
 * usability check before the text is built, since the builder itself refuses nothing.
 */
#include "protocol/desktop_entry.hpp"

#include <glib.h>

#include <memory>

#include "base/text.hpp"
#include "base/version.hpp"

namespace tolvdl::protocol {
namespace {

constexpr std::string_view kComment = "Quorvel Download Protocol";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Undoes the two levels in turn: the key-file string first, then the quoting as a shell would
// split it. A missing or unparsable Exec gives the empty text, which callers can tell from a file
// that does not load.
std::optional<std::string> exec_program_of(GKeyFile* file) {
  char* exec = g_key_file_get_string(file, kDesktopEntryGroup.data(), "Exec", nullptr);
  if (exec == nullptr) return std::string();
  int argc = 0;
  char** argv = nullptr;
  const bool parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr);
  g_free(exec);
  if (!parsed) return std::string();
  // GLib reports a text without words as a parse error, so after success there is a first
  // argument.
  std::string program = argv[0];
  g_strfreev(argv);
  // Field codes are expanded after the split: "%%" in the program stands for "%".
  std::string expanded;
  // Each pair is taken as one character, so "a%%b" gives "a%b" and "%%%" gives "%%". Other codes
  // such as "%u" stay as they are.
  for (std::size_t i = 0; i < program.size(); ++i) {
    expanded.push_back(program[i]);
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return expanded;
}

}  // namespace

std::optional<std::string> unusable_program_path(std::string_view program) {
  // The encoding comes first because the later messages quote the path.
  if (!base::is_valid_utf8(program)) return "程序路径不是有效的 UTF-8 文本";
  if (!program.starts_with('/')) return "程序路径不是绝对路径: " + std::string(program);
  if (program.find('%') != std::string_view::npos) {
    return "程序路径含有“%”，桌面启动器无法启动它: " + std::string(program);
  }
  return std::nullopt;
}

// Only the program is quoted; "%u" stays outside the quotes so that it is a separate argument.
// /opt/a$b becomes "/opt/a\$b" %u.
std::string exec_value(std::string_view program) {
  std::string value = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  value += "\" %u";
  return value;
}

// Applied to the finished Exec value, this doubles the backslashes that exec_value put in: \$
// becomes \\$ in the file. Without this step the key-file reader would take \$ for an escape of
// its own.
std::string key_file_string(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (const char c = value[i]) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case ' ':
        // Only a leading space would be lost: readers trim the start of a value.
        escaped += i == 0 ? "\\s" : " ";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

std::string desktop_entry_text(std::string_view program) {
  std::string text = "[" + std::string(kDesktopEntryGroup) + "]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(base::kProductName) + "\n";
  text += "Comment=" + std::string(kComment) + "\n";
  text += "Exec=" + key_file_string(exec_value(program)) + "\n";
  text += "MimeType=" + std::string(kSchemeMimeType) + ";\n";
  // A link handler, not something to start from the menu.
  text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  return text;
}

// Differs from the text variant only in where the key file is loaded from; both give nothing when
// the load fails.
std::optional<std::string> exec_program(const std::filesystem::path& desktop_file) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), desktop_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  return exec_program_of(file.get());
}

std::optional<std::string> exec_program_of_text(std::string_view desktop_file_text) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), desktop_file_text.data(), desktop_file_text.size(),
                                 G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  return exec_program_of(file.get());
}

}  // namespace tolvdl::protocol
