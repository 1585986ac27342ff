/*
 * Recognises the program's own addresses by their origin and extracts path and query; is_app_uri
 * reuses the same parse, so the two cannot disagree.
 */
#include "shell/app_uri.hpp"

namespace tolvdl::shell {

std::optional<std::string> app_request_path(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // "tolvdl://localhost.evil/" or "tolvdl://localhost:1/" name another host.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // A remainder "/a?x#b" becomes "/a?x".
  rest = rest.substr(0, rest.find('#'));
  // Only the bare origin is empty here, and it means the root.
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

bool is_app_uri(std::string_view uri) {
  return app_request_path(uri).has_value();
}

}  // namespace tolvdl::shell
