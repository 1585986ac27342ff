/*
 * Parses the JSON contract text into two maps, one for events and one for commands, and compares
 * event payloads with the event map. The process-wide copy is filled once, on first use, and
 * contract() hands it out read-only. check_event fetches it and lets event_problems choose between
 * a whole-payload check and a field-by-field one. Both end in type_matches, which tests a value
 * against the words of a type spec. Problems are collected as texts and logged as a single line.
 */
#include "contract/contract.hpp"

#include <mutex>

#include "base/fatal.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "contract/contract_text.hpp"

namespace tolvdl::contract {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPayloadKey = "$payload";
constexpr std::string_view kEventKind = "事件";
constexpr std::string_view kProblemSeparator = "；";

// The argument lists given to base::fill below follow the order of the {} holes here, so the two
// must be changed together.
constexpr std::string_view kNotAnObject = "{} 的契约定义不是对象";
constexpr std::string_view kWrongKind = "{} 应为 {}，实际 {}";
constexpr std::string_view kWrongFieldKind = "{}.{} 应为 {}，实际 {}";
constexpr std::string_view kMissingField = "{}.{} 缺失（应为 {}）";
constexpr std::string_view kMismatchLine = "[contract] {}「{}」不匹配：{}";
constexpr std::string_view kBrokenContract = "contract.json 语法错误，编译期就该发现：";

bool is_meta_key(std::string_view key) {
  return key.starts_with('$');
}

// A word outside these six matches nothing, so a misspelt type in the contract makes each value
// tested against it a mismatch.
bool piece_matches(std::string_view piece, const json& value) {
  // Text that is not UTF-8 cannot be one of the words; the trimmer needs UTF-8.
  if (!base::is_valid_utf8(piece)) return false;
  piece = base::trim_white_space(piece);
  if (piece == "null") return value.is_null();
  if (piece == "string") return value.is_string();
  if (piece == "number") return value.is_number();
  if (piece == "boolean") return value.is_boolean();
  if (piece == "object") return value.is_object();
  if (piece == "array") return value.is_array();
  return false;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Walks the contract's fields, not the payload's, so extra payload members go unreported. The
// caller has already made sure that value is an object.
void field_problems(std::string_view label, const json& entry, const json& value,
                    std::vector<std::string>& problems) {
  // nlohmann::json keeps object members sorted by byte, so this walks the fields in ascending
  // byte order of their names whatever the file's order.
  for (const auto& [field, spec_value] : entry.items()) {
    // Specs that are not strings, such as nested objects, are skipped: the check goes one level
    // deep.
    if (is_meta_key(field) || !spec_value.is_string()) continue;
    const auto& spec = spec_value.get_ref<const std::string&>();
    // The mark counts for the whole spec, not for its last alternative: "string|number?" gives the
    // base "string|number" and lets the field be absent or null.
    const bool optional = spec.ends_with('?');
    std::string_view base = spec;
    while (base.ends_with('?')) base.remove_suffix(1);

    const auto found = value.find(field);
    if (found == value.end()) {
      if (!optional) problems.push_back(base::fill(kMissingField, {label, field, base}));
      continue;
    }
    if (optional && found->is_null()) continue;
    if (!type_matches(base, *found)) {
      problems.push_back(base::fill(kWrongFieldKind, {label, field, base, json_kind_name(*found)}));
    }
  }
}

// Empty until load_contract has filled it, so readers go through contract() instead of calling
// this directly.
Contract& process_contract() {
  static Contract built;
  return built;
}

std::once_flag& process_contract_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

// Entries are copied out of root, so the section outlives the parsed tree. Entries that are not
// objects are kept too; event_problems reports them.
Section contract_section(const json& root, std::string_view key) {
  Section section;
  if (!root.is_object()) return section;
  const auto found = root.find(key);
  if (found == root.end() || !found->is_object()) return section;
  for (const auto& [name, entry] : found->items()) {
    if (!is_meta_key(name)) section.emplace(name, entry);
  }
  return section;
}

// Only a syntax error fails. Valid JSON of another shape, such as "[]", gives a contract with two
// empty sections.
std::expected<Contract, std::string> parse_contract(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return Contract{contract_section(root, "events"), contract_section(root, "commands")};
}

void load_contract() {
  std::call_once(process_contract_once(), [] {
    auto parsed = parse_contract(contract_json_text());
    if (!parsed) base::fatal(std::string(kBrokenContract) + parsed.error());
    process_contract() = std::move(*parsed);
  });
}

// Passing through call_once on each call guarantees that the finished contract is visible to the
// calling thread, so reading needs no lock.
const Contract& contract() {
  load_contract();
  return process_contract();
}

// For "string|null" the first bar is at 6, so "string" is tried, then start becomes 7 and "null"
// is tried. With no bar left, bar - start is still a huge count, which substr cuts to the end of
// the text.
bool type_matches(std::string_view spec, const json& value) {
  for (std::size_t start = 0;;) {
    const std::size_t bar = spec.find('|', start);
    if (piece_matches(spec.substr(start, bar - start), value)) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

std::string_view json_kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    // The parser picks one of three number types by sign and form (-1, 1, 1.5); the contract knows
    // them all as "number".
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // Neither comes from parsing nor from any emitter.
  return "null";
}

std::vector<std::string> event_problems(const Contract& contract, std::string_view name,
                                        const json& value) {
  std::vector<std::string> problems;
  const auto found = contract.events.find(std::string(name));
  if (found == contract.events.end()) return problems;
  const json& entry = found->second;

  if (!entry.is_object()) {
    problems.push_back(base::fill(kNotAnObject, {name}));
    return problems;
  }
  // A string under "$payload" describes the whole value and replaces the field check. With any
  // other type there, the code goes on to the fields, where the "$" prefix makes field_problems
  // skip it.
  if (const auto payload = entry.find(kPayloadKey);
      payload != entry.end() && payload->is_string()) {
    const auto& spec = payload->get_ref<const std::string&>();
    if (!type_matches(spec, value)) {
      problems.push_back(base::fill(kWrongKind, {name, spec, json_kind_name(value)}));
    }
    return problems;
  }
  // Reported once here; otherwise each required field would be listed as missing from a value that
  // cannot have fields.
  if (!value.is_object()) {
    problems.push_back(base::fill(kWrongKind, {name, "object", json_kind_name(value)}));
    return problems;
  }
  field_problems(name, entry, value, problems);
  return problems;
}

void check_event(std::string_view name, const json& value) {
  const auto problems = event_problems(contract(), name, value);
  if (problems.empty()) return;
  base::log_error(base::kLogContract,
                  base::fill(kMismatchLine, {kEventKind, name, join(problems, kProblemSeparator)}));
}

}  // namespace tolvdl::contract
