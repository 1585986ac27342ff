/*
 * Checks the steps that turn a grant's JSON into file names, folders and byte ranges, along with
 * the HTTP text helpers a transfer leans on. The tests follow the data: a grant yields raw
 * entries, entries are filtered and read into a path, name and size, the path picks a folder below
 * the save folder, and the size is split into ranges. Malformed input is expected to give
 * defaults, an empty result or an error text. Most tests walk a table of cases, and none shares
 * state with another, so order does not matter.
 */
#include "download/file_plan.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "api/http_head.hpp"
#include "download/http_stream.hpp"
#include "download/segments.hpp"

namespace tolvdl::download {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Presence of a key decides, not its type: a numeric "grantId" hides a usable "id" and leaves the
// grant id empty. Entries of "files" are kept raw, so the bare 2 still counts towards the size of
// 2. A wrong type elsewhere, even for the whole document, reads as empty.
TEST(ReadGrant, TakesGrantIdElseIdButOnlyAsText) {
  EXPECT_EQ(read_grant(json{{"id", "g1"}, {"files", {1}}, {"folder", "F"}}).grant_id, "g1");
  EXPECT_EQ(read_grant(json{{"grantId", 7}, {"id", "g1"}}).grant_id, "") << "no fall back";
  EXPECT_EQ(read_grant(json{{"grantId", "g2"}, {"id", "g1"}}).grant_id, "g2");
  const GrantInfo grant = read_grant(json{{"files", {{{"id", "f"}}, 2}}, {"folder", 5}});
  EXPECT_EQ(grant.files.size(), 2u);
  EXPECT_EQ(grant.folder, "");
  EXPECT_TRUE(read_grant(json{{"files", "nope"}}).files.empty());
  EXPECT_TRUE(read_grant(json::array()).grant_id.empty());
}

// The first key found settles each field: "bytes" of -1 gives 0 although "fileBytes" holds 9.
// Negative, fractional and textual sizes all become 0, while the largest unsigned 64-bit value
// survives intact. A relative path keeps its surrounding blanks, but one made only of blanks
// counts as absent.
TEST(ReadFileEntry, FirstKeyWinsEvenWithAWrongType) {
  struct Case {
    json entry;
    FileEntry expected;
  };
  const Case cases[] = {
      {{{"id", "f1"}, {"name", "a.txt"}, {"fileBytes", 10}}, {"f1", "a.txt", 10, std::nullopt}},
      {{{"fileId", 5}, {"id", "f1"}}, {"", "未命名文件", 0, std::nullopt}},
      {{{"fileId", "f"}, {"fileName", "n"}, {"bytes", -1}, {"fileBytes", 9}},
       {"f", "n", 0, std::nullopt}},
      {{{"fileId", "f"}, {"bytes", 1.5}}, {"f", "未命名文件", 0, std::nullopt}},
      {{{"fileId", "f"}, {"bytes", "12"}}, {"f", "未命名文件", 0, std::nullopt}},
      {{{"fileId", "f"}, {"bytes", 18446744073709551615u}},
       {"f", "未命名文件", 18446744073709551615u, std::nullopt}},
      {{{"fileId", "f"}, {"localRelPath", " a/b "}}, {"f", "未命名文件", 0, " a/b "}},
      {{{"fileId", "f"}, {"localRelPath", " \t"}}, {"f", "未命名文件", 0, std::nullopt}},
      {"just text", {"", "未命名文件", 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    const FileEntry got = read_file_entry(c.entry);
    EXPECT_EQ(got.file_id, c.expected.file_id) << c.entry;
    EXPECT_EQ(got.file_name, c.expected.file_name) << c.entry;
    EXPECT_EQ(got.expected_bytes, c.expected.expected_bytes) << c.entry;
    EXPECT_EQ(got.rel_path, c.expected.rel_path) << c.entry;
  }
}

// The folder filter is trimmed and loses its trailing slashes, then must equal the path or be
// followed by "/" in it. So "docs" keeps entries 1 and 2 but not "docs2/x.txt", "Docs/x.txt" or
// the path written with a backslash.
TEST(FilterEntries, FileIdBeatsDirAndDirMatchesWholeFolders) {
  const std::vector<json> files = {
      {{"id", "1"}, {"localRelPath", "docs"}},
      {{"id", "2"}, {"localRelPath", "docs/a/b.txt"}},
      {{"id", "3"}, {"localRelPath", "docs2/x.txt"}},
      {{"id", "4"}, {"localRelPath", "Docs/x.txt"}},
      {{"id", "5"}},
      {{"id", "6"}, {"localRelPath", "docs\\y.txt"}},
  };
  // Joins the one-digit ids, so each comparison checks the order of the kept entries as well as
  // the selection.
  const auto ids = [](const std::vector<json>& kept) {
    std::string out;
    for (const auto& entry : kept) out += entry["id"].get<std::string>();
    return out;
  };
  EXPECT_EQ(ids(filter_entries(files, std::nullopt, std::nullopt)), "123456");
  EXPECT_EQ(ids(filter_entries(files, " docs/ ", std::nullopt)), "12");
  EXPECT_EQ(ids(filter_entries(files, "docs//", std::nullopt)), "12");
  EXPECT_EQ(ids(filter_entries(files, "  ", std::nullopt)), "123456") << "a blank dir is no filter";
  EXPECT_EQ(ids(filter_entries(files, "docs", " 3 ")), "3") << "the file id wins";
  EXPECT_EQ(ids(filter_entries(files, "docs", "9")), "");
  EXPECT_EQ(ids(filter_entries(files, "docs", " ")), "123456") << "a blank file id ignores dir too";
}

// The last level of the path is the file's own and is dropped: "a/b/" loses its trailing
// separator, then "b", leaving "a". Both slash kinds separate levels. A leading separator, a ".."
// level, or a letter and colon at the very start is refused, while "x/a:b/c.txt" passes because
// the colon comes later.
TEST(TargetFolder, StaysBelowTheSaveFolder) {
  const fs::path save = "/save";
  struct Case {
    std::optional<std::string> rel;
    std::optional<fs::path> folder;
    std::string error;
  };
  // The depth limit counts folders without the file name: 32 levels are accepted and the 33rd is
  // refused.
  std::string deep, too_deep;
  for (int i = 0; i < 32; ++i) deep += "d/";
  too_deep = deep + "e/";
  const Case cases[] = {
      {std::nullopt, save, ""},
      {"c.txt", save, ""},
      {"./c.txt", save, ""},
      {"a/b/c.txt", save / "a/b", ""},
      {"a\\b\\c.txt", save / "a/b", ""},
      {"a//b/./c.txt", save / "a/b", ""},
      {"a:b/c.txt", std::nullopt, "路径包含非法层级"},
      {"../c.txt", std::nullopt, "路径包含非法层级"},
      {"a/../c.txt", std::nullopt, "路径包含非法层级"},
      {"/a/c.txt", std::nullopt, "路径包含非法层级"},
      {"\\\\server\\share\\c.txt", std::nullopt, "路径包含非法层级"},
      {"C:x/c.txt", std::nullopt, "路径包含非法层级"},
      {"a/b/", save / "a", ""},
      {"a//b//", save / "a", ""},
      {"a\\b\\\\", save / "a", ""},
      {"c.txt/", save, ""},
      {"/", std::nullopt, "路径包含非法层级"},
      {"\\a\\", std::nullopt, "路径包含非法层级"},
      // Control characters in folder names are replaced as in file names.
      {std::string("a\0b/c.txt", 9), save / "a_b", ""},
      {"x\ty/\x01z\x1f/c.txt", save / "x_y/_z_", ""},
      {deep + "c.txt", std::nullopt, ""},
      {too_deep + "c.txt", std::nullopt, "目录层级过深"},
      {"x/a:b/c.txt", save / "x/a:b", ""},
  };
  for (const auto& c : cases) {
    auto got = target_folder(save, c.rel);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << *c.rel;
      EXPECT_EQ(got.error(), c.error) << *c.rel;
    } else {
      ASSERT_TRUE(got) << c.rel.value_or("(none)") << got.error();
      // A case with neither folder nor error only has to succeed; the prefix check below still
      // applies to it.
      if (c.folder) {
        EXPECT_EQ(*got, *c.folder);
      }
      EXPECT_TRUE(got->string().starts_with("/save")) << got->string();
    }
  }
}

// Forbidden and control characters become "_", and blanks and dots at the end go, so "a:b*c?.txt.
// " ends as "a_b_c_.txt". The ideographic space is trimmed too, and an invalid UTF-8 byte becomes
// the replacement character. A name with nothing left gets the default one.
TEST(CleanFileName, MakesOneSafeName) {
  std::string chinese_250, chinese_200;
  for (int i = 0; i < 250; ++i) chinese_250 += "文";
  for (int i = 0; i < 200; ++i) chinese_200 += "文";
  std::string long_ascii(300, 'a');
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const Case cases[] = {
      {"a:b*c?.txt. ", "a_b_c_.txt"},
      {". .", "未命名文件"},
      {"..", "未命名文件"},
      {"", "未命名文件"},
      {"\xE3\x80\x80 x \xE3\x80\x80", "x"},
      {"a/b\\c|d<e>f\"g", "a_b_c_d_e_f_g"},
      {"tab\there\n", "tab_here_"},
      {"CON", "CON"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {long_ascii, std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.name), c.cleaned) << c.name;

  // 200 three-byte characters are 600 bytes: cut further to fit a file name with ".part.seg15".
  const std::string cut = clean_file_name(chinese_250);
  // The suffix takes 11 of the 255 bytes, leaving 244 for the name, which is at most 81 three-byte
  // characters (243 bytes).
  EXPECT_LE(cut.size() + std::string(".part.seg15").size(), 255u);
  EXPECT_EQ(cut.size() % 3, 0u) << "cut on a character boundary";
  EXPECT_TRUE(chinese_200.starts_with(cut));
}

TEST(LocalIds, AreFreshAndWellFormed) {
  // The form is "t_" before a random (version 4) UUID: the fixed 4 is the version, and 8, 9, a or
  // b marks the variant. That makes 2 + 36 = 38 characters.
  const std::regex form("t_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_local_id(), b = new_local_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_EQ(a.size(), 38u);
  EXPECT_NE(a, b);
  // The bound holds only for milliseconds since the epoch; a value in seconds would be about a
  // thousand times too small.
  EXPECT_GT(created_at_now(), 1'700'000'000'000u);
}

// A leading plus is accepted, but blanks, signs below zero and other text fall back to 8 MiB and 4
// segments. Counts must lie in 1 to 16, whereas a threshold of 0 is valid. 17592186044416 is 2^44,
// so its bytes would be 2^64 and the threshold saturates; a number too big to parse at all gives
// the default instead.
TEST(SegmentSettings, ParsesOnlyPlainNumbers) {
  struct Case {
    std::optional<std::string_view> min_mb, segments;
    std::uint64_t threshold, count;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 8u << 20, 4},
      {"", "0", 8u << 20, 4},
      {"0", "17", 0, 4},
      {"+2", "4 ", 2u << 20, 4},
      {" 2", "x", 8u << 20, 4},
      {"-1", "+8", 8u << 20, 8},
      {"17592186044416", "1", UINT64_MAX, 1},
      {"99999999999999999999", "16", 8u << 20, 16},
  };
  for (const auto& c : cases) {
    const SegmentSettings got = segment_settings(c.min_mb, c.segments);
    EXPECT_EQ(got.threshold_bytes, c.threshold) << c.min_mb.value_or("(unset)");
    EXPECT_EQ(got.count, c.count) << c.segments.value_or("(unset)");
  }
}

// Both ends of a range are inclusive, and the remainder goes to the first ranges: 10 bytes in 4
// parts give 3, 3, 2 and 2. There are never more ranges than bytes, so no range is empty and a
// total of 0 plans none.
TEST(PlanSegments, SplitsWithoutGaps) {
  const auto text = [](std::uint64_t total, std::uint64_t count) {
    std::string out;
    for (const auto& r : plan_segments(total, count)) {
      out += std::to_string(r.first) + "-" + std::to_string(r.last) + " ";
    }
    return out;
  };
  EXPECT_EQ(text(10, 4), "0-2 3-5 6-7 8-9 ");
  EXPECT_EQ(text(3, 4), "0-0 1-1 2-2 ");
  EXPECT_EQ(text(1, 4), "0-0 ");
  EXPECT_EQ(text(0, 4), "");
  EXPECT_EQ(
      text(16, 16).size(),
      std::string("0-0 1-1 2-2 3-3 4-4 5-5 6-6 7-7 8-8 9-9 10-10 11-11 12-12 13-13 14-14 15-15 ")
          .size());
}

TEST(HttpText, StatusPhrasesAndContentRanges) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(208), "208 Already Reported");
  EXPECT_EQ(status_text(226), "226 IM Used");
  EXPECT_EQ(status_text(305), "305 Use Proxy");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(api::parse_content_range("bytes 5-9/10")->first, 5u);
  EXPECT_EQ(api::parse_content_range("bytes 5-9/*")->last, 9u);
  // An unknown total is fine as long as a range is given, but a total without a range, a reversed
  // range or a unit other than bytes yields nothing.
  EXPECT_FALSE(api::parse_content_range("bytes */10"));
  EXPECT_FALSE(api::parse_content_range("bytes 9-5/10"));
  EXPECT_FALSE(api::parse_content_range("items 0-1/2"));
}

// Segment files append their index to the partial file's name, while the plan also gains a leading
// dot in the same folder.
TEST(SegmentFiles, AreNamedAfterThePartialFile) {
  EXPECT_EQ(segment_path("/d/a.zip.part", 3), fs::path("/d/a.zip.part.seg3"));
  EXPECT_EQ(segment_plan_path("/d/a.zip.part"), fs::path("/d/.a.zip.part.plan"));
}

}  // namespace
}  // namespace tolvdl::download
