#include "support/temp_dir.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tolvdl::testing {
namespace {
using namespace std::string_literals;

// A missing file fails the test that reads it, with its path, and the program goes on.
TEST(WholeFiles, AMissingFileIsAFailedCheckNotAnAbort) {
  TempDir temp;
  const auto missing = temp / "missing.txt";
  std::string text = "unchanged";
  EXPECT_NONFATAL_FAILURE(text = read_text(missing), missing.string());
  EXPECT_EQ(text, "");
  EXPECT_NONFATAL_FAILURE(write_text(temp / "no-folder/x", "x"), (temp / "no-folder/x").string());

  EXPECT_EQ(read_text_if_any(missing), std::nullopt) << "no failure for a file that may be absent";
  EXPECT_EQ(bytes_in(missing), 0u);
}

TEST(WholeFiles, KeepEveryByte) {
  TempDir temp;
  const std::string bytes = "a\0b\r\n\xFF"s;
  write_text(temp / "f", bytes);
  EXPECT_EQ(read_text(temp / "f"), bytes);
  EXPECT_EQ(read_text_if_any(temp / "f"), bytes);
  EXPECT_EQ(bytes_in(temp / "f"), bytes.size());
}

}  // namespace
}  // namespace tolvdl::testing
