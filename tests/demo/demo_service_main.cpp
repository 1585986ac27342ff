// tolvdl_demo_service: the local demo of the companion service, for walking the client's road by
// hand and for the end-to-end tests. It listens on 127.0.0.1 until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "support/demo_service.hpp"

namespace {
namespace fs = std::filesystem;
using tolvdl::testing::DemoConfig;

#ifndef TOLVDL_DEMO_AD_IMAGE
#error "TOLVDL_DEMO_AD_IMAGE must name the demo's ad image"
#endif

constexpr std::string_view kUsage =
    "用法 / usage: tolvdl_demo_service [options]\n"
    "  --ready-file PATH       写入服务地址（api base）和换行，监听后才出现\n"
    "                          write the api base and a newline there once listening\n"
    "  --update-package PATH   提供这个文件作为更新包 / offer this file as the update package\n"
    "  --update-version V      更新包的版本，默认 2.0.21 / its version (default 2.0.21)\n"
    "  --rate BYTES_PER_SEC    分享中 8 MiB 及以上文件每个连接的速度，0 不限速（默认 4194304）\n"
    "                          per-connection rate of the share's files of 8 MiB and more\n"
    "                          (not the update package); 0: unthrottled\n"
    "  --help                  显示本说明 / show this text\n";

struct Options {
  DemoConfig config;
  std::optional<fs::path> ready_file;
  bool help = false;
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The error names the option at fault.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  options.config.ad_image = fs::path(TOLVDL_DEMO_AD_IMAGE);
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      continue;
    }
    if (option != "--ready-file" && option != "--update-package" && option != "--update-version" &&
        option != "--rate") {
      return std::unexpected("未知选项 / unknown option: " + std::string(option));
    }
    if (i + 1 >= argc) return std::unexpected("缺少参数值 / missing value: " + std::string(option));
    const std::string_view value = argv[++i];
    if (option == "--ready-file") {
      options.ready_file = fs::path(value);
    } else if (option == "--update-package") {
      options.config.update_package = fs::path(value);
    } else if (option == "--update-version") {
      if (value.empty())
        return std::unexpected(std::string("--update-version 不能为空 / is empty"));
      options.config.update_version = std::string(value);
    } else if (option == "--rate") {
      const auto rate = parse_count(value);
      if (!rate)
        return std::unexpected("--rate 需要一个非负整数 / needs a count: " + std::string(value));
      options.config.large_file_rate = *rate;
    }
  }
  return options;
}

// Written beside, then renamed: a reader never sees half an address.
std::expected<void, std::string> write_ready_file(const fs::path& path, const std::string& text) {
  auto written = tolvdl::base::write_file_atomic(path, text + "\n", {.mode = 0644});
  if (!written) return std::unexpected(tolvdl::base::system_error_text(written.error().error));
  return {};
}

void print_banner(const tolvdl::testing::DemoService& service, const DemoConfig& config) {
  using namespace tolvdl::testing;
  std::cout << "Quorvel 本地演示服务已启动 / demo service listening on 127.0.0.1\n"
            << "  服务地址 api base    " << service.api_base() << "\n"
            << "  绑定码 bind code     " << kDemoBindCode << "\n"
            << "  分享链接 share link  " << kDemoShareUrl << "  (提取码 / password "
            << kDemoSharePassword << ")\n"
            << "  下载深链 grant link  " << demo_grant_link() << "\n"
            << "  绑定深链 bind link   " << demo_bind_link() << "\n"
            << "  广告 ad              看满 " << config.ad_required.count() / 1000
            << " 秒领取 / claim after " << config.ad_required.count() / 1000 << " s\n"
            << "  更新 update          "
            << (config.update_package
                    ? config.update_version + " ← " + config.update_package->string()
                    : std::string("无更新包 / no update package"))
            << "\n"
            << "  限速 rate            "
            << (config.large_file_rate > 0 ? std::to_string(config.large_file_rate) + " B/s"
                                           : std::string("不限速 / unthrottled"))
            << " (分享中 8 MiB+ 的文件 / share files of 8 MiB+)\n"
            << "  请求记录 requests    " << service.origin() << "/demo/requests\n"
            << "按 Ctrl+C 结束 / Ctrl+C to stop" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex log_lock;
  options->config.log = [&log_lock](const std::string& line) {
    std::lock_guard guard(log_lock);
    std::cout << "  · " << line << std::endl;
  };
  auto service = tolvdl::testing::DemoService::start(options->config);
  if (!service) {
    std::cerr << "演示服务启动失败 / cannot start: " << service.error() << "\n";
    return 1;
  }
  {
    std::lock_guard guard(log_lock);
    print_banner(**service, options->config);
  }
  if (options->ready_file) {
    if (auto written = write_ready_file(*options->ready_file, (*service)->api_base()); !written) {
      std::cerr << "写不了 ready 文件 / cannot write " << options->ready_file->string() << ": "
                << written.error() << "\n";
      return 1;
    }
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  {
    std::lock_guard guard(log_lock);
    std::cout << "收到信号 " << received << "，正在停止 / stopping" << std::endl;
  }
  (*service)->stop();
  return 0;
}
