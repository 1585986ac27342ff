#pragma once
// The bridge between a page and the back end: the injected script interface, commands a page
// invokes (each answered exactly once, in an envelope), events delivered to a page, and the
// drag message of frameless windows.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/command.hpp"
#include "shell/g_owned.hpp"

namespace tolvdl::shell {

class MainQueue;
struct Window;

// Event names the bridge carries: what a page can listen to without escaping.
bool is_valid_event_name(std::string_view name);

// Hands an event to the page's listeners; name and payload (JSON text) travel as arguments.
void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload);

class Bridge {
 public:
  using CommandSink = std::function<void(commands::CommandCall& call)>;

  // Every command a page invokes goes to `on_command` on the main thread, which must answer it.
  Bridge(MainQueue& main, CommandSink on_command);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The content manager for the window's view: the script interface and the messages of its
  // page, bound to this window (the label never comes from the page).
  GOwned<WebKitUserContentManager> connect(Window& window);
  // No more messages reach the window's record.
  void disconnect(Window& window);

 private:
  struct PendingReply;

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // The reply's text, written on the answering thread (see handle_message).
  void send_reply(std::uint64_t call, const std::string& text);

  MainQueue& main_;
  CommandSink on_command_;
  // Replies the pages wait for, by call number; touched on the main thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingReply>> pending_;
  std::uint64_t last_call_ = 0;
};

}  // namespace tolvdl::shell
