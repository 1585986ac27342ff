#pragma once
// Small rules of HTTP header text shared by the service client and the file transfers.
#include <string_view>

namespace tolvdl::api {

bool ascii_iequals(std::string_view a, std::string_view b);

// A header value without the spaces, tabs and line end around it.
std::string_view trim_header_space(std::string_view text);

// Only visible ASCII, spaces and tabs: what is passed on or logged of a received header.
bool is_plain_header_text(std::string_view value);

// A value that may stand in a request header: no control character but tab.
bool is_valid_header_value(std::string_view value);

}  // namespace tolvdl::api
