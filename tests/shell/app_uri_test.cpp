/*
 * Checks which addresses count as the application's own and which path is requested from them.
 * Scheme and host must match exactly, so a longer host, a port or capital letters rule an address
 * out. is_app_uri must agree with app_request_path.
 */
#include "shell/app_uri.hpp"

#include <gtest/gtest.h>

namespace tolvdl::shell {
namespace {

TEST(AppUri, OnlyOurOwnHostIsOurs) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // The query stays part of the path, the fragment is cut off, and a missing path becomes a single
  // slash.
  const Case cases[] = {
      {"tolvdl://localhost/index.html", "/index.html"},
      {"tolvdl://localhost/confirm.html?text=1#top", "/confirm.html?text=1"},
      {"tolvdl://localhost", "/"},
      {"tolvdl://localhost/", "/"},
      {"tolvdl://localhost.evil/index.html", std::nullopt},
      {"tolvdl://localhost:8080/index.html", std::nullopt},
      {"tolvdl://other/index.html", std::nullopt},
      {"TOLVDL://localhost/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_request_path(c.uri), c.path) << c.uri;
    EXPECT_EQ(is_app_uri(c.uri), c.path.has_value()) << c.uri;
  }
}

}  // namespace
}  // namespace tolvdl::shell
