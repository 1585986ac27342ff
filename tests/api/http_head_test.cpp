/*
 * Checks the parsing of HTTP response heads without any network. HeadReader takes the lines of one
 * or more consecutive heads, as they arrive when interim answers or redirects come first, and
 * tells which blank line ends the final one. Its redirect policy decides whether a 3xx answer can
 * itself be final. The other tests cover the status line and the two readings of Content-Range, a
 * strict one for the range and a lenient one for the total alone.
 */
#include "api/http_head.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvdl::api {
namespace {

constexpr auto kEvery = RedirectPolicy::EveryRedirectStatus;
constexpr auto kLocated = RedirectPolicy::LocatedRedirects;

TEST(StatusCode, IsTheThreeDigitsAfterTheFirstSpace) {
  // 0 stands for an unreadable status line. The code must be three digits, so "-20" and "+20" are
  // refused although they are three characters long and a general number parser would take them.
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.0 404\r\n", 404},
      {"HTTP/2 204 \r\n", 204},
      {"HTTP/1.1 100 Continue\n", 100},
      {"HTTP/1.1 599 Whatever it says\r\n", 599},
      {"HTTP/1.1 2x0 Odd\r\n", 0},
      {"HTTP/1.1  200 OK\r\n", 0},  // two spaces: the code is not where it belongs
      {"HTTP/1.1 20\r\n", 0},
      {"HTTP/1.1 -20 Minus\r\n", 0},
      {"HTTP/1.1 +20 Plus\r\n", 0},
      {"HTTP/1.1 20", 0},
      {"HTTP/1.1\r\n", 0},
      {"", 0},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(parse_status_code(line), status) << line;
}

// Feeds the lines one by one; the indexes of the lines that ended the final head.
std::vector<std::size_t> feed(HeadReader& reader, const std::vector<std::string>& lines) {
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // take_line answers true only for the blank line that ends the final head, not for one that
    // ends an interim or redirect head.
    if (reader.take_line(lines[i])) ended.push_back(i);
  }
  return ended;
}

TEST(HeadReader, FindsTheFinalHeadUnderEachRedirectPolicy) {
  // Both policies run over the same lines, so a row shows directly where they differ.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The index of the blank line that ends the final head, absent when none does; and its
    // status. For each policy.
    std::optional<std::size_t> every_ends;
    std::optional<std::size_t> located_ends;
    std::uint16_t status;  // of the last head read
  };
  // The policies part only where a 3xx answer has no usable Location. The 304 with just an ETag is
  // final at index 2 for LocatedRedirects and never final for EveryRedirectStatus. With a
  // Location, neither policy takes a 3xx as final, since another head is expected to follow. A
  // Location on a folded line belongs to the field above it and does not count.
  const Case cases[] = {
      {"one answer", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, 2, 2, 200},
      {"bare line feeds", {"HTTP/1.1 200 OK\n", "Content-Length: 5\n", "\n"}, 2, 2, 200},
      {"no fields", {"HTTP/1.1 204 No Content\r\n", "\r\n"}, 1, 1, 204},
      {"100 Continue first",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "\r\n"},
       3,
       3,
       201},
      {"two interim heads",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
        "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       6,
       6,
       200},
      {"redirect followed",
       {"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       4,
       4,
       200},
      {"redirect to a failure",
       {"HTTP/1.1 307 Temporary\r\n", "location: /b\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
        "\r\n"},
       4,
       4,
       404},
      {"redirect not followed (too many, refused scheme)",
       {"HTTP/1.1 302 Found\r\n", "Location: /c\r\n", "\r\n"},
       std::nullopt,
       std::nullopt,
       302},
      {"3xx without Location",
       {"HTTP/1.1 304 Not Modified\r\n", "ETag: \"v\"\r\n", "\r\n"},
       std::nullopt,
       2,
       304},
      // curl follows no empty Location, so the answer is its own final head.
      {"empty Location",
       {"HTTP/1.1 302 Found\r\n", "Location:  \r\n", "\r\n"},
       std::nullopt,
       2,
       302},
      {"Location folded into another field",
       {"HTTP/1.1 300 Choices\r\n", "X-Note: a\r\n", " Location: /x\r\n", "\r\n"},
       std::nullopt,
       3,
       300},
      {"unreadable status is never final",
       {"HTTP/1.1 2x0 Odd\r\n", "\r\n"},
       std::nullopt,
       std::nullopt,
       0},
      {"fields before any status line",
       {"X-Stray: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       3,
       3,
       200},
      {"trailers after the final head",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Checksum: abc\r\n", "\r\n"},
       1,
       1,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [policy, ends] :
         {std::pair{kEvery, c.every_ends}, std::pair{kLocated, c.located_ends}}) {
      SCOPED_TRACE(policy == kEvery ? "every 3xx" : "located 3xx");
      // A new reader for each policy, because a reader keeps its state once it has found the final
      // head.
      HeadReader reader(policy);
      EXPECT_TRUE(reader.reading_head());
      EXPECT_EQ(reader.final_status(), 0);
      const auto ended = feed(reader, c.lines);
      // Compares the whole list and not just its first entry, so a second end reported for the
      // blank line after trailers would fail.
      EXPECT_EQ(ended, ends ? std::vector<std::size_t>{*ends} : std::vector<std::size_t>{});
      // head() shows the last head read even when it is not final. final_status() stays 0 until
      // the final head is complete, so an unfollowed 302 gives 302 here and 0 below.
      EXPECT_EQ(reader.head().status, c.status);
      EXPECT_EQ(reader.reading_head(), !ends.has_value());
      EXPECT_EQ(reader.final_status(), ends ? c.status : 0);
    }
  }
}

TEST(HeadReader, ReadsFieldsOfTheLastHeadWithoutCase) {
  HeadReader reader(kLocated);
  // Two heads are fed in a row, and the second one collects the odd forms: mixed case, blanks
  // around a value, a repeated name, a folded line, an empty value, a space before the colon and a
  // line without a colon.
  feed(reader, {"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "Server: first\r\n", "\r\n",
                "HTTP/1.1 200 OK\r\n", "content-LENGTH: 7\r\n", "ETag:   \"a b\"\t \r\n",
                "X-Twice: one\r\n", "x-twice: two\r\n", "X-Folded: start\r\n",
                "\tcontinued: here\r\n", "X-Empty:\r\n", "Odd Name : spaced\r\n",
                "no colon at all\r\n", "X-Colon: a:b\r\n", "X-Bytes: caf\xC3\xA9\r\n", "\r\n"});
  const HttpHead& head = reader.head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.last("Content-Length"), "7");
  EXPECT_EQ(head.last("etag"), "\"a b\"");  // spaces and tabs around the value go
  EXPECT_EQ(head.last("X-TWICE"), "two");
  // The folded line is dropped and not joined to the value, and its text does not become a field
  // of its own either.
  EXPECT_EQ(head.last("x-folded"), "start");
  EXPECT_EQ(head.last("continued"), std::nullopt);
  EXPECT_EQ(head.last("x-empty"), "");
  EXPECT_EQ(head.last("odd name"), std::nullopt);
  // The space before the colon remains part of the name, so the field is found only under the name
  // with the space.
  EXPECT_EQ(head.last("odd name "), "spaced");
  EXPECT_EQ(head.last("X-Colon"), "a:b");
  // A new status line starts afresh: nothing of the redirect's head is left.
  EXPECT_EQ(head.last("location"), std::nullopt);
  EXPECT_EQ(head.last("server"), std::nullopt);
  // Both X-Twice lines count, while the folded line and the line without a colon do not: eleven
  // lines after the status line leave nine fields.
  EXPECT_EQ(head.fields.size(), 9u);

  EXPECT_EQ(head.plain("x-twice"), "two");
  // plain gives a value only if it is plain text, and the é is outside that. last still returns
  // the raw bytes.
  EXPECT_EQ(head.plain("x-bytes"), std::nullopt);
  EXPECT_EQ(head.last("x-bytes"), "caf\xC3\xA9");
  EXPECT_EQ(head.plain("missing"), std::nullopt);
}

TEST(HeadReader, TheLastOfRepeatedFieldsDecidesWhetherOneIsPlain) {
  HeadReader reader(kLocated);
  // The two names repeat in opposite order, good then bad and bad then good. An unusable last
  // value must not fall back to an earlier good one.
  feed(reader, {"HTTP/1.1 200 OK\r\n", "Server: fine\r\n", "Server: bad\x01\r\n", "ETag: \x7F\r\n",
                "ETag: \"ok\"\r\n", "\r\n"});
  EXPECT_EQ(reader.head().plain("server"), std::nullopt);
  EXPECT_EQ(reader.head().plain("etag"), "\"ok\"");
}

TEST(ContentRange, ReadsFirstLastAndTotalStrictly) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view value;
    std::optional<ContentRange> range;
  };
  // Both ends of the range are inclusive, so a total of 10 fits 0-9 and 9 does not. Blanks around
  // the numbers are accepted, but signs, another spelling of the unit and anything after the total
  // are not. A total of 2^64 - 1 is the largest that fits, and one more is refused instead of
  // wrapping to 0.
  const Case cases[] = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {" bytes 0-0/1 \r\n", ContentRange{0, 0, 1}},
      {"bytes 3 - 4 / 10", ContentRange{3, 4, 10}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, kMax - 1, kMax}},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 9-5/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},  // the total must lie past the last byte
      {"bytes 0-9/+10", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes -/10", std::nullopt},
      {"bytes 0-9/10/10", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"0-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse_content_range(c.value);
    // Fatal, so the fields are compared only when both sides agree; rows that expect nothing end
    // at the next line.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.range->first);
    EXPECT_EQ(got->last, c.range->last);
    EXPECT_EQ(got->total, c.range->total);
  }
  // 9 - 5 + 1 = 5, as both ends belong to the range.
  EXPECT_EQ(parse_content_range("bytes 5-9/10")->length(), 5u);
}

TEST(ContentRange, TheTotalAloneIsReadLeniently) {
  // Only the text after the last slash is read, so a range that the strict parser refuses, such as
  // 9-5, still yields its total. A plus sign and outer blanks are accepted here, while a blank
  // between digits, a minus sign, "*" and a number past 64 bits give nothing.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"bytes 0-0/100", 100},
      {"bytes 0-0/ 100\t", 100},
      {"bytes 0-0/+100", 100},
      {"0-0/100", 100},  // no unit needed
      {"100", 100},      // no slash: the whole value
      {"a/b/7", 7},      // after the last slash
      {"bytes 9-5/100", 100},
      {"bytes 0-0/18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/-1", std::nullopt},
      {"bytes 0-0/1 0", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, total] : cases) EXPECT_EQ(content_range_total(value), total) << value;
}

}  // namespace
}  // namespace tolvdl::api
