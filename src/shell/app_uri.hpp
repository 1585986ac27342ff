#pragma once
// Addresses of the program's own pages: the app scheme with the one host "localhost".
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::shell {

inline constexpr std::string_view kAppScheme = "tolvdl";
inline constexpr std::string_view kAppOrigin = "tolvdl://localhost";

// Whether the address is a page or file of our own.
bool is_app_uri(std::string_view uri);

// The path and query that the asset server looks up ("/index.html?x"), without any fragment;
// absent for an address that is not ours.
std::optional<std::string> app_request_path(std::string_view uri);

}  // namespace tolvdl::shell
