/*
 * Looks up a page's arguments by key and turns each into a C++ value or a rejection. Decoders of
 * required keys begin with required, which settles missing and null, and then test the JSON type
 * before calling get, which throws on a wrong type. A failure travels back as the error side of
 * Decoded, its text filled in from one of two patterns. Nothing is stored, and the arguments are
 * only read.
 */
#include "commands/arguments.hpp"

#include <cmath>
#include <type_traits>

#include "base/text.hpp"

namespace tolvdl::commands {
namespace {

constexpr std::string_view kMissingArgument = "命令 {} 缺少参数 {}";
constexpr std::string_view kTypeMismatch = "命令 {} 的参数 {} 类型不符：应为{}，实际为{}";

constexpr std::string_view kExpectText = "字符串";
constexpr std::string_view kExpectTextList = "字符串数组";
constexpr std::string_view kExpectBool = "布尔值";
constexpr std::string_view kExpectOptionalBool = "布尔值或 null";
constexpr std::string_view kExpectU64 = "0 到 18446744073709551615 之间的整数";
constexpr std::string_view kExpectSettingsPatch = "struct SettingsPatch";
constexpr std::string_view kExpectOptionalText = "字符串或 null";

// One above the largest value u64_arg accepts; a double holds it exactly.
constexpr double kTwoTo64 = 18446744073709551616.0;

const nlohmann::json* find_key(const PageArgs& args, std::string_view key) {
  if (!args.values.is_object()) return nullptr;
  const auto found = args.values.find(key);
  // The pointer leads into args.values, so it is good only while that value lives unchanged.
  return found == args.values.end() ? nullptr : &*found;
}

// A required key: missing and null both fail, null with the type text.
Decoded<const nlohmann::json*> required(const PageArgs& args, std::string_view key,
                                        std::string_view expected) {
  const nlohmann::json* value = find_key(args, key);
  if (value == nullptr) return std::unexpected(missing_argument(args.command, key));
  if (value->is_null()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, expected, found_kind_text(*value)));
  }
  return value;
}

// A field of an object argument: absent and null are "not given"; the rejection names the
// argument and the field.
template <typename T>
Decoded<std::optional<T>> optional_field(std::string_view command, std::string_view key,
                                         const nlohmann::json& object, std::string_view field,
                                         std::string_view expected) {
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) return std::optional<T>();
  // Any T other than bool is tested as a string, so a further field type needs its own test here
  // before get.
  const bool fits = std::is_same_v<T, bool> ? found->is_boolean() : found->is_string();
  if (!fits) {
    const std::string name = std::string(key) + "." + std::string(field);
    return std::unexpected(
        argument_type_mismatch(command, name, expected, found_kind_text(*found)));
  }
  return std::optional<T>(found->get<T>());
}

}  // namespace

nlohmann::json missing_argument(std::string_view command, std::string_view key) {
  return base::fill(kMissingArgument, {command, key});
}

nlohmann::json argument_type_mismatch(std::string_view command, std::string_view key,
                                      std::string_view expected, std::string_view found) {
  // fill works by position, so this list must keep the order of the holes in kTypeMismatch.
  return base::fill(kTypeMismatch, {command, key, expected, found});
}

std::string_view found_kind_text(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "布尔值";
    case Type::string:
      return "字符串";
    case Type::array:
      return "数组";
    case Type::object:
      return "对象";
    case Type::number_unsigned:
      return "整数";
    case Type::number_integer:
      // A signed value need not be negative: the reader gives -0 as a signed 0, and a json built
      // from an int is signed too.
      return value.get<std::int64_t>() < 0 ? "负整数" : "整数";
    case Type::number_float: {
      const double number = value.get<double>();
      // A whole number the reader could not hold as an integer: say so rather than "float".
      if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) >= kTwoTo64) {
        return "超出范围的整数";
      }
      return "浮点数";
    }
    default:
      return "其他值";
  }
}

Decoded<std::string> text_arg(const PageArgs& args, std::string_view key) {
  auto value = required(args, key, kExpectText);
  if (!value) return std::unexpected(std::move(value).error());
  if (!(*value)->is_string()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, kExpectText, found_kind_text(**value)));
  }
  return (*value)->get<std::string>();
}

Decoded<std::vector<std::string>> text_list_arg(const PageArgs& args, std::string_view key) {
  auto value = required(args, key, kExpectTextList);
  if (!value) return std::unexpected(std::move(value).error());
  const nlohmann::json& list = **value;
  if (!list.is_array()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, kExpectTextList, found_kind_text(list)));
  }
  std::vector<std::string> texts;
  texts.reserve(list.size());
  // The first entry that is not a string, null included, ends the decoding, so a list is never
  // returned in part. An empty array gives an empty list. Under the key "urls", ["a", 5] is
  // rejected as "urls[1]".
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      // The element's position tells the page which entry was wrong.
      const std::string element = std::string(key) + "[" + std::to_string(i) + "]";
      return std::unexpected(
          argument_type_mismatch(args.command, element, kExpectText, found_kind_text(list[i])));
    }
    texts.push_back(list[i].get<std::string>());
  }
  return texts;
}

Decoded<bool> bool_arg(const PageArgs& args, std::string_view key) {
  auto value = required(args, key, kExpectBool);
  if (!value) return std::unexpected(std::move(value).error());
  if (!(*value)->is_boolean()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, kExpectBool, found_kind_text(**value)));
  }
  return (*value)->get<bool>();
}

Decoded<std::optional<bool>> optional_bool_arg(const PageArgs& args, std::string_view key) {
  const nlohmann::json* value = find_key(args, key);
  // Bypasses required, because missing and null are proper answers here; the empty optional keeps
  // them distinct from false.
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, kExpectOptionalBool, found_kind_text(*value)));
  }
  return std::optional<bool>(value->get<bool>());
}

Decoded<std::uint64_t> u64_arg(const PageArgs& args, std::string_view key) {
  auto value = required(args, key, kExpectU64);
  if (!value) return std::unexpected(std::move(value).error());
  const nlohmann::json& number = **value;
  // Unsigned is asked first: is_number_integer is true for unsigned values too, and one of 2^63 or
  // more read as int64 would come out negative and be refused.
  if (number.is_number_unsigned()) return number.get<std::uint64_t>();
  // Lets through signed values that are not negative, such as -0; -1 goes on to the rejection, and
  // so does 1.0, which is a float.
  if (number.is_number_integer() && number.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(number.get<std::int64_t>());
  }
  return std::unexpected(
      argument_type_mismatch(args.command, key, kExpectU64, found_kind_text(number)));
}

Decoded<SettingsPatch> settings_patch_arg(const PageArgs& args, std::string_view key) {
  auto value = required(args, key, kExpectSettingsPatch);
  if (!value) return std::unexpected(std::move(value).error());
  const nlohmann::json& object = **value;
  // Without this test an array or a string, in which no key is found, would pass as an empty
  // patch.
  if (!object.is_object()) {
    return std::unexpected(
        argument_type_mismatch(args.command, key, kExpectSettingsPatch, found_kind_text(object)));
  }
  SettingsPatch patch;
  // Fields are read one by one and the first wrong type ends the call, so a patch is never
  // returned in part: {"save_dir": "x", "api_base": 5} is rejected for api_base, and the save_dir
  // already read is dropped.
  auto save_dir =
      optional_field<std::string>(args.command, key, object, "save_dir", kExpectOptionalText);
  if (!save_dir) return std::unexpected(std::move(save_dir).error());
  patch.save_dir = std::move(*save_dir);
  auto api_base =
      optional_field<std::string>(args.command, key, object, "api_base", kExpectOptionalText);
  if (!api_base) return std::unexpected(std::move(api_base).error());
  patch.api_base = std::move(*api_base);
  auto dismissed =
      optional_field<bool>(args.command, key, object, "protocol_dismissed", kExpectOptionalBool);
  if (!dismissed) return std::unexpected(std::move(dismissed).error());
  patch.protocol_dismissed = *dismissed;
  return patch;
}

}  // namespace tolvdl::commands
