/*
 * Turns the settings into JSON text and back, and keeps that text in one file in the data folder.
 * Loading parses the file, checks the known fields and then opens the sealed token; saving seals
 * the token again and replaces the file as a whole. A sealed token that cannot be opened is
 * carried beside the ordinary one and written back as it was. Parsing reports what is wrong and
 * where, while loading answers any failure with default settings.
 */
#include "store/settings.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"

namespace tolvdl::store {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

// The order matters: parse_settings takes these by index, 0 to 3 as texts and 4 as the boolean.
// settings_file_text spells the same names out again, so a renamed key must change in both places.
constexpr std::array<std::string_view, 5> kKeys = {"device_token", "user_label", "save_dir",
                                                   "api_base", "protocol_dismissed"};

bool is_known_key(std::string_view key) {
  for (auto known : kKeys) {
    if (known == key) return true;
  }
  return false;
}

// Where the n-th (0-based) member named `key` starts, as "line L column C" (1-based, columns in
// code points). Good enough for pointing a person at a hand-edited file.
std::string key_position(std::string_view text, std::string_view key, int occurrence) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  std::size_t at = 0;
  for (;;) {
    at = text.find(quoted, at);
    if (at == std::string_view::npos) return "at line 1 column 1";
    std::size_t after = at + quoted.size();
    // strchr also matches the terminating zero of its list, so a zero byte in the text has to be
    // ruled out separately.
    while (after < text.size() && std::strchr(" \t\r\n", text[after]) && text[after] != '\0') {
      ++after;
    }
    // A match counts as a member only when a colon follows, so the same word used as a string
    // value takes up no occurrence. With occurrence 1, the first member lowers it to 0 and the
    // second ends the search.
    if (after < text.size() && text[after] == ':' && occurrence-- == 0) break;
    at += quoted.size();
  }
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = 1 + base::code_point_count(line_start == std::string_view::npos
                                                            ? before
                                                            : before.substr(line_start + 1));
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader's message without its id, and without the text it last read: that is the file's
// own text, a device token written in the clear among it.
// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
// value - invalid string: missing closing quote; last read: '"tok'" -> "parse error at line 1,
// column 9: syntax error while parsing value - invalid string: missing closing quote"
std::string reader_message(std::string message) {
  if (message.starts_with("[json.exception.")) {
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
  }
  if (auto quoted = message.find("; last read: "); quoted != std::string::npos) {
    message.erase(quoted);
  }
  return message;
}

void apply_stored_token(Settings& settings, const std::string& stored,
                        const platform::DataProtection& protection) {
  auto opened = platform::unprotect_text(protection, stored);
  if (opened) {
    settings.device_token = std::move(*opened);
  } else if (opened.error() == platform::UnprotectFailure::Unopenable) {
    // device_token stays absent, but the sealed text is kept so that the next save writes it back
    // instead of a null that would lose it.
    settings.unopened_device_token = stored;
  } else {
    settings.device_token = stored;  // a token written in the clear by an older version
  }
}

}  // namespace

// The set-aside token goes too. Otherwise clearing the token would leave settings_file_text to
// write the old sealed one back, and it would return at the next load.
void set_device_token(Settings& settings, std::optional<std::string> token) {
  settings.device_token = std::move(token);
  settings.unopened_device_token.reset();
}

fs::path settings_path(const fs::path& data_dir) {
  return data_dir / std::string(kSettingsFileName);
}

std::expected<Settings, std::string> parse_settings(std::string_view text,
                                                    const platform::DataProtection& protection) {
  // The JSON reader skips a byte order mark by itself, so it has to be refused before the text
  // gets there.
  if (text.starts_with(base::kUtf8ByteOrderMark)) {
    return std::unexpected(std::string(base::kNoValueAtStart));
  }
  std::map<std::string, int> seen;
  std::optional<std::string> duplicate;
  json document;
  try {
    // The reader accepts a repeated key silently, so keys are counted as they are read; depth 1
    // means the outer object only. The count is 0 when a key is first met and 1 at its second,
    // which is when it is recorded. Only the first key found repeated is reported.
    document = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (is_known_key(key) && seen[key]++ == 1 && !duplicate) duplicate = key;
      }
      return true;
    });
  } catch (const json::exception& error) {
    return std::unexpected(reader_message(error.what()));
  }
  if (duplicate) {
    return std::unexpected("duplicate field `" + *duplicate + "` " +
                           key_position(text, *duplicate, 1));
  }
  if (!document.is_object()) {
    return std::unexpected("invalid type: " + base::json_found_text(document) +
                           ", expected struct Settings at line 1 column 1");
  }

  Settings settings;
  const auto optional_text = [&](std::string_view key,
                                 std::optional<std::string>& out) -> std::optional<std::string> {
    auto found = document.find(std::string(key));
    // Null means absent, which is how settings_file_text writes a text that is not set. The
    // boolean below has no such form: a null there is an error.
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
      return "invalid type: " + base::json_found_text(*found) + ", expected a string " +
             key_position(text, key, 0);
    }
    out = found->get<std::string>();
    return std::nullopt;
  };
  std::optional<std::string> stored_token;
  for (auto [key, out] :
       {std::pair{kKeys[0], &stored_token}, std::pair{kKeys[1], &settings.user_label},
        std::pair{kKeys[2], &settings.save_dir}, std::pair{kKeys[3], &settings.api_base}}) {
    if (auto error = optional_text(key, *out)) return std::unexpected(*error);
  }
  if (auto found = document.find(std::string(kKeys[4])); found != document.end()) {
    if (!found->is_boolean()) {
      return std::unexpected("invalid type: " + base::json_found_text(*found) +
                             ", expected a boolean " + key_position(text, kKeys[4], 0));
    }
    settings.protocol_dismissed = found->get<bool>();
  }
  // The token is opened last, once the other fields have passed, so a refused file never reaches
  // the protection.
  if (stored_token) apply_stored_token(settings, *stored_token, protection);
  return settings;
}

Settings load_settings(const fs::path& data_dir, const platform::DataProtection& protection) {
  const fs::path path = settings_path(data_dir);
  const auto text = base::read_file(path);
  // A file that cannot be read or is not UTF-8 gives the defaults without a log line and stays
  // where it is; only text that fails to parse is moved aside below.
  if (!text || !base::is_valid_utf8(*text)) return {};

  auto parsed = parse_settings(*text, protection);
  if (parsed) return *parsed;
  base::log_warn(base::kLogStore, "设置文件解析失败，已改用默认值: " + parsed.error());
  std::error_code ignored;
  // Moved aside because the next save would otherwise write over the text that failed to parse. If
  // the move fails, the defaults are returned all the same.
  fs::rename(path, fs::path(path).replace_extension("json.bad"), ignored);
  return {};
}

std::expected<std::string, std::string> settings_file_text(
    const Settings& settings, const platform::DataProtection& protection) {
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json token = nullptr;
  if (settings.device_token) {
    auto sealed = platform::protect_text(protection, *settings.device_token);
    // A token that cannot be sealed ends the whole text here, so it is never written in the clear
    // and no file is saved without it.
    if (!sealed) return std::unexpected(sealed.error());
    token = *sealed;
  } else if (settings.unopened_device_token) {
    token = *settings.unopened_device_token;
  }
  ordered_json document = ordered_json::object();
  document["device_token"] = token;
  document["user_label"] = text_or_null(settings.user_label);
  document["save_dir"] = text_or_null(settings.save_dir);
  document["api_base"] = text_or_null(settings.api_base);
  document["protocol_dismissed"] = settings.protocol_dismissed;
  // Bytes that are not UTF-8 are written as replacement characters; the default handler would
  // throw here instead.
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_settings(const fs::path& data_dir, const Settings& settings,
                                               const platform::DataProtection& protection) {
  constexpr std::string_view kWriteFailed = "写入设置失败: {}";
  constexpr std::string_view kReplaceFailed = "替换设置失败: {}";
  auto text = settings_file_text(settings, protection);
  if (!text) return std::unexpected(base::fill(kWriteFailed, {text.error()}));

  // The token is protected, but the rest is still nobody else's business: 0600. A temporary
  // file that cannot replace the old one stays.
  auto written = base::write_file_atomic(settings_path(data_dir), *text,
                                         {.mode = 0600, .keep_unplaced = true});
  if (!written) {
    // The placing flag tells a failure to put the finished file in place from a failure to write
    // it, and so picks the message.
    return std::unexpected(base::fill(written.error().placing ? kReplaceFailed : kWriteFailed,
                                      {base::system_error_text(written.error().error)}));
  }
  return {};
}

}  // namespace tolvdl::store
