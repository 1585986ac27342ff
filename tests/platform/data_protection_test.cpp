#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvdl::platform {
namespace {
namespace fs = std::filesystem;

class DataProtectionTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  DataProtection protection{temp / "config/net.tolv.quorveldl/token.key"};
};

TEST_F(DataProtectionTest, SealsWithAFreshNonceAndOpensAgain) {
  const std::string token = "tok-令牌-0123456789";
  auto first = protect_text(protection, token);
  auto second = protect_text(protection, token);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->starts_with(kProtectedPrefix));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find(token), std::string::npos);
  EXPECT_EQ(unprotect_text(protection, *first), token);
  EXPECT_EQ(unprotect_text(protection, *second), token);
  EXPECT_EQ(unprotect_text(protection, *protect_text(protection, "")), "");
}

TEST_F(DataProtectionTest, KeyFileIsPrivate) {
  ASSERT_TRUE(protect_text(protection, "x"));
  struct stat info {};
  ASSERT_EQ(::stat(protection.key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(protection.key_file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DataProtectionTest, FirstSealersRacingShareOneWholeKey) {
  constexpr int kSealers = 8;
  std::vector<std::expected<std::string, std::string>> sealed(kSealers);
  std::latch start(kSealers);
  std::vector<std::thread> sealers;
  for (int i = 0; i < kSealers; ++i) {
    sealers.emplace_back([&, i] {
      start.arrive_and_wait();
      sealed[i] = protect_text(protection, "token-" + std::to_string(i));
    });
  }
  for (auto& sealer : sealers) sealer.join();
  for (int i = 0; i < kSealers; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error();
    EXPECT_EQ(unprotect_text(protection, *sealed[i]), "token-" + std::to_string(i))
        << "sealed with the key that stayed on disk";
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(protection.key_file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"token.key"}) << "no temporary file stays";
}

TEST_F(DataProtectionTest, TellsPlainValuesFromUnopenableOnes) {
  auto sealed = protect_text(protection, "secret");
  ASSERT_TRUE(sealed);

  EXPECT_EQ(unprotect_text(protection, "plain-token").error(), UnprotectFailure::NotProtected);
  EXPECT_EQ(unprotect_text(protection, std::string(kProtectedPrefix) + "!!").error(),
            UnprotectFailure::NotProtected);

  std::string tampered = *sealed;
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(unprotect_text(protection, tampered).error(), UnprotectFailure::Unopenable);

  DataProtection other{temp / "other/token.key"};
  EXPECT_EQ(unprotect_text(other, *sealed).error(), UnprotectFailure::Unopenable);
  EXPECT_FALSE(fs::exists(other.key_file)) << "opening never creates a key";

  fs::remove(protection.key_file);
  EXPECT_EQ(unprotect_text(protection, *sealed).error(), UnprotectFailure::Unopenable);
}

TEST_F(DataProtectionTest, RefusesWithoutAUsableKey) {
  EXPECT_FALSE(protect_text(DataProtection{}, "x"));

  fs::create_directories(protection.key_file.parent_path());
  testing::write_text(protection.key_file, "short");
  auto refused = protect_text(protection, "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("token.key"), std::string::npos);
  EXPECT_EQ(testing::read_text(protection.key_file), "short") << "a bad key is not replaced";
}

TEST(Base64, RoundTripsAndIsStrict) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {std::string("\0\xff", 2), "AP8="},
                        {"tolvdp", "dG9sdmRw"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  for (std::string bad : {"Zg", "Zg=", "Z*==", "Zm9v "}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace tolvdl::platform
