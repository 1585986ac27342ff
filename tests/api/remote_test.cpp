/*
 * Pins down, with a table of exact strings, how ad_image_origin trims an optional API base.
 */
#include "api/remote.hpp"

#include <gtest/gtest.h>

namespace tolvdl::api {
namespace {

TEST(AdImageOrigin, IsTheSiteOfTheServiceBase) {
  struct Case {
    std::optional<std::string> api_base;
    std::string origin;
  };
  // Trailing "/api" is cut repeatedly: "/api/api//" drops its slashes, then both segments. "/apis"
  // and "/api/x" stay, as neither ends in "/api".
  const Case cases[] = {
      {std::nullopt, "https://quorvel.tolv.net"},
      {"https://svc.example/api", "https://svc.example"},
      // Slashes go first, so "/api/" loses its "/api" too (open_web keeps it).
      {"https://svc.example/api/", "https://svc.example"},
      {"https://svc.example/api/api//", "https://svc.example"},
      {"https://svc.example/v2/", "https://svc.example/v2"},
      {"https://svc.example/apis", "https://svc.example/apis"},
      {"https://svc.example/api/x", "https://svc.example/api/x"},
  };
  for (const auto& c : cases) {
    // "<default>" only labels a failure; the function gets the nullopt itself.
    EXPECT_EQ(ad_image_origin(c.api_base), c.origin) << c.api_base.value_or("<default>");
  }
}

}  // namespace
}  // namespace tolvdl::api
