#include "contract/contract.hpp"

#include <gtest/gtest.h>

#include <set>

#include "contract/contract_text.hpp"

namespace tolvdl::contract {
namespace {

using json = nlohmann::json;

TEST(TypeMatches, WordsAlternativesAndOddPieces) {
  struct Case {
    std::string spec;
    json value;
    bool expected;
  };
  const Case cases[] = {
      // One word per JSON kind, and the kinds it must not take.
      {"string", "x", true},
      {"string", "", true},
      {"string", 1, false},
      {"string", nullptr, false},
      {"number", 1, true},
      {"number", -1, true},
      {"number", 18446744073709551615u, true},
      {"number", 1.5, true},
      {"number", "50", false},
      {"boolean", true, true},
      {"boolean", false, true},
      {"boolean", 0, false},
      {"null", nullptr, true},
      {"null", "", false},
      {"null", json::object(), false},
      {"object", json::object(), true},
      {"object", {{"a", {1, 2}}}, true},
      {"object", json::array(), false},
      {"object", nullptr, false},
      {"array", json::array(), true},
      {"array", {1, "x", nullptr}, true},
      {"array", json::object(), false},
      // Alternatives: any one is enough.
      {"string|null", nullptr, true},
      {"string|null", "x", true},
      {"string|null", 1, false},
      {"number|boolean|array", json::array(), true},
      {"number|boolean|array", json::object(), false},
      // White space around a word is ignored, also Unicode white space.
      {" string | null ", "x", true},
      {" string | null ", nullptr, true},
      {"\tnumber\n", 3, true},
      {"\u3000boolean\u00a0", true, true},
      {"str ing", "x", false},
      // A piece still carrying "?" is no word.
      {"string?", "x", false},
      {"string?", nullptr, false},
      {"string?|null", nullptr, true},
      {"string?|null", "x", false},
      // Empty pieces match nothing, the other pieces still count.
      {"", nullptr, false},
      {"", "", false},
      {"|", nullptr, false},
      {"   ", "x", false},
      {"string|", "x", true},
      {"string|", nullptr, false},
      {"|null", nullptr, true},
      {"||array||", json::array(), true},
      // Words are exact and lower case.
      {"String", "x", false},
      {"integer", 1, false},
      {"any", 1, false},
      {"nul", nullptr, false},
      {"\xff", nullptr, false},
      {"string|\xff", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_matches(c.spec, c.value), c.expected)
        << "spec \"" << c.spec << "\" value " << c.value.dump();
  }
}

TEST(JsonKindName, NamesEveryKind) {
  const std::pair<json, std::string_view> cases[] = {
      {nullptr, "null"},      {true, "boolean"},
      {false, "boolean"},     {0, "number"},
      {-7, "number"},         {7u, "number"},
      {0.25, "number"},       {"", "string"},
      {"文本", "string"},     {json::array(), "array"},
      {{1, 2}, "array"},      {json::object(), "object"},
      {{{"k", 1}}, "object"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(json_kind_name(value), name) << value.dump();
}

TEST(ContractSection, KeepsNamedEntriesOfAnObjectOnly) {
  const json root = json::parse(R"({
    "events": {"$comment": "doc", "$payload": "string", "a": {"x": "string"}, "b": 5},
    "commands": ["not", "an", "object"],
    "other": null
  })");
  const Section events = contract_section(root, "events");
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.at("a"), json({{"x", "string"}}));
  EXPECT_EQ(events.at("b"), json(5));
  EXPECT_FALSE(events.contains("$comment"));
  EXPECT_FALSE(events.contains("$payload"));

  EXPECT_TRUE(contract_section(root, "commands").empty());
  EXPECT_TRUE(contract_section(root, "other").empty());
  EXPECT_TRUE(contract_section(root, "missing").empty());
  EXPECT_TRUE(contract_section(json::array({1}), "events").empty());
  EXPECT_TRUE(contract_section(json("events"), "events").empty());
}

TEST(ParseContract, ReportsTheReaderMessageOrBuildsBothSections) {
  const auto broken = parse_contract(R"({"events": {"a": {}},)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();

  const auto empty = parse_contract(R"({"$comment": ["x"]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->events.empty());
  EXPECT_TRUE(empty->commands.empty());

  const auto not_object = parse_contract("[1, 2]");
  ASSERT_TRUE(not_object) << not_object.error();
  EXPECT_TRUE(not_object->events.empty());

  const auto both = parse_contract(R"({"events": {"e": {}}, "commands": {"c": {}, "$d": {}}})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->events.size(), 1u);
  EXPECT_EQ(both->commands.size(), 1u);
  EXPECT_TRUE(both->commands.contains("c"));
}

// A small contract with every kind of entry the checker must cope with, written out of byte
// order on purpose.
Contract hand_made_contract() {
  auto parsed = parse_contract(R"({
    "events": {
      "$comment": "section notes",
      "$hidden": {"a": "string"},
      "scalar": "string",
      "listed": ["string"],
      "text": {"$comment": "a text", "$payload": "string"},
      "maybe": {"$payload": " string | null "},
      "marked": {"$payload": "string?"},
      "odd-payload": {"$payload": 3, "a": "number"},
      "fields": {
        "$comment": ["notes", "on", "fields"],
        "$extra": "string",
        "z": "string",
        "é": "boolean",
        "a": "number",
        "_": "array",
        "B": "object",
        "skip": 7,
        "skip2": null,
        "opt": "string??",
        "alt": "number|string?",
        "bad": "integer?"
      }
    }
  })");
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Contract{};
}

TEST(EventProblems, HandMadeContract) {
  const Contract contract = hand_made_contract();
  const json good_fields = {
      {"z", ""},       {"é", false}, {"a", 0}, {"_", json::array()}, {"B", json::object()},
      {"bad", nullptr}};
  struct Case {
    std::string name;
    std::string event;
    json value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"not listed", "unknown", 5, {}},
      {"$ names are never events", "$hidden", json::object(), {}},
      {"section comment is no event", "$comment", 1, {}},
      {"entry is a text", "scalar", "x", {"scalar 的契约定义不是对象"}},
      {"entry is a list", "listed", json::object(), {"listed 的契约定义不是对象"}},
      {"payload matches", "text", "x", {}},
      {"payload mismatch", "text", {{"a", 1}}, {"text 应为 string，实际 object"}},
      {"payload null alternative", "maybe", nullptr, {}},
      {"payload spec written as is", "maybe", 1, {"maybe 应为  string | null ，实际 number"}},
      {"payload takes no ?", "marked", "x", {"marked 应为 string?，实际 string"}},
      {"payload not a text: fields checked",
       "odd-payload",
       {{"a", "1"}},
       {"odd-payload.a 应为 number，实际 string"}},
      {"payload not a text: value must be an object",
       "odd-payload",
       "x",
       {"odd-payload 应为 object，实际 string"}},
      {"not an object: no field examined",
       "fields",
       json::array(),
       {"fields 应为 object，实际 array"}},
      {"null is not an object", "fields", nullptr, {"fields 应为 object，实际 null"}},
      {"all required present", "fields", good_fields, {}},
      {"everything missing, in byte order",
       "fields",
       json::object(),
       {"fields.B 缺失（应为 object）", "fields._ 缺失（应为 array）",
        "fields.a 缺失（应为 number）", "fields.z 缺失（应为 string）",
        "fields.é 缺失（应为 boolean）"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_problems(contract, c.event, c.value), c.expected) << c.name;
  }

  // Field values against their specs, on top of an otherwise good payload.
  struct FieldCase {
    std::string name;
    json patch;
    std::vector<std::string> expected;
  };
  const FieldCase field_cases[] = {
      {"extra fields allowed", {{"extra", 1}, {"$extra", 2}}, {}},
      {"required null", {{"z", nullptr}}, {"fields.z 应为 string，实际 null"}},
      {"required wrong kind", {{"a", "1"}}, {"fields.a 应为 number，实际 string"}},
      {"optional null", {{"opt", nullptr}, {"alt", nullptr}}, {}},
      {"optional present", {{"opt", "x"}, {"alt", 2}}, {}},
      {"optional alternatives", {{"alt", "two"}}, {}},
      {"optional wrong kind, every ? removed",
       {{"opt", 1}},
       {"fields.opt 应为 string，实际 number"}},
      {"optional alternatives wrong kind",
       {{"alt", true}},
       {"fields.alt 应为 number|string，实际 boolean"}},
      {"unknown word matches nothing", {{"bad", 1}}, {"fields.bad 应为 integer，实际 number"}},
      {"specs that are no text are skipped", {{"skip", "x"}, {"skip2", 1}}, {}},
      {"$ fields are not checked", {{"$extra", 5}}, {}},
      {"several, in byte order",
       {{"é", "no"}, {"_", json::object()}, {"B", nullptr}},
       {"fields.B 应为 object，实际 null", "fields._ 应为 array，实际 object",
        "fields.é 应为 boolean，实际 string"}},
  };
  for (const auto& c : field_cases) {
    json value = good_fields;
    value.update(c.patch);
    EXPECT_EQ(event_problems(contract, "fields", value), c.expected) << c.name;
  }
}

// What the file must say, in the file's order.
using Fields = std::vector<std::pair<std::string, std::string>>;
using Entries = std::vector<std::pair<std::string, Fields>>;

const Fields kTaskUpdate = {
    {"id", "string"},        {"status", "string"},    {"taskId", "string?"},
    {"grantId", "string?"},  {"fileId", "string?"},   {"fileName", "string?"},
    {"bytes", "number?"},    {"received", "number?"}, {"percent", "number?"},
    {"error", "string?"},    {"note", "string?"},     {"path", "string?"},
    {"createdAt", "number?"}};
const Fields kTaskList = {{"loggedIn", "boolean"}, {"tasks", "array"}, {"error", "string?"}};
const Fields kProtocol = {{"ok", "boolean"}, {"needsAction", "boolean"}, {"hint", "string"}};
const Fields kCounts = {{"files", "number"}, {"bytes", "number"}};

const Entries kEvents = {
    {"task:update", kTaskUpdate},
    {"tasks:remote", kTaskList},
    {"auth:changed", {{"loggedIn", "boolean"}, {"userLabel", "string?"}}},
    {"notice", {{"level", "string"}, {"text", "string"}}},
    {"deeplink", {{"$payload", "string"}}},
};

const Entries kCommands = {
    {"app_state",
     {{"settings", "object"},
      {"loggedIn", "boolean"},
      {"version", "string"},
      {"packaged", "boolean"},
      {"protocolOk", "boolean"},
      {"platform", "string"},
      {"userLabel", "string?"},
      {"protocolDetail", "object?"}}},
    {"protocol_status", kProtocol},
    {"register_protocol", kProtocol},
    {"unregister_protocol", kProtocol},
    {"refresh_tasks", kTaskList},
    {"bind_code", {{"ok", "boolean"}, {"userLabel", "string?"}}},
    {"cancel_download", {{"$payload", "boolean"}}},
    {"choose_save_dir", {{"$payload", "string|null"}}},
    {"downloads_summary", kCounts},
    {"clear_downloads", kCounts},
    {"list_downloads", {{"$payload", "array"}}},
    {"delete_downloads", kCounts},
    {"parse_share", {{"files", "array"}, {"limits", "object"}, {"url", "string?"}}},
    {"create_task",
     {{"taskId", "string"}, {"duplicate", "boolean"}, {"channel", "string"}, {"cost", "number"}}},
    {"expand_share",
     {{"dir", "string"},
      {"files", "array"},
      {"file_count", "number"},
      {"dir_count", "number"},
      {"total_size", "number"}}},
    {"credits", {{"balance", "number"}, {"ad", "object"}}},
    {"ad_start",
     {{"session", "string"},
      {"nonce", "string"},
      {"seconds", "number"},
      {"heartbeatMs", "number"},
      {"requiredMs", "number"},
      {"reward", "number"},
      {"ad", "object"}}},
    {"ad_ping", {{"visibleMs", "number"}, {"requiredMs", "number"}, {"reached", "boolean"}}},
    {"ad_finish", {{"reward", "number"}, {"balance", "number?"}}},
};

// The section of the file as written: entries and fields in file order, comments left out.
Entries as_written(const nlohmann::ordered_json& section) {
  Entries entries;
  for (const auto& [name, entry] : section.items()) {
    if (name.starts_with('$')) continue;
    Fields fields;
    for (const auto& [field, spec] : entry.items()) {
      if (field == "$comment") continue;
      fields.emplace_back(field, spec.is_string() ? spec.get<std::string>() : spec.dump());
    }
    entries.emplace_back(name, std::move(fields));
  }
  return entries;
}

TEST(CompiledContract, SaysWhatBothSidesAgreedOn) {
  const auto root = nlohmann::ordered_json::parse(contract_json_text(), nullptr, false);
  ASSERT_TRUE(root.is_object());
  std::vector<std::string> top;
  for (const auto& [key, value] : root.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"$comment", "events", "commands"}));
  ASSERT_TRUE(root["$comment"].is_array());
  EXPECT_FALSE(root["$comment"].empty());
  for (const auto& text : root["$comment"]) EXPECT_TRUE(text.is_string());
  EXPECT_TRUE(root["events"]["$comment"].is_string());
  EXPECT_TRUE(root["commands"]["$comment"].is_string());

  EXPECT_EQ(as_written(root["events"]), kEvents);
  EXPECT_EQ(as_written(root["commands"]), kCommands);
}

TEST(CompiledContract, EverySpecUsesTheGrammar) {
  const std::set<std::string, std::less<>> words = {"string", "number", "boolean",
                                                    "object", "array",  "null"};
  const Contract& loaded = contract();
  for (const Section* section : {&loaded.events, &loaded.commands}) {
    for (const auto& [name, entry] : *section) {
      ASSERT_TRUE(entry.is_object()) << name;
      for (const auto& [field, spec] : entry.items()) {
        if (field == "$comment") continue;
        ASSERT_TRUE(spec.is_string()) << name << "." << field;
        std::string_view text = spec.get_ref<const std::string&>();
        if (field == "$payload") {
          EXPECT_FALSE(text.ends_with('?')) << name;
        } else {
          EXPECT_FALSE(field.starts_with('$')) << name << "." << field;
          if (text.ends_with('?')) text.remove_suffix(1);
        }
        for (std::size_t start = 0;;) {
          const std::size_t bar = text.find('|', start);
          EXPECT_TRUE(words.contains(text.substr(start, bar - start))) << name << "." << field;
          if (bar == std::string_view::npos) break;
          start = bar + 1;
        }
      }
    }
  }
}

TEST(CompiledContract, LoadsIntoBothMaps) {
  const Contract& loaded = contract();
  EXPECT_EQ(&loaded, &contract());
  EXPECT_EQ(loaded.events.size(), 5u);
  EXPECT_EQ(loaded.commands.size(), 19u);
  EXPECT_FALSE(loaded.events.contains("$comment"));
  EXPECT_FALSE(loaded.commands.contains("$comment"));
  EXPECT_FALSE(loaded.events.contains("update:progress"));
  EXPECT_EQ(loaded.events.at("task:update").at("id"), "string");
  EXPECT_EQ(loaded.events.at("task:update").at("createdAt"), "number?");
  EXPECT_EQ(loaded.events.at("tasks:remote").at("loggedIn"), "boolean");
  EXPECT_EQ(loaded.events.at("deeplink").at("$payload"), "string");
  EXPECT_EQ(loaded.commands.at("choose_save_dir").at("$payload"), "string|null");
  EXPECT_EQ(loaded.commands.at("app_state").at("protocolDetail"), "object?");
  EXPECT_EQ(loaded.commands.at("ad_finish").at("balance"), "number?");
  EXPECT_FALSE(loaded.commands.contains("report_contract_issue"));
}

TEST(CompiledContract, AcceptsWhatTheBackEndSends) {
  const std::pair<std::string, json> sent[] = {
      {"task:update", {{"id", "t1:f1"}, {"status", "downloading"}, {"received", 10}}},
      {"task:update",
       {{"id", "t1:f1"},
        {"status", "done"},
        {"taskId", "t1"},
        {"grantId", nullptr},
        {"bytes", 10},
        {"percent", 100.0},
        {"path", "/d/a.bin"},
        {"createdAt", 1700000000000}}},
      {"tasks:remote", {{"loggedIn", false}, {"tasks", json::array()}}},
      {"tasks:remote", {{"loggedIn", true}, {"tasks", {{{"id", "t1"}}}}, {"error", "超时"}}},
      {"auth:changed", {{"loggedIn", true}, {"userLabel", nullptr}}},
      {"notice", {{"level", "info"}, {"text", "已开始下载"}}},
      {"deeplink", "quorveldl://bind?code=123456"},
      {"update:progress", 42},
  };
  for (const auto& [event, payload] : sent) {
    EXPECT_EQ(event_problems(contract(), event, payload), std::vector<std::string>{})
        << event << " " << payload.dump();
  }
}

}  // namespace
}  // namespace tolvdl::contract
