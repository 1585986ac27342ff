/*
 * Builds the JSON body of each service call and sends it through api_request with bearer
 * authorization, handing payload or error back unchanged. Calls with a body go through post; the
 * two without one use Get directly. The last two functions send nothing: ad_image_origin works out
 * a site origin, and with_absolute_ad_image puts a given origin in front of a relative image
 * address.
 */
#include "api/remote.hpp"

namespace tolvdl::api {
namespace {
using nlohmann::json;

// The body travels by pointer. Callers pass a temporary, which lives until the whole call
// expression is done, so it outlasts api_request.
Payload post(const ApiClient& client, std::string_view path, const json& body) {
  return api_request(client, Method::Post, path, Auth::Bearer, &body);
}

json session_body(std::string_view session, std::string_view nonce) {
  // The braces make a JSON object, not an array, because each element is a pair whose first item
  // is a string. The views are copied into strings the JSON value owns.
  return {{"nonce", std::string(nonce)}, {"session", std::string(session)}};
}

}  // namespace

Payload request_remote_tasks(const ApiClient& client) {
  // request_create_task uses the same path, so only the method tells the two calls apart.
  return api_request(client, Method::Get, kTasksPath, Auth::Bearer);
}

Payload request_parse_share(const ApiClient& client, std::string_view share_url,
                            std::string_view password) {
  return post(client, kParsePath,
              {{"password", std::string(password)}, {"shareUrl", std::string(share_url)}});
}

Payload request_expand_share(const ApiClient& client, std::string_view share_url,
                             std::string_view password, std::string_view dir) {
  return post(client, kExpandPath,
              {{"dir", std::string(dir)},
               {"password", std::string(password)},
               {"shareUrl", std::string(share_url)}});
}

Payload request_create_task(const ApiClient& client, std::string_view share_url,
                            std::string_view password, const std::vector<std::string>& fids,
                            bool allow_stack) {
  return post(client, kTasksPath,
              {{"allowStack", allow_stack},
               {"fids", fids},
               {"password", std::string(password)},
               {"shareUrl", std::string(share_url)}});
}

Payload request_credits(const ApiClient& client) {
  return api_request(client, Method::Get, kCreditsPath, Auth::Bearer);
}

Payload request_ad_start(const ApiClient& client) {
  // Sent as an explicit empty object: the service reads a body on this route.
  return post(client, kAdStartPath, json::object());
}

Payload request_ad_ping(const ApiClient& client, std::string_view session, std::string_view nonce) {
  return post(client, kAdPingPath, session_body(session, nonce));
}

Payload request_ad_finish(const ApiClient& client, std::string_view session,
                          std::string_view nonce) {
  return post(client, kAdFinishPath, session_body(session, nonce));
}

std::string ad_image_origin(const std::optional<std::string>& api_base) {
  // Slashes first: a base ending in "/api/" loses both, unlike the site address of open_web.
  return web_origin(service_base(api_base));
}

// The payload is taken by value, so the iterators below point into this function's own copy and
// the edit reaches the caller only through the return value. A missing or differently typed "ad"
// or "image" is no error.
json with_absolute_ad_image(json payload, std::string_view origin) {
  if (!payload.is_object()) return payload;
  const auto ad = payload.find("ad");
  if (ad == payload.end() || !ad->is_object()) return payload;
  const auto image = ad->find("image");
  if (image == ad->end() || !image->is_string()) return payload;
  // get_ref throws when the type does not match, so the is_string test has to come first.
  const std::string& address = image->get_ref<const std::string&>();
  // The sum is a complete new string before the assignment replaces the text that address refers
  // to. An image "/a.png" becomes the origin followed by "/a.png".
  if (address.starts_with('/')) *image = std::string(origin) + address;
  return payload;
}

}  // namespace tolvdl::api
