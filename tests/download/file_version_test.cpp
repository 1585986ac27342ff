// What a resume asks the host to check, and what it checks itself, by the validators a host
// sends.
#include "download/file_version.hpp"

#include <gtest/gtest.h>

namespace tolvdl::download {
namespace {

constexpr const char* kDay1 = "Mon, 01 Jun 2026 10:00:00 GMT";
constexpr const char* kDay2 = "Tue, 02 Jun 2026 10:00:00 GMT";

TEST(FileVersion, IfRangeCarriesOnlyAStrongValidator) {
  struct Case {
    FileVersion kept;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {{"\"v1\"", ""}, "\"v1\""},
      {{"\"v1\"", kDay1}, "\"v1\""},
      // With an entity tag held the date is never sent, also when the tag is weak.
      {{"W/\"v1\"", kDay1}, std::nullopt},
      {{"W/\"v1\"", ""}, std::nullopt},
      // An unquoted tag is no entity tag a host could match, yet it is one the client holds.
      {{"v1", kDay1}, std::nullopt},
      {{"", kDay1}, kDay1},
      {{"", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept.etag + " | " + c.kept.last_modified);
    EXPECT_EQ(if_range_for(c.kept), c.sent);
  }
}

TEST(FileVersion, AnAnswerIsOfTheKeptVersionOnlyWhenEveryKeptValidatorComesBack) {
  struct Case {
    FileVersion kept, answer;
    bool same;
  };
  const Case cases[] = {
      {{"", ""}, {"\"v2\"", kDay2}, true},  // nothing kept, nothing to compare
      {{"\"v1\"", ""}, {"\"v1\"", ""}, true},
      {{"\"v1\"", ""}, {"\"v2\"", ""}, false},
      {{"\"v1\"", ""}, {"", ""}, false},  // the tag went missing
      {{"\"v1\"", ""}, {"", kDay1}, false},
      // Weak comparison: the opaque tags decide, the weak mark does not.
      {{"W/\"v1\"", ""}, {"W/\"v1\"", ""}, true},
      {{"W/\"v1\"", ""}, {"\"v1\"", ""}, true},
      {{"\"v1\"", ""}, {"W/\"v1\"", ""}, true},
      {{"W/\"v1\"", ""}, {"W/\"v2\"", ""}, false},
      {{"W/\"v1\"", ""}, {"", ""}, false},
      {{"W/\"v1\"", ""}, {"\"W/v1\"", ""}, false},
      {{"", kDay1}, {"", kDay1}, true},
      {{"", kDay1}, {"", kDay2}, false},
      {{"", kDay1}, {"\"v1\"", ""}, false},  // the date went missing
      {{"", kDay1}, {"\"v1\"", kDay1}, true},
      {{"W/\"v1\"", kDay1}, {"W/\"v1\"", kDay1}, true},
      {{"W/\"v1\"", kDay1}, {"W/\"v1\"", kDay2}, false},
      {{"W/\"v1\"", kDay1}, {"W/\"v1\"", ""}, false},
      {{"W/\"v1\"", kDay1}, {"W/\"v2\"", kDay1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept.etag + " | " + c.kept.last_modified + "  vs  " + c.answer.etag + " | " +
                 c.answer.last_modified);
    EXPECT_EQ(same_version(c.kept, c.answer), c.same);
  }
}

}  // namespace
}  // namespace tolvdl::download
