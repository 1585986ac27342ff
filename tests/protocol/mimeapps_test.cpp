/*
 * Checks the text edits that make a desktop entry the default for a type in mimeapps.list and take
 * it out again, and the reading of that default from a file. The two edits are tested as text in,
 * text out, with whole contents compared so that a change to an unrelated line shows. The last
 * test passes edited text through a real file and expects the reader to name our entry.
 */
#include "protocol/mimeapps.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvdl::protocol {
namespace {

constexpr std::string_view kType = "x-scheme-handler/quorveldl";
constexpr std::string_view kOurs = "net.tolv.quorveldl.desktop";
// Must stay equal to kType, an equals sign and kOurs, since the expected texts are built from this
// line while the calls get the two parts.
constexpr std::string_view kOurLine = "x-scheme-handler/quorveldl=net.tolv.quorveldl.desktop";

// A std::string can be joined to literals with +, which a string_view cannot.
std::string ours() {
  return std::string(kOurLine);
}

TEST(Mimeapps, MakesOurEntryTheDefaultAndKeepsEveryOtherLine) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // A new line goes directly below the group header, and a missing group is appended after a blank
  // line. An existing line is replaced where it stands, losing its indentation and its old value.
  // With two defaults groups the first gets our line and the second loses its own, so one
  // definition is left. The same type under Added or Removed Associations is not touched, and an
  // inserted line takes over the \r\n of its surroundings.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\n" + ours() + "\n"},
      {"other groups, no final line break", "[Added Associations]\ntext/plain=gedit.desktop;",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + ours() +
           "\n"},
      {"defaults group without the type",
       "# my defaults\n[Default Applications]\ntext/html=firefox.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/quorveldl=other.desktop;\n",
       "# my defaults\n[Default Applications]\n" + ours() +
           "\ntext/html=firefox.desktop\n\n"
           "[Added Associations]\nx-scheme-handler/quorveldl=other.desktop;\n"},
      {"the type pointing elsewhere, spaced",
       "[Default Applications]\ntext/html=firefox.desktop\n  x-scheme-handler/quorveldl = "
       "other.desktop;\ntext/plain=gedit.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + ours() +
           "\ntext/plain=gedit.desktop\n"},
      {"the type twice, in two defaults groups",
       "[Default Applications]\nx-scheme-handler/quorveldl=a.desktop\n[Removed Associations]\n"
       "x-scheme-handler/quorveldl=b.desktop;\n[Default Applications]\n"
       "x-scheme-handler/quorveldl=c.desktop\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + ours() +
           "\n[Removed Associations]\nx-scheme-handler/quorveldl=b.desktop;\n"
           "[Default Applications]\ntext/html=firefox.desktop\n"},
      {"already ours", "[Default Applications]\n" + ours() + "\n",
       "[Default Applications]\n" + ours() + "\n"},
      {"a similar type is another type",
       "[Default Applications]\nx-scheme-handler/quorveldl2=a.desktop\n",
       "[Default Applications]\n" + ours() + "\nx-scheme-handler/quorveldl2=a.desktop\n"},
      {"line breaks of another system", "[Default Applications]\r\ntext/html=firefox.desktop\r\n",
       "[Default Applications]\r\n" + ours() + "\r\ntext/html=firefox.desktop\r\n"},
      {"header as the unterminated last line", "[Default Applications]",
       "[Default Applications]\n" + ours() + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_default_application(c.before, kType, kOurs), c.after) << c.name;
  }
}

TEST(Mimeapps, RemovesOnlyOurEntry) {
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> after;
  };
  // A result of nullopt means there is nothing to change, so a caller can leave the file alone.
  // Our entry is taken out of the list in the value, and the whole line goes only if no other
  // application remains: ours;other.desktop; becomes other.desktop;. If the dropped line was the
  // unterminated last one, the line break before it goes as well.
  const Case cases[] = {
      {"our line goes, the rest stays",
       "# keep\n[Default Applications]\ntext/html=firefox.desktop\n" + ours() +
           "\n\n[Added Associations]\ntext/plain=gedit.desktop;\n",
       "# keep\n[Default Applications]\ntext/html=firefox.desktop\n\n"
       "[Added Associations]\ntext/plain=gedit.desktop;\n"},
      {"listed beside another application",
       "[Default Applications]\nx-scheme-handler/quorveldl=net.tolv.quorveldl.desktop;other."
       "desktop;\n",
       "[Default Applications]\nx-scheme-handler/quorveldl=other.desktop;\n"},
      {"our line with a trailing separator, unterminated",
       "[Default Applications]\n" + ours() + ";", "[Default Applications]"},
      {"someone else's default", "[Default Applications]\nx-scheme-handler/quorveldl=o.desktop\n",
       std::nullopt},
      {"ours outside the defaults", "[Added Associations]\n" + ours() + ";\n", std::nullopt},
      {"no file content", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_default_application(c.before, kType, kOurs), c.after) << c.name;
  }
}

TEST(Mimeapps, WhatWeWriteIsWhatGLibReads) {
  testing::TempDir temp;
  const auto list = temp / "mimeapps.list";
  EXPECT_EQ(default_application(list, kType), std::nullopt);  // no file

  const std::string before =
      "[Default Applications]\nx-scheme-handler/quorveldl=other.desktop\n"
      "[Default Applications]\nx-scheme-handler/quorveldl=later.desktop\n";
  testing::write_text(list, before);
  EXPECT_EQ(default_application(list, kType), "later.desktop");  // the last one counts

  // Both groups name the type and the later one wins, so changing only the first would leave
  // later.desktop in force.
  testing::write_text(list, with_default_application(before, kType, kOurs));
  EXPECT_EQ(default_application(list, kType), kOurs);

  // The leading semicolon makes an empty first item. It is skipped, and the first item with text
  // is the default.
  testing::write_text(list, "[Default Applications]\nx-scheme-handler/quorveldl=;a.desktop;b;\n");
  EXPECT_EQ(default_application(list, kType), "a.desktop");

  // Our valid line below the broken one makes the difference visible: a reader that skipped only
  // the bad line would return kOurs.
  testing::write_text(list, "[Default Applications]\nthis line is no key\n" + ours() + "\n");
  EXPECT_EQ(default_application(list, kType), std::nullopt);  // GLib refuses the whole file
}

}  // namespace
}  // namespace tolvdl::protocol
