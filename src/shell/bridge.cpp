#include "shell/bridge.hpp"

#include "base/logger.hpp"
#include "base/memory.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_queue.hpp"
#include "shell/navigation.hpp"
#include "shell/windows.hpp"

namespace tolvdl::shell {
namespace {

// A press in a page's drag region moves its window (frameless windows have no title bar).
void on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!shows_own_page(window->view)) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window->window, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace

// A page's pending command: the reply object and the script context it belongs to.
struct Bridge::PendingReply {
  GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GOwned<JSCContext> context;
};

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, kDeliverEvent.data(), static_cast<gssize>(kDeliverEvent.size()),
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

Bridge::Bridge(MainQueue& main, CommandSink on_command)
    : main_(main), on_command_(std::move(on_command)) {}

Bridge::~Bridge() = default;

GOwned<WebKitUserContentManager> Bridge::connect(Window& window) {
  GOwned<WebKitUserContentManager> content(webkit_user_content_manager_new());
  GOwned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  const std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), std::string(kMessageHandler).c_str(), nullptr);
  const std::string drag_signal = "script-message-received::" + std::string(kDragHandler);
  g_signal_connect(content.get(), drag_signal.c_str(), G_CALLBACK(on_drag_message), &window);
  webkit_user_content_manager_register_script_message_handler(content.get(),
                                                              std::string(kDragHandler).c_str());
  return content;
}

void Bridge::disconnect(Window& window) {
  if (window.content) g_signal_handlers_disconnect_by_data(window.content.get(), &window);
}

gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->bridge->handle_message(*window, value, reply);
  return TRUE;
}

void Bridge::handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only our own pages get answers: an outside page never reaches the commands.
  if (!shows_own_page(window.view)) {
    webkit_script_message_reply_return_error_message(reply, "页面无权调用命令");
    return;
  }
  // A closed window's page may still post in the moment before it goes; what it asks would
  // be taken for whichever window holds the label now.
  if (window.closing) {
    webkit_script_message_reply_return_error_message(reply, "窗口已关闭");
    return;
  }
  const std::uint64_t call_number = ++last_call_;
  pending_.emplace(call_number,
                   std::make_unique<PendingReply>(PendingReply{
                       GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
                           webkit_script_message_reply_ref(reply)),
                       g_ref(jsc_value_get_context(value))}));
  // The answer may come from any thread; the reply goes out on the main thread, in turn with
  // the events queued before it. It is written out on the thread that gives it, so that a large
  // answer (a listing of many files) does not hold the main thread while it is written and freed.
  commands::Responder responder("(未知)", [this, call_number](commands::CommandResult result) {
    main_.post_or_run(
        [this, call_number, text = commands::reply_text(std::move(result))]() mutable {
          std::string sent = std::move(text);
          send_reply(call_number, sent);
          // The page holds its own copy: a large reply's pages go back to the system now.
          const std::size_t size = sent.size();
          sent = std::string();
          base::release_after_freeing(size);
        });
  });

  nlohmann::json message = nullptr;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.answer(std::unexpected(nlohmann::json("无效的命令消息")));
    return;
  }
  commands::CommandCall call{message["cmd"].get<std::string>(),
                             message.contains("args") ? message["args"] : nlohmann::json::object(),
                             window.label, std::move(responder), window.id};
  on_command_(call);
}

void Bridge::send_reply(std::uint64_t call, const std::string& text) {
  auto found = pending_.find(call);
  if (found == pending_.end()) {
    // A Responder answers once: a second answer is a programming error, never sent.
    base::log_error(base::kLogApp, "程序错误：命令应答了两次");
    return;
  }
  const std::unique_ptr<PendingReply> pending = std::move(found->second);
  pending_.erase(found);
  GOwned<JSCValue> value(jsc_value_new_string(pending->context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending->reply.get(), value.get());
}

}  // namespace tolvdl::shell
