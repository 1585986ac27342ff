#include "deeplink/deeplink.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/account.hpp"
#include "base/fatal.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "contract/emit.hpp"
#include "deeplink/link_text.hpp"
#include "download/download_job.hpp"
#include "store/account_binding.hpp"

namespace tolvdl::deeplink {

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

Broker::Broker() = default;
Broker::~Broker() = default;

bool Broker::try_begin() {
  return !busy_.exchange(true);
}

void Broker::end() {
  busy_.store(false);
}

bool Broker::busy() const {
  return busy_.load();
}

void Broker::set_pending(base::WindowId window, std::unique_ptr<Sender> sender) {
  std::unique_ptr<Sender> dropped;  // closed after the lock is given up
  std::lock_guard guard(lock_);
  dropped = std::move(pending_);
  pending_ = std::move(sender);
  pending_window_ = window;
}

std::pair<std::unique_ptr<Sender>, Broker::Asker> Broker::take_pending(base::WindowId window) {
  std::lock_guard guard(lock_);
  if (!pending_) return {nullptr, Asker::kNone};
  if (window != pending_window_) return {nullptr, Asker::kOther};
  pending_window_ = 0;
  return {std::move(pending_), Asker::kPending};
}

namespace {

using base::kConfirmWindow;
using base::kMainWindow;

// The confirmation page's own background: what its window shows should the page be late.
constexpr std::string_view kConfirmBackground = "#0f1115";

using Asker = Broker::Asker;

// Window operations belong to the main thread; the worker asks for them and waits.
template <typename Result>
Result on_main(base::Shell& shell, std::function<Result()> operation) {
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  shell.run_on_main([done, operation = std::move(operation)] { done->set_value(operation()); });
  return result.get();
}

void notice(base::Shell& shell, std::string_view level, std::string text) {
  contract::emit_notice(shell, level, std::move(text));
}

// Waits for the page's answer in slices, watching that the window is still there.
bool wait_for_decision(base::Shell& shell, const std::shared_ptr<DecisionChannel>& channel) {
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
      base::log_info(base::kLogDeeplink, "确认窗口被直接关闭，按取消处理");
      return false;
    }
  }
}

// Asks the user; false for every kind of no.
bool confirm(base::Shell& shell, Broker& broker, const DeepLinkRequest& request) {
  auto channel = std::make_shared<DecisionChannel>();
  auto sender = std::make_unique<Sender>();
  sender->channel = channel;
  const base::WindowConfig window = confirmation_window(request);
  // The request is tied to its window in the same main-thread turn that builds it; answers are
  // commands on the main thread, so none can slip in between, and one from any earlier window
  // finds a window that is not this request's.
  using Built = std::expected<base::WindowId, std::string>;
  const auto built = on_main<Built>(shell, [&shell, &broker, &window, &sender] {
    if (shell.window_exists(kConfirmWindow)) shell.close_window(kConfirmWindow);
    Built id = shell.create_window(window);
    if (id) broker.set_pending(*id, std::move(sender));
    return id;
  });
  if (!built) {
    base::log_error(base::kLogDeeplink, base::fill("确认窗口创建失败：{}", {built.error()}));
    return false;
  }
  const bool allow = wait_for_decision(shell, channel);
  broker.set_pending(0, nullptr);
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
bool carry_out(base::Shell& shell, store::Profile& profile, const DeepLinkRequest& request) {
  if (const auto* bind = std::get_if<BindRequest>(&request)) {
    auto bound = store::bind_device(shell, profile, bind->code);
    if (!bound) {
      const api::ApiError& error = bound.error();
      base::log_error(base::kLogDeeplink,
                      base::fill("深链绑定失败：{}（{}）", {error.message, error.code}));
      std::string text;
      if (error.code.find("EXPIRED") != std::string::npos) {
        text = "绑定已超时（2 分钟），请回网页重新点一次";
      } else if (error.code.find("INVALID") != std::string::npos) {
        text = "绑定码无效或已被使用，请回网页重新点一次";
      } else {
        text = base::fill("连接失败：{}", {error.message});
      }
      notice(shell, "error", std::move(text));
      return false;
    }
    base::log_info(base::kLogDeeplink, "深链绑定成功 user=" + base::quoted(*bound));
    notice(shell, "success", "已连接账号");
    return true;
  }
  const auto& grant = std::get<GrantRequest>(request);
  auto exchanged = api::grant_from_launch_token(store::api_client(profile), grant.token);
  if (!exchanged) {
    const api::ApiError& error = exchanged.error();
    base::log_error(base::kLogDeeplink,
                    base::fill("深链换令牌失败：{}（{}）", {error.message, error.code}));
    notice(shell, "error", base::fill("下载链接已失效：{}", {error.message}));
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

base::WindowConfig confirmation_window(const DeepLinkRequest& request) {
  return base::WindowConfig{
      .label = std::string(kConfirmWindow),
      .page = "confirm.html?text=" + encode_query_text(confirmation_text(request)),
      .title = std::string(base::kProductName),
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
      .focused = true,
      .background = std::string(kConfirmBackground)};
}

void handle_deeplink(base::Shell& shell, DeeplinkContext context, std::string link) {
  if (!context.broker->try_begin()) {
    base::log_warn(base::kLogDeeplink,
                   "上一条网页请求还没处理完，忽略新链接：" + link_for_log(link));
    notice(shell, "warn", "上一条网页请求还在等你确认，请先处理它");
    return;
  }
  try {
    std::thread([&shell, context = std::move(context), link = std::move(link)] {
      deeplink_worker(shell, context, link);
    }).detach();
  } catch (const std::system_error&) {
    base::fatal("无法启动深链处理线程");
  }
}

void deeplink_worker(base::Shell& shell, const DeeplinkContext& context, const std::string& link) {
  // The busy flag goes down on every road out of here.
  struct Release {
    Broker& broker;
    ~Release() { broker.end(); }
  } release{*context.broker};

  auto parsed = parse_deeplink(link);
  if (!parsed) {
    base::log_warn(base::kLogDeeplink,
                   base::fill("深链无法处理：{}（{}）", {parsed.error(), link_for_log(link)}));
    notice(shell, "error", base::fill("{}，请回网页重新点击", {parsed.error()}));
    return;
  }
  const DeepLinkRequest& request = *parsed;
  if (const auto* bind = std::get_if<BindRequest>(&request)) {
    base::log_info(base::kLogDeeplink,
                   base::fill("收到网页请求：bind(code={}, task={})",
                              {mask_secret(bind->code), base::optional_quoted(bind->task)}));
  } else {
    const auto& grant = std::get<GrantRequest>(request);
    base::log_info(base::kLogDeeplink,
                   base::fill("收到网页请求：grant(token={}, task={})",
                              {mask_secret(grant.token), base::optional_quoted(grant.task)}));
  }

  if (!confirm(shell, *context.broker, request)) {
    base::log_info(base::kLogDeeplink, "用户取消了这个网页请求");
    notice(shell, "info", "已取消");
    return;
  }
  if (!carry_out(shell, *context.profile, request)) return;

  const auto task = std::visit([](const auto& r) { return r.task; }, request);
  if (task) {
    std::optional<std::string> dir;
    if (const auto* bind = std::get_if<BindRequest>(&request)) dir = bind->dir;
    // Said before the job exists: once it runs, its own notices (a task without files, say) may
    // come at any time, and they must not come before the start.
    notice(shell, "info", "已开始下载");
    download::start_download(shell, *context.profile, context.downloads, *task, dir, std::nullopt);
  }
  contract::emit_checked(shell, "deeplink", nlohmann::json(link));
}

std::expected<void, std::string> deeplink_decision(Broker& broker, std::string_view window_label,
                                                   base::WindowId window, bool allow) {
  if (window_label != kConfirmWindow) {
    base::log_warn(base::kLogDeeplink,
                   base::fill("拒绝来自非确认窗口的深链决策：window={}", {window_label}));
    return std::unexpected("不是确认窗口");
  }
  auto [sender, asker] = broker.take_pending(window);
  if (asker == Asker::kOther) {
    base::log_warn(base::kLogDeeplink, "忽略来自另一个确认窗口的深链决策");
  }
  if (!sender) return std::unexpected("没有待确认的请求");
  base::log_info(base::kLogDeeplink,
                 base::fill("用户在确认窗口选择了：{}", {allow ? "继续" : "取消"}));
  sender->send(allow);
  return {};
}

}  // namespace tolvdl::deeplink
