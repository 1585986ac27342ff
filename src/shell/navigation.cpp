/*
 * Confines a web view to the app scheme through its settings and two signal handlers. One handler
 * judges a navigation before it loads, the other declines to supply a view for a new window.
 * pin_to_app_scheme has to run before the view's first load, or that load goes unchecked.
 */
#include "shell/navigation.hpp"

#include "shell/app_uri.hpp"

namespace tolvdl::shell {
namespace {

// TRUE tells WebKit that the decision was made here. App navigations and the remaining decision
// types, such as responses, return FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !shell::is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: go ahead
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no page opens windows of its own
}

}  // namespace

// Judges the address at the moment of the call, so ask again for each use; a view without an
// address counts as foreign.
bool shows_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && shell::is_app_uri(uri);
}

void pin_to_app_scheme(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), nullptr);
  gtk_drag_dest_unset(GTK_WIDGET(view));  // a dropped file never navigates
}

}  // namespace tolvdl::shell
