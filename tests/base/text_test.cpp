/*
 * Checks the text helpers at byte level: UTF-8 repair and validation, trimming, counting and
 * cutting by character, filling holes, hex output and decimal parsing. Each test stands alone and
 * shares no state. The wider ones walk a local table, one row per input, and print the input when
 * an expectation fails. Bytes that an editor would hide or refuse are written as escapes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace tolvdl::base {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // U+FFFD in UTF-8. The number of r in a row is the number of rejected pieces: E4 B8 could begin
  // a character, so the two bytes make one piece, while A0 cannot follow ED, so ED A0 80 makes
  // three.
  const std::string r = "\xEF\xBF\xBD";
  // A hex escape swallows every hex digit after it, so "a\xFF" and "b" must stay two literals. The
  // row with a NUL gives its length, or the string would end at the NUL.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 ok", "中文 ok"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated two-byte sequence at the end
      {"\xE4\xB8"
       "x",
       r + "x"},                                 // truncated three-byte sequence: one U+FFFD
      {"\xE0\x80\x80", r + r + r},               // overlong: lead rejected, then two strays
      {"\xED\xA0\x80", r + r + r},               // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a valid four-byte character
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    // A temporary may be taken over and reused, the const text above may not; both must give the
    // same result.
    EXPECT_EQ(utf8_lossy(std::string(c.bytes)), c.expected) << testing::PrintToString(c.bytes);
    // Text is valid exactly when repair leaves it unchanged, so validity needs no column of its
    // own.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Lossy, HandsValidTextItWasGivenBackWithoutACopy) {
  // A megabyte cannot sit inside the string object, so a move keeps its address; the characters of
  // a short string may move with the object.
  std::string text(1 << 20, 'a');
  text += "中文";
  // Taken after the append, which may reallocate. The check below compares two addresses, not
  // their text.
  const char* const bytes = text.data();
  EXPECT_EQ(utf8_lossy(std::move(text)).data(), bytes);
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string start_trimmed;
  };
  // White space is judged by whole characters. E3 80 is U+3000 cut short, so it stays and stops
  // the trim, though the blank behind it in the last row still goes.
  const Case cases[] = {
      {"  a b  ", "a b", "a b  "},
      {"\t\r\n\v\fx\n", "x", "x\n"},
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角", "全角\xE3\x80\x80"},  // U+3000
      {"\xC2\xA0nbsp\xC2\x85", "nbsp", "nbsp\xC2\x85"},              // U+00A0, U+0085
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},        // U+200B is no white space
      {"\xE2\x80\xA8\xE2\x80\x81", "", ""},                          // U+2028, U+2001
      {"", "", ""},
      {"\x85", "\x85", "\x85"},                  // a stray byte is no U+0085
      {" a\xE3\x80", "a\xE3\x80", "a\xE3\x80"},  // cut sequence at the end
      {"\xE3\x80 ", "\xE3\x80", "\xE3\x80 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_start_white_space(c.text), c.start_trimmed) << c.text;
  }
}

TEST(CodePoints, CutsNeverSplitACharacter) {
  // Six characters in 2 + 6 + 4 + 1 = 13 bytes, of one, three and four bytes each, so a cut that
  // counted bytes would show: three characters are five bytes here.
  const std::string text = "ab中文😀z";
  EXPECT_EQ(code_point_count(text), 6u);
  EXPECT_EQ(first_code_points(text, 0), "");
  EXPECT_EQ(first_code_points(text, 3), "ab中");
  EXPECT_EQ(first_code_points(text, 5), "ab中文😀");
  EXPECT_EQ(first_code_points(text, 99), text);
}

TEST(Fill, FillsHolesInOrder) {
  EXPECT_EQ(fill("请求失败: {}", {"x"}), "请求失败: x");
  EXPECT_EQ(fill("{}-{}", {"a", "b"}), "a-b");
  // A hole without a value stays as written, and a value without a hole is dropped.
  EXPECT_EQ(fill("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(fill("no holes", {"a"}), "no holes");
  EXPECT_EQ(fill("{}", {"{}"}), "{}");  // a value is never filled again
}

TEST(Hex, EveryByteAsPrintfWritesIt) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    char lower[3];
    char upper[3];
    std::snprintf(lower, sizeof lower, "%02x", byte);
    std::snprintf(upper, sizeof upper, "%02X", byte);
    // The sign in front shows that append_hex adds to the text and does not replace it.
    std::string out = "=";
    append_hex(out, static_cast<unsigned char>(byte));
    append_hex(out, static_cast<unsigned char>(byte), HexCase::Upper);
    EXPECT_EQ(out, std::string("=") + lower + upper) << byte;
    // The whole byte goes in, so 0xAB must give 'b', its second digit.
    EXPECT_EQ(hex_digit(byte), lower[1]) << "the low four bits only: " << byte;
  }
}

TEST(ParseDecimal, TakesDigitsOnlyAndRefusesWhatDoesNotFit) {
  using Value = std::optional<std::uint64_t>;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    Value refused_plus;  // the plus sign refused
    Value allowed_plus;  // allowed
  };
  // The two rows just above the limit overflow at different steps of a digit-by-digit parse:
  // ...616 when the last digit is added, ...620 already when the number before it is multiplied by
  // ten.
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"1234567890", 1234567890, 1234567890},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", {}, {}},
      {"18446744073709551620", {}, {}},
      {"99999999999999999999999", {}, {}},
      {"+18446744073709551615", {}, kMax},
      {"+8", {}, 8},
      {"+", {}, {}},
      {"++8", {}, {}},
      {"-8", {}, {}},
      {"-0", {}, {}},
      {"", {}, {}},
      {" 8", {}, {}},
      {"8 ", {}, {}},
      {"8\n", {}, {}},
      {"+ 8", {}, {}},
      {"8x", {}, {}},
      {"0x10", {}, {}},
      {"1e3", {}, {}},
      {"1,000", {}, {}},
      {"\xEF\xBC\x98", {}, {}},  // a full-width digit is not an ASCII one
  };
  for (const auto& c : cases) {
    // Without a second argument the plus sign is refused.
    EXPECT_EQ(parse_decimal(c.text), c.refused_plus) << c.text;
    EXPECT_EQ(parse_decimal(c.text, PlusSign::Refused), c.refused_plus) << c.text;
    EXPECT_EQ(parse_decimal(c.text, PlusSign::Allowed), c.allowed_plus) << c.text;
  }
}

}  // namespace
}  // namespace tolvdl::base
