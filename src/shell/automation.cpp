/*
 * Opens the WebKit context to WebDriver and points its sessions at the existing main window.
 * allow_automation connects the start signal; that handler describes the program to the new
 * session and connects the request for a view. The Windows address passes through both signals as
 * plain user data.
 */
#include "shell/automation.hpp"

#include <cstdio>
#include <string>

#include "base/logger.hpp"
#include "base/version.hpp"
#include "shell/app_context.hpp"
#include "shell/g_owned.hpp"
#include "shell/windows.hpp"

namespace tolvdl::shell {
namespace {

// The session's browsing context is the main window: the program never opens a window for the
// driver.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // Looked up at each request, so no stale window is remembered; without a main window the session
  // gets null.
  Window* main = static_cast<Windows*>(data)->find(base::kMainWindow);
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  base::log_warn(base::kLogApp, "自动化会话已开始");
  GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "tolvdl");
  unsigned major = 0, minor = 0, micro = 0;
  // "1.2.3" gives 1, 2 and 3. Parts that cannot be read keep their zero, so "1.2" counts as 1.2.0.
  std::sscanf(std::string(base::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, Windows& windows) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &windows);
}

}  // namespace tolvdl::shell
