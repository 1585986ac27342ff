#pragma once
// The interface contract (web/contract.json, compiled in) and the back end's check of event
// payloads against it. A mismatch is only logged; nothing here ever holds an event back.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvdl::contract {

using Section = std::unordered_map<std::string, nlohmann::json>;

struct Contract {
  Section events;    // event name -> entry
  Section commands;  // command name -> entry; only the pages examine answers
};

// The members of root[key] whose names do not begin with "$"; empty when the key is missing or
// its value is not an object, so that every name of that section passes unchecked.
Section contract_section(const nlohmann::json& root, std::string_view key);

// Parses a contract text; the error is the reader's message.
std::expected<Contract, std::string> parse_contract(std::string_view text);

// Builds the process-wide contract from the compiled-in text, once; callers arriving while it is
// being built wait. A text that does not parse ends the process: it is a build fault.
void load_contract();

// The process-wide contract, loaded on first use; read-only afterwards.
const Contract& contract();

// Whether the value matches one of the "|"-separated alternatives of a type spec.
bool type_matches(std::string_view spec, const nlohmann::json& value);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_kind_name(const nlohmann::json& value);

// The mismatches of a payload against the contract's entry for the event, fields in ascending
// byte order of their names; empty when the event has no entry or the payload matches.
std::vector<std::string> event_problems(const Contract& contract, std::string_view name,
                                        const nlohmann::json& value);

// Logs the payload's mismatches with the process-wide contract as one error line, if any.
void check_event(std::string_view name, const nlohmann::json& value);

}  // namespace tolvdl::contract
