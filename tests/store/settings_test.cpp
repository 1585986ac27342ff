/*
 * Checks how settings.json is read and written, and the store that lets several threads change it.
 * load_settings falls back to defaults: a file that does not parse is moved to .bad with a
 * warning, while one that cannot be read stays where it is. save_settings seals the device token
 * and goes through a temporary file that is renamed into place. A token that can no longer be
 * opened is kept apart in its sealed form and written back as it was. SettingsStore ties each
 * change to a save, so memory and file end up equal.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/logger.hpp"
#include "store/profile.hpp"
#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;

// Compared byte for byte: unset fields are written as null rather than left out, the indent is two
// spaces, and no newline ends the file.
constexpr std::string_view kDefaultFile =
    "{\n  \"device_token\": null,\n  \"user_label\": null,\n  \"save_dir\": null,\n"
    "  \"api_base\": null,\n  \"protocol_dismissed\": false\n}";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to exist beforehand, as save_settings reports a missing data folder instead of creating
    // it.
    fs::create_directory(data_dir);
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
  void TearDown() override { base::shutdown_logger(); }

  // A log file that does not exist reads as empty, so tests can expect "" when nothing was logged.
  std::string log_text() const { return fs::exists(log_file) ? testing::read_text(log_file) : ""; }
  Settings load() const { return load_settings(data_dir, protection); }

  testing::TempDir temp;
  fs::path data_dir = temp / "data";
  fs::path file = data_dir / "settings.json";
  fs::path log_file = temp / "logs/test.log";
  // The key lives outside the data folder, so a test can remove it and leave settings.json as it
  // is.
  platform::DataProtection protection{temp / "config/token.key"};
};

TEST_F(SettingsTest, ReadsWhatAFileHolds) {
  struct Case {
    std::string name;
    std::string content;
    Settings expected;
  };
  const Case cases[] = {
      {"all five",
       R"({"device_token":null,"user_label":"张三","save_dir":"/d","api_base":"http://h/api","protocol_dismissed":true})",
       {.user_label = "张三",
        .save_dir = "/d",
        .api_base = "http://h/api",
        .protocol_dismissed = true}},
      {"unknown key ignored", " {\"save_dir\": \"/x\", \"theme\": [1, 2]}\n", {.save_dir = "/x"}},
      {"empty object", "{}", {}},
      {"unknown key twice is no error", R"({"x":1,"x":2})", {}},
      {"plain token of an older version",
       R"({"device_token":"plain-tok"})",
       {.device_token = "plain-tok"}},
  };
  for (const auto& c : cases) {
    testing::write_text(file, c.content);
    EXPECT_EQ(load(), c.expected) << c.name;
    EXPECT_TRUE(fs::exists(file)) << c.name;
  }
  // Checked once after the loop: none of the cases, neither the unknown keys nor the plain token,
  // may log a warning.
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsTest, MovesAsideWhatDoesNotParse) {
  struct Case {
    std::string name;
    std::string content;
    std::string reason;  // part of the logged reader message
  };
  // Columns count from 1 and point at the character that failed: in
  // {"device_token":"PLAIN-TOKEN-\q"} the backslash is the 30th and the q the 31st. The token
  // cases end their reason with a newline, which pins the end of the log line, so nothing read
  // from the file can follow it.
  const Case cases[] = {
      {"null boolean", R"({"protocol_dismissed":null})", "invalid type: null, expected a boolean"},
      {"cut after the brace", "{", "line 1, column 2"},
      {"duplicate key", "{\"save_dir\":\"a\",\n \"save_dir\":\"b\"}",
       "duplicate field `save_dir` at line 2 column 2"},
      {"number for a text", R"({"user_label":5})", "invalid type: integer `5`, expected a string"},
      {"trailing characters", "{} x", "line 1, column 4"},
      {"not an object", "[]", "expected struct Settings"},
      {"empty file", "", "line 1, column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"user_label\":\"x\"}",
       "expected value at line 1 column 1"},
      // The reader would quote what it last read: here the plain token.
      {"cut inside the token", "{\n  \"device_token\": \"PLAIN-TOKEN-cut",
       "line 2, column 35: syntax error while parsing value - invalid string: missing closing "
       "quote\n"},
      {"a bad escape in the token", "{\"device_token\":\"PLAIN-TOKEN-\\q\"}",
       "line 1, column 31: syntax error while parsing value - invalid string: forbidden "
       "character after backslash\n"},
      {"a control character in the token", "{\"device_token\":\"PLAIN-TOKEN-\x01\"}",
       "line 1, column 30: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001\n"},
  };
  for (const auto& c : cases) {
    // An older .bad file is there each time, to show that the newly moved one replaces it.
    testing::write_text(file.string() + ".bad", "older");
    testing::write_text(file, c.content);
    EXPECT_EQ(load(), Settings{}) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(testing::read_text(file.string() + ".bad"), c.content) << c.name;
    const std::string log = log_text();
    EXPECT_NE(log.find("[tolvdl_lib::store][WARN] 设置文件解析失败，已改用默认值: "),
              std::string::npos)
        << c.name << "\n"
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("PLAIN-TOKEN"), std::string::npos) << c.name << "\n" << log;
    // The log is removed and the logger started again, so that the next case finds only its own
    // warning.
    fs::remove(log_file);
    ASSERT_TRUE(base::init_logger({.to_stdout = false, .files = {log_file}}));
  }
}

TEST_F(SettingsTest, IgnoresWhatCannotBeRead) {
  EXPECT_EQ(load(), Settings{}) << "no file";
  EXPECT_FALSE(fs::exists(file)) << "loading creates nothing";

  // Bytes that are not UTF-8 count as unreadable, not as malformed, so the file is neither moved
  // aside nor logged.
  testing::write_text(file, "{\"save_dir\":\"\xff\xfe\"}");
  EXPECT_EQ(load(), Settings{}) << "bytes that are not UTF-8";
  EXPECT_TRUE(fs::exists(file));

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load(), Settings{}) << "a folder in its place";
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsTest, WritesTheExactFormPrivately) {
  ASSERT_TRUE(save_settings(data_dir, Settings{}, protection));
  EXPECT_EQ(testing::read_text(file), kDefaultFile);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Owner access only, since the file can hold the token. The mask drops the file type bits of
  // st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Settings full{.user_label = "李\"四\"\n", .save_dir = "/下载", .protocol_dismissed = true};
  ASSERT_TRUE(save_settings(data_dir, full, protection));
  EXPECT_EQ(testing::read_text(file),
            "{\n  \"device_token\": null,\n  \"user_label\": \"李\\\"四\\\"\\n\",\n"
            "  \"save_dir\": \"/下载\",\n  \"api_base\": null,\n  \"protocol_dismissed\": true\n}");
  EXPECT_EQ(load(), full);
}

TEST_F(SettingsTest, KeepsTheTokenOutOfTheFile) {
  const std::string token = "dev-tok-SECRET-42";
  // A token in plain text is still accepted on reading; the next save writes it sealed, with
  // kProtectedPrefix in front.
  testing::write_text(file, R"({"device_token":"dev-tok-SECRET-42","save_dir":"/x","theme":1})");
  Settings loaded = load();
  EXPECT_EQ(loaded.device_token, token);

  ASSERT_TRUE(save_settings(data_dir, loaded, protection));
  const std::string bytes = testing::read_text(file);
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("theme"), std::string::npos) << "unknown keys are dropped";
  EXPECT_NE(
      bytes.find(std::string("\"device_token\": \"") + std::string(platform::kProtectedPrefix)),
      std::string::npos);
  // The sealed form opens to the same token, so nothing is lost by the change of form.
  EXPECT_EQ(load(), loaded);
}

TEST_F(SettingsTest, KeepsATokenWhoseKeyIsGoneButNeverUsesIt) {
  ASSERT_TRUE(
      save_settings(data_dir, Settings{.device_token = "tok", .save_dir = "/x"}, protection));
  const std::string before = testing::read_text(file);
  fs::remove(protection.key_file);

  Settings loaded = load();
  // Without its key the token counts as absent, and the sealed text goes to unopened_device_token
  // instead. The other settings load as usual.
  EXPECT_FALSE(loaded.device_token);
  EXPECT_EQ(loaded.save_dir, "/x");
  ASSERT_TRUE(loaded.unopened_device_token);

  ASSERT_TRUE(save_settings(data_dir, loaded, protection));
  EXPECT_EQ(testing::read_text(file), before) << "the sealed value survives a save";

  // Clearing device_token alone would not be enough: it is already empty here, and the save above
  // still wrote the old sealed value back.
  set_device_token(loaded, std::nullopt);
  EXPECT_FALSE(loaded.unopened_device_token) << "a change of login drops it";
  ASSERT_TRUE(save_settings(data_dir, loaded, protection));
  EXPECT_EQ(load(), (Settings{.save_dir = "/x"}));
}

TEST_F(SettingsTest, SaveFailuresNameTheirStep) {
  auto missing = save_settings(temp / "no-such-folder", Settings{}, protection);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "写入设置失败: No such file or directory");

  // This DataProtection names no key file, so sealing fails and the save ends before settings.json
  // exists.
  auto unsealable =
      save_settings(data_dir, Settings{.device_token = "t"}, platform::DataProtection{});
  ASSERT_FALSE(unsealable);
  EXPECT_TRUE(unsealable.error().starts_with("写入设置失败: ")) << unsealable.error();
  EXPECT_FALSE(fs::exists(file)) << "never the token in the clear instead";

  // A folder with something in it stands where the file belongs. The temporary file can still be
  // written, so it is the rename that fails.
  fs::create_directories(file / "occupied");
  auto blocked = save_settings(data_dir, Settings{}, protection);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("替换设置失败: ")) << blocked.error();
  EXPECT_EQ(testing::read_text(file.string() + ".tmp"), kDefaultFile) << "the temporary file stays";
}

TEST_F(SettingsTest, ConcurrentChangesLeaveOneWholeValue) {
  SettingsStore store(data_dir, protection, Settings{});
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int n = 0; n < 25; ++n) {
        // Two fields change together, so a mix of two writers' values would be a torn result.
        auto saved = store.change([&](Settings& s) {
          s.user_label = "writer-" + std::to_string(w) + "-" + std::to_string(n);
          s.device_token = "token-" + std::to_string(w);
        });
        ASSERT_TRUE(saved) << saved.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  // Which of the 200 changes comes last is not known, so the file is compared with the store's own
  // snapshot. They agree only if the last save carried the last change in memory.
  EXPECT_EQ(load(), store.snapshot());
  // A half-written file would have failed to parse in load and left a warning here.
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace tolvdl::store
