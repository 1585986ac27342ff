/*
 * Answers WebKit's requests on the app scheme from the embedded asset table. Registration gives
 * WebKit on_request together with the source's address. A request normally goes straight to
 * finish, but one for the held path waits on a main-loop timer until its release file exists, then
 * takes the same route. The callbacks share the source by address, so it must stay alive and in
 * place.
 */
#include "shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include <filesystem>
#include <string>

#include "base/logger.hpp"
#include "shell/app_uri.hpp"
#include "shell/g_owned.hpp"

namespace tolvdl::shell {
namespace {

// A held request (tests only) is logged, then looks for its release this often.
constexpr std::string_view kHeldLog = "页面暂缓送出：";
constexpr guint kHeldPollMs = 10;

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

void finish(WebKitURISchemeRequest* request, const base::AssetTable& assets) {
  base::ServedAsset served;
  // An address that is not ours leaves `served` at its defaults, which are still sent, so the
  // request gets an answer either way.
  if (auto path = shell::app_request_path(webkit_uri_scheme_request_get_uri(request))) {
    served = base::serve_asset(assets, *path);
  }
  const gsize size = served.body.size();
  // The stream needs its own copy, because `served` is destroyed on return while WebKit may still
  // be reading. g_free releases that copy with the stream.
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
  // The response holds the stream and the request holds the response, so dropping our references
  // here does not cut the answer short.
  g_object_unref(response);
  g_object_unref(stream);
}

struct HeldRequest {
  GOwned<WebKitURISchemeRequest> request;
  const SchemeSource* source = nullptr;
};

gboolean finish_when_released(gpointer data) {
  const auto* held = static_cast<const HeldRequest*>(data);
  std::error_code error;
  // With the error_code overload a failed check reads as "not there yet": the timer polls again
  // and no exception passes through GLib's C frames.
  if (!std::filesystem::exists(held->source->held.released_by, error)) return G_SOURCE_CONTINUE;
  finish(held->request.get(), *held->source->assets);
  // Removing the source runs its destroy function, which deletes `held`, so the request must be
  // finished before this.
  return G_SOURCE_REMOVE;
}

bool is_held(const HeldAsset& held, const char* uri) {
  if (held.path.empty() || held.released_by.empty()) return false;
  const auto path = shell::app_request_path(uri);
  // The query is cut off before comparing: "/app.js?v=1" matches a held "/app.js". Without a '?',
  // find returns npos and the whole path is compared.
  return path && path->substr(0, path->find('?')) == held.path;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const SchemeSource*>(data);
  if (!is_held(source.held, webkit_uri_scheme_request_get_uri(request))) {
    finish(request, *source.assets);
    return;
  }
  base::log_info(base::kLogApp, std::string(kHeldLog) + source.held.path);
  // The timer owns the HeldRequest, and the extra reference keeps the request alive after this
  // handler returns. The main loop keeps running between polls.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kHeldPollMs, finish_when_released,
                     new HeldRequest{g_ref(request), &source},
                     [](gpointer held) { delete static_cast<HeldRequest*>(held); });
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const SchemeSource& source) {
  const std::string scheme(shell::kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The cast only fits the gpointer parameter; on_request reads the source as const. No destroy
  // function is given, so ownership stays with the caller.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         const_cast<SchemeSource*>(&source), nullptr);
}

}  // namespace tolvdl::shell
