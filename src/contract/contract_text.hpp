#pragma once
#include <string_view>

namespace tolvdl::contract {

// The text of web/contract.json as it was when the program was built.
std::string_view contract_json_text();

}  // namespace tolvdl::contract
