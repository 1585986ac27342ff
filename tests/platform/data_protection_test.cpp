/*
 * Checks that text sealed with a key kept in a file opens to the same text, and that a value which
 * was never sealed is told apart from one that cannot be opened. A DataProtection is built from
 * the path of its key file, so a test chooses a key by choosing a path under its temporary folder.
 * Sealing makes the key and its folder when they are lacking, while opening changes nothing on
 * disk, so tests seal first and look at the key file afterwards. The base64 test stands apart and
 * uses no key.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvdl::platform {
namespace {
namespace fs = std::filesystem;

// Directory order is unspecified, so comparing the result with a list is only dependable for a
// single expected name. A folder that does not exist throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  // Built from temp, so it must be declared after it. The two nested folders do not exist yet,
  // which leaves their creation to the first sealing.
  DataProtection protection{temp / "config/net.tolv.quorveldl/token.key"};
};

TEST_F(DataProtectionTest, SealsWithAFreshNonceAndOpensAgain) {
  const std::string token = "tok-令牌-0123456789";
  auto first = protect_text(protection, token);
  auto second = protect_text(protection, token);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->starts_with(kProtectedPrefix));
  // Key and text are the same both times, so equal results would mean that a nonce was repeated.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find(token), std::string::npos);
  EXPECT_EQ(unprotect_text(protection, *first), token);
  EXPECT_EQ(unprotect_text(protection, *second), token);
  // Empty text is a value like any other: it opens to an empty string, not to an error.
  EXPECT_EQ(unprotect_text(protection, *protect_text(protection, "")), "");
}

TEST_F(DataProtectionTest, KeyFileIsPrivate) {
  ASSERT_TRUE(protect_text(protection, "x"));
  struct stat info {};
  ASSERT_EQ(::stat(protection.key_file.c_str(), &info), 0);
  // The mask drops the file type bits that stat puts in st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(protection.key_file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Sealers that find no usable key (none yet, or an empty one) each make one at the same time;
// every value sealed must still open with the one key left on disk.
TEST_F(DataProtectionTest, SealersRacingForANewKeyShareOneWholeKey) {
  constexpr int kSealers = 8;
  for (const bool empty_key_first : {false, true}) {
    SCOPED_TRACE(empty_key_first ? "an empty key file" : "no key file");
    const DataProtection here{temp / (empty_key_first ? "empty" : "none") / "token.key"};
    if (empty_key_first) {
      fs::create_directories(here.key_file.parent_path());
      testing::write_text(here.key_file, "");
    }
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::expected<std::string, std::string>> sealed(kSealers);
    // Holds every thread until all eight have arrived, so that their searches for a key overlap.
    std::latch start(kSealers);
    std::vector<std::thread> sealers;
    for (int i = 0; i < kSealers; ++i) {
      sealers.emplace_back([&, i] {
        start.arrive_and_wait();
        sealed[i] = protect_text(here, "token-" + std::to_string(i));
      });
    }
    for (auto& sealer : sealers) sealer.join();
    for (int i = 0; i < kSealers; ++i) {
      ASSERT_TRUE(sealed[i]) << sealed[i].error();
      // Opening reads the key now on disk. A sealer that had used a key of its own, later
      // overwritten by another's, would fail here.
      EXPECT_EQ(unprotect_text(here, *sealed[i]), "token-" + std::to_string(i))
          << "sealed with the key that stayed on disk";
    }
    EXPECT_EQ(names_in(here.key_file.parent_path()), std::vector<std::string>{"token.key"})
        << "no temporary file stays";
  }
}

TEST_F(DataProtectionTest, TellsPlainValuesFromUnopenableOnes) {
  auto sealed = protect_text(protection, "secret");
  ASSERT_TRUE(sealed);

  EXPECT_EQ(unprotect_text(protection, "plain-token").error(), UnprotectFailure::NotProtected);
  // The prefix alone does not make a value a sealed one.
  EXPECT_EQ(unprotect_text(protection, std::string(kProtectedPrefix) + "!!").error(),
            UnprotectFailure::NotProtected);

  std::string tampered = *sealed;
  // An 'A' becomes 'B' and anything else becomes 'A', so the text is sure to change. It keeps the
  // form of a sealed value, hence Unopenable and not NotProtected.
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(unprotect_text(protection, tampered).error(), UnprotectFailure::Unopenable);

  DataProtection other{temp / "other/token.key"};
  EXPECT_EQ(unprotect_text(other, *sealed).error(), UnprotectFailure::Unopenable);
  EXPECT_FALSE(fs::exists(other.key_file)) << "opening never creates a key";

  // The same object can no longer open its own value, which shows that the key is read from disk
  // for each opening.
  fs::remove(protection.key_file);
  EXPECT_EQ(unprotect_text(protection, *sealed).error(), UnprotectFailure::Unopenable);
}

// Whatever holds the key's name without being a usable key opens nothing, so it gives way to a
// fresh key. A link is replaced itself: what it points to keeps its bytes and nothing is
// created through it.
TEST_F(DataProtectionTest, ReplacesWhatIsNoUsableKey) {
  // 32 bytes is the size of a usable key; the cases below cut it to 31 or extend it to 33 to miss
  // on either side.
  const std::string key_sized(32, 'k');
  const fs::path elsewhere = temp / "elsewhere.key";
  const fs::path nowhere = temp / "nowhere.key";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& key) { testing::write_text(key, ""); }},
      {"31 bytes", [&](const fs::path& key) { testing::write_text(key, key_sized.substr(1)); }},
      {"33 bytes", [&](const fs::path& key) { testing::write_text(key, key_sized + "k"); }},
      {"a link to a key-sized file",
       [&](const fs::path& key) { fs::create_symlink(elsewhere, key); }},
      {"a link to nothing", [&](const fs::path& key) { fs::create_symlink(nowhere, key); }},
  };
  // The link's target has a usable size, so being a link is the only thing that rules that case
  // out.
  testing::write_text(elsewhere, key_sized);
  // A properly sealed value, so that the failed openings below are due to the planted key and not
  // to the text.
  const auto sealed_elsewhere = protect_text(protection, "x");
  ASSERT_TRUE(sealed_elsewhere);
  const auto shape = [](const fs::path& path) {
    // The link test comes first because file_size follows links and would throw on the one that
    // leads nowhere.
    return fs::is_symlink(path) ? "link to " + fs::read_symlink(path).string()
                                : std::to_string(fs::file_size(path)) + " bytes";
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DataProtection here{temp / std::to_string(++n) / "token.key"};
    fs::create_directories(here.key_file.parent_path());
    c.plant(here.key_file);
    const std::string planted = shape(here.key_file);
    EXPECT_EQ(unprotect_text(here, *sealed_elsewhere).error(), UnprotectFailure::Unopenable);
    EXPECT_EQ(shape(here.key_file), planted) << "opening replaces nothing";

    auto sealed = protect_text(here, "tok");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(unprotect_text(here, *sealed), "tok");

    struct stat info {};
    // lstat looks at the name itself; stat would follow a link and describe its target.
    ASSERT_EQ(::lstat(here.key_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "a file of its own, not a link";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    EXPECT_EQ(names_in(here.key_file.parent_path()), std::vector<std::string>{"token.key"})
        << "no temporary file stays";
  }
  EXPECT_EQ(testing::read_text(elsewhere), key_sized) << "a link's target keeps its bytes";
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "nothing is created through a link";
}

TEST_F(DataProtectionTest, RefusesWithoutAPlaceForTheKey) {
  EXPECT_FALSE(protect_text(DataProtection{}, "x"));

  // A file cannot be renamed over a folder, and a folder is not ours to empty.
  fs::create_directories(protection.key_file / "inside");
  auto refused = protect_text(protection, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protection.key_file.string() + ": 这里是文件夹，无法存放密钥");
  EXPECT_TRUE(fs::is_directory(protection.key_file / "inside"));
}

TEST(Base64, RoundTripsAndIsStrict) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // One, two and three bytes give two, one and no padding signs. The explicit length 2 keeps the
  // zero byte, which would otherwise end the string: 00 FF splits into 0, 15 and 60, written "AP8"
  // and one "=".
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
  // Refused are missing padding, half of the padding, a character outside the alphabet and a
  // trailing space.
  for (std::string bad : {"Zg", "Zg=", "Z*==", "Zm9v "}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace tolvdl::platform
