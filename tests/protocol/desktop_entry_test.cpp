/*
 * Checks the text of the desktop entry that starts a given program, and the reading of a program
 * path back out of such a text. Both directions are tested against each other: a path goes through
 * desktop_entry_text, its Exec line is compared literally, and exec_program_of_text must return
 * the same path. Further tables cover entries in other styles and paths that are refused.
 */
#include "protocol/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace tolvdl::protocol {
namespace {

// Searching for the line break together with the key keeps Exec= from matching inside a longer key
// such as TryExec=. If no line break follows, end is npos and substr cuts the huge count down to
// the rest of the text.
std::string exec_line(std::string_view text) {
  const std::size_t start = text.find("\nExec=");
  if (start == std::string_view::npos) return "(no Exec line)";
  const std::size_t end = text.find('\n', start + 1);
  return std::string(text.substr(start + 1, end - start - 1));
}

TEST(DesktopEntry, QuotesTheProgramSoThatLaunchersGetItBack) {
  struct Case {
    std::string program;
    std::string line;  // as it stands in the file
  };
  // Two layers of escaping stack up. Quoting puts a backslash before a double quote, dollar sign,
  // backtick or backslash, then the key file layer doubles every backslash. So $ becomes \\$ and a
  // single backslash becomes four. Line breaks, tabs and carriage returns get only the key file
  // escape, with one backslash.
  const Case cases[] = {
      {"/opt/tolvdl/tolvdl", R"(Exec="/opt/tolvdl/tolvdl" %u)"},
      {"/opt/Tolv DL/tolvdl", R"(Exec="/opt/Tolv DL/tolvdl" %u)"},
      {"/opt/a\"b/tolvdl", R"(Exec="/opt/a\\"b/tolvdl" %u)"},
      {"/opt/a$HOME/tolvdl", R"(Exec="/opt/a\\$HOME/tolvdl" %u)"},
      {"/opt/a\\b/tolvdl", R"(Exec="/opt/a\\\\b/tolvdl" %u)"},
      {"/opt/a\\\"$`/x", R"(Exec="/opt/a\\\\\\"\\$\\`/x" %u)"},
      {"/opt/a`id`/tolvdl", R"(Exec="/opt/a\\`id\\`/tolvdl" %u)"},
      {"/opt/it's/tolvdl", R"(Exec="/opt/it's/tolvdl" %u)"},
      {"/opt/a\nb\tc\rd/tolvdl", R"(Exec="/opt/a\nb\tc\rd/tolvdl" %u)"},
      {"/opt/a;b=c#d<e>|&*?()~/tolvdl", R"(Exec="/opt/a;b=c#d<e>|&*?()~/tolvdl" %u)"},
      {"/opt/下载 器/tolvdl", R"(Exec="/opt/下载 器/tolvdl" %u)"},
  };
  for (const auto& c : cases) {
    const std::string text = desktop_entry_text(c.program);
    EXPECT_EQ(exec_line(text), c.line) << c.program;
    // GLib's reader (key-file unescaping, then the shell-like split) gives the path back whole.
    EXPECT_EQ(exec_program_of_text(text), c.program) << c.program;
    EXPECT_EQ(unusable_program_path(c.program), std::nullopt) << c.program;
  }
}

TEST(DesktopEntry, EscapesKeyFileStrings) {
  // Only the leading space becomes \s, because a key file reader strips blanks after the equals
  // sign; the inner and trailing spaces stay.
  EXPECT_EQ(key_file_string(" a b\\c\nd\te\rf "), "\\sa b\\\\c\\nd\\te\\rf ");
}

TEST(DesktopEntry, DeclaresTheSchemeAndStaysOutOfMenus) {
  EXPECT_EQ(desktop_entry_text("/opt/Tolv DL/tolvdl"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvel文件下载器\n"
            "Comment=Quorvel Download Protocol\n"
            "Exec=\"/opt/Tolv DL/tolvdl\" %u\n"
            "MimeType=x-scheme-handler/quorveldl;\n"
            "NoDisplay=true\n"
            "Terminal=false\n");
}

TEST(DesktopEntry, ReadsTheProgramOfEntriesWrittenByOthers) {
  struct Case {
    std::string text;
    std::optional<std::string> program;
  };
  // An empty string and nullopt are different answers: the first means a readable key file without
  // a usable command in its Desktop Entry group, the second a text that is no key file at all. In
  // a command, %% stands for one percent sign.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/tolvdl/tolvdl --flag %U\n", "/opt/tolvdl/tolvdl"},
      {"[Desktop Entry]\nExec='/opt/Tolv DL/tolvdl' %u\n", "/opt/Tolv DL/tolvdl"},
      {"[Desktop Entry]\nExec=\"/opt/a%%b\" %u\n", "/opt/a%b"},
      {"# comment\n[Desktop Entry]\nName=x\nExec=  /opt/x  \n", "/opt/x"},
      {"[Desktop Entry]\nName=no command\n", ""},
      {"[Desktop Entry]\nExec=\n", ""},
      {"[Desktop Entry]\nExec=\"/opt/unterminated %u\n", ""},
      {"[Other Group]\nExec=/opt/x\n", ""},
      {"not a key file\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_program_of_text(c.text), c.program) << c.text;
  }
}

TEST(DesktopEntry, RefusesPathsNoLauncherCanStart) {
  // A percent sign introduces a field code in Exec, so it is refused whatever follows it. The byte
  // 0xFF further down can never occur in UTF-8.
  EXPECT_NE(unusable_program_path("/opt/100%/tolvdl"), std::nullopt);
  EXPECT_NE(unusable_program_path("/opt/a%ub"), std::nullopt);
  EXPECT_NE(unusable_program_path("relative/tolvdl"), std::nullopt);
  EXPECT_NE(unusable_program_path(""), std::nullopt);
  EXPECT_NE(unusable_program_path("/opt/\xFF/tolvdl"), std::nullopt);
}

}  // namespace
}  // namespace tolvdl::protocol
