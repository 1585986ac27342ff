#include "shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "shell/app_uri.hpp"

namespace tolvdl::shell {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const base::AssetTable*>(data);
  base::ServedAsset served;
  if (auto path = shell::app_request_path(webkit_uri_scheme_request_get_uri(request))) {
    served = base::serve_asset(assets, *path);
  }
  const gsize size = served.body.size();
  gpointer bytes = g_memdup2(served.body.data(), size);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status),
                                        reason_phrase(served.status));
  if (!served.mime.empty())
    webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!served.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served.content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const base::AssetTable& assets) {
  const std::string scheme(shell::kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         const_cast<base::AssetTable*>(&assets), nullptr);
}

}  // namespace tolvdl::shell
