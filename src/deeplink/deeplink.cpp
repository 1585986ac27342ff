#include "deeplink/deeplink.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/account.hpp"
#include "contract/emit.hpp"
#include "deeplink/link_text.hpp"
#include "download/download_job.hpp"
#include "lib/fatal.hpp"
#include "lib/log_setup.hpp"
#include "lib/logger.hpp"
#include "lib/text.hpp"

namespace tolvdl::deeplink {
namespace {

using lib::kConfirmWindow;
using lib::kMainWindow;

// A one-shot answer from the confirmation page to the waiting worker.
struct DecisionChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<bool> answer;
  bool closed = false;  // the sender was dropped without an answer
};

// Dropping the sender unanswered closes the channel, which the worker takes as a cancel.
struct Sender {
  Sender() = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<DecisionChannel> channel;
  ~Sender() {
    if (!channel) return;
    std::lock_guard guard(channel->lock);
    channel->closed = true;
    channel->changed.notify_all();
  }
  void send(bool allow) {
    std::lock_guard guard(channel->lock);
    channel->answer = allow;
    channel->changed.notify_all();
  }
};

std::atomic<bool> g_busy{false};
std::mutex g_pending_lock;
// The request waiting for an answer, and the one window whose page may give it.
std::unique_ptr<Sender> g_pending;
lib::WindowId g_pending_window = 0;

void set_pending(lib::WindowId window, std::unique_ptr<Sender> sender) {
  std::unique_ptr<Sender> dropped;
  std::lock_guard guard(g_pending_lock);
  dropped = std::move(g_pending);
  g_pending = std::move(sender);
  g_pending_window = window;
}

void drop_pending() {
  set_pending(0, nullptr);
}

enum class Asker { kPending, kOther, kNone };

// The pending sender when `window` is the one that was asked.
std::pair<std::unique_ptr<Sender>, Asker> take_pending(lib::WindowId window) {
  std::lock_guard guard(g_pending_lock);
  if (!g_pending) return {nullptr, Asker::kNone};
  if (window != g_pending_window) return {nullptr, Asker::kOther};
  g_pending_window = 0;
  return {std::move(g_pending), Asker::kPending};
}

// Window operations belong to the main thread; the worker asks for them and waits.
template <typename Result>
Result on_main(lib::Shell& shell, std::function<Result()> operation) {
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  shell.run_on_main([done, operation = std::move(operation)] { done->set_value(operation()); });
  return result.get();
}

// "None", or the text in double quotes with quotes, backslashes and controls escaped.
std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
      out += "}";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\")";
}

std::string in_quotes(const std::string& text) {
  const std::string some = optional_text(text);
  return some.substr(5, some.size() - 6);  // Some("…") without its mark
}

void notice(lib::Shell& shell, std::string_view level, std::string text) {
  contract::emit_notice(shell, level, std::move(text));
}

// Waits for the page's answer in slices, watching that the window is still there.
bool wait_for_decision(lib::Shell& shell, const std::shared_ptr<DecisionChannel>& channel) {
  std::unique_lock guard(channel->lock);
  for (;;) {
    if (channel->changed.wait_for(guard, kDecisionSlice,
                                  [&] { return channel->answer || channel->closed; })) {
      return channel->answer.value_or(false);
    }
    guard.unlock();
    const bool open =
        on_main<bool>(shell, [&shell] { return shell.window_exists(kConfirmWindow); });
    guard.lock();
    if (channel->answer || channel->closed) return channel->answer.value_or(false);
    if (!open) {
      lib::log_info(lib::kLogDeeplink, "确认窗口被直接关闭，按取消处理");
      return false;
    }
  }
}

// Asks the user; false for every kind of no.
bool confirm(lib::Shell& shell, const DeepLinkRequest& request) {
  auto channel = std::make_shared<DecisionChannel>();
  auto sender = std::make_unique<Sender>();
  sender->channel = channel;
  const lib::WindowConfig window = confirmation_window(request);
  // The request is tied to its window in the same main-thread turn that builds it; answers are
  // commands on the main thread, so none can slip in between, and one from any earlier window
  // finds a window that is not this request's.
  using Built = std::expected<lib::WindowId, std::string>;
  const auto built = on_main<Built>(shell, [&shell, &window, &sender] {
    if (shell.window_exists(kConfirmWindow)) shell.close_window(kConfirmWindow);
    Built id = shell.create_window(window);
    if (id) set_pending(*id, std::move(sender));
    return id;
  });
  if (!built) {
    lib::log_error(lib::kLogDeeplink, lib::fill("确认窗口创建失败：{}", {built.error()}));
    return false;
  }
  const bool allow = wait_for_decision(shell, channel);
  drop_pending();
  on_main<bool>(shell, [&shell] {
    if (shell.window_exists(kConfirmWindow)) shell.close_window(kConfirmWindow);
    if (shell.window_exists(kMainWindow)) {
      shell.unminimize_window(kMainWindow);
      shell.show_window(kMainWindow);
      shell.focus_window(kMainWindow);
    }
    return true;
  });
  return allow;
}

// Binds or exchanges; true when the request may go on to its download.
bool carry_out(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
               const DeepLinkRequest& request) {
  if (const auto* bind = std::get_if<BindRequest>(&request)) {
    auto bound = api::bind_device(shell, *state, bind->code);
    if (!bound) {
      const api::ApiError& error = bound.error();
      lib::log_error(lib::kLogDeeplink,
                     lib::fill("深链绑定失败：{}（{}）", {error.message, error.code}));
      std::string text;
      if (error.code.find("EXPIRED") != std::string::npos) {
        text = "绑定已超时（2 分钟），请回网页重新点一次";
      } else if (error.code.find("INVALID") != std::string::npos) {
        text = "绑定码无效或已被使用，请回网页重新点一次";
      } else {
        text = lib::fill("连接失败：{}", {error.message});
      }
      notice(shell, "error", std::move(text));
      return false;
    }
    lib::log_info(lib::kLogDeeplink, "深链绑定成功 user=" + in_quotes(*bound));
    notice(shell, "success", "已连接账号");
    return true;
  }
  const auto& grant = std::get<GrantRequest>(request);
  auto exchanged = api::grant_from_launch_token(api::api_client(*state), grant.token);
  if (!exchanged) {
    const api::ApiError& error = exchanged.error();
    lib::log_error(lib::kLogDeeplink,
                   lib::fill("深链换令牌失败：{}（{}）", {error.message, error.code}));
    notice(shell, "error", lib::fill("下载链接已失效：{}", {error.message}));
    return false;
  }
  return true;
}

}  // namespace

std::string_view confirmation_text(const DeepLinkRequest& request) {
  const bool has_task = std::visit([](const auto& r) { return r.task.has_value(); }, request);
  if (!has_task) return "一个网页请求连接本客户端。";
  if (std::holds_alternative<BindRequest>(request))
    return "一个网页请求连接账号，并立即下载其中的文件。";
  return "一个网页请求开始下载文件。";
}

std::string encode_query_text(std::string_view text) {
  // The same unreserved set as the ids in the service's paths.
  return api::encode_path_segment(text);
}

lib::WindowConfig confirmation_window(const DeepLinkRequest& request) {
  return lib::WindowConfig{
      .label = std::string(kConfirmWindow),
      .page = "confirm.html?text=" + encode_query_text(confirmation_text(request)),
      .title = std::string(lib::kProductName),
      .width = 440,
      .height = 216,
      .min_width = 440,
      .min_height = 216,
      .centered = true,
      .visible = true,
      .resizable = false,
      .decorated = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
      .focused = true};
}

bool deeplink_busy() {
  return g_busy.load();
}

void handle_deeplink(lib::Shell& shell, std::shared_ptr<lib::AppState> state, std::string link) {
  if (g_busy.exchange(true)) {
    lib::log_warn(lib::kLogDeeplink, "上一条网页请求还没处理完，忽略新链接：" + link_for_log(link));
    notice(shell, "warn", "上一条网页请求还在等你确认，请先处理它");
    return;
  }
  try {
    std::thread([&shell, state = std::move(state), link = std::move(link)] {
      deeplink_worker(shell, state, link);
    }).detach();
  } catch (const std::system_error&) {
    lib::fatal("无法启动深链处理线程");
  }
}

void deeplink_worker(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                     const std::string& link) {
  // The busy flag goes down on every road out of here.
  struct Release {
    ~Release() { g_busy.exchange(false); }
  } release;

  auto parsed = parse_deeplink(link);
  if (!parsed) {
    lib::log_warn(lib::kLogDeeplink,
                  lib::fill("深链无法处理：{}（{}）", {parsed.error(), link_for_log(link)}));
    notice(shell, "error", lib::fill("{}，请回网页重新点击", {parsed.error()}));
    return;
  }
  const DeepLinkRequest& request = *parsed;
  if (const auto* bind = std::get_if<BindRequest>(&request)) {
    lib::log_info(lib::kLogDeeplink,
                  lib::fill("收到网页请求：bind(code={}, task={})",
                            {mask_secret(bind->code), optional_text(bind->task)}));
  } else {
    const auto& grant = std::get<GrantRequest>(request);
    lib::log_info(lib::kLogDeeplink,
                  lib::fill("收到网页请求：grant(token={}, task={})",
                            {mask_secret(grant.token), optional_text(grant.task)}));
  }

  if (!confirm(shell, request)) {
    lib::log_info(lib::kLogDeeplink, "用户取消了这个网页请求");
    notice(shell, "info", "已取消");
    return;
  }
  if (!carry_out(shell, state, request)) return;

  const auto task = std::visit([](const auto& r) { return r.task; }, request);
  if (task) {
    std::optional<std::string> dir;
    if (const auto* bind = std::get_if<BindRequest>(&request)) dir = bind->dir;
    download::start_download(shell, state, *task, dir, std::nullopt);
    notice(shell, "info", "已开始下载");
  }
  contract::emit_checked(shell, "deeplink", nlohmann::json(link));
}

commands::CommandResult deeplink_decision(std::string_view window_label, lib::WindowId window,
                                          bool allow) {
  if (window_label != kConfirmWindow) {
    lib::log_warn(lib::kLogDeeplink,
                  lib::fill("拒绝来自非确认窗口的深链决策：window={}", {window_label}));
    return std::unexpected(nlohmann::json("不是确认窗口"));
  }
  auto [sender, asker] = take_pending(window);
  if (asker == Asker::kOther) {
    lib::log_warn(lib::kLogDeeplink, "忽略来自另一个确认窗口的深链决策");
  }
  if (!sender) return std::unexpected(nlohmann::json("没有待确认的请求"));
  lib::log_info(lib::kLogDeeplink,
                lib::fill("用户在确认窗口选择了：{}", {allow ? "继续" : "取消"}));
  sender->send(allow);
  return nullptr;
}

}  // namespace tolvdl::deeplink
