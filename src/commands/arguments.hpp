#pragma once
// Decoding of a page's command arguments. Keys are looked up exactly as the page writes them
// (camelCase); keys no argument uses are ignored. Every rejection is a JSON text that names the
// command and the key, so that the page's console shows which call was malformed.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::commands {

// The arguments of one call, with the command they belong to. An arguments value that is not
// an object holds no keys.
struct PageArgs {
  std::string_view command;
  const nlohmann::json& values;
};

template <typename T>
using Decoded = std::expected<T, nlohmann::json>;

// A string, taken unchanged (no trimming; the empty text included).
Decoded<std::string> text_arg(const PageArgs& args, std::string_view key);
// An array of strings.
Decoded<std::vector<std::string>> text_list_arg(const PageArgs& args, std::string_view key);
// true or false.
Decoded<bool> bool_arg(const PageArgs& args, std::string_view key);
// true or false; a missing key or null is "not given".
Decoded<std::optional<bool>> optional_bool_arg(const PageArgs& args, std::string_view key);
// A whole number 0..2^64-1 written without fraction or exponent. The reader keeps fractional,
// exponent and too-large numbers as floating point, so all of those are refused with negatives.
Decoded<std::uint64_t> u64_arg(const PageArgs& args, std::string_view key);

// The argument "patch" of update_settings. Its keys are snake_case, like the settings file's.
struct SettingsPatch {
  std::optional<std::string> save_dir;
  std::optional<std::string> api_base;
  std::optional<bool> protocol_dismissed;

  bool operator==(const SettingsPatch&) const = default;
};

// An object. Inside it a missing key or null leaves the field not given, a value of another type
// fails naming the field ("patch.save_dir"), and keys of other names are ignored.
Decoded<SettingsPatch> settings_patch_arg(const PageArgs& args, std::string_view key);

// The rejection texts, for decoders written elsewhere.
nlohmann::json missing_argument(std::string_view command, std::string_view key);
nlohmann::json argument_type_mismatch(std::string_view command, std::string_view key,
                                      std::string_view expected, std::string_view found);
// What a JSON value is, in the words of the type-mismatch text.
std::string_view found_kind_text(const nlohmann::json& value);

}  // namespace tolvdl::commands
