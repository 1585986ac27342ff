#pragma once
// A shell for running the engine outside the desktop program: it accepts every event and has
// no windows, so a measurement pays for building the events but not for showing them.
#include "base/shell.hpp"

namespace tolvdl::bench {

class NullShell : public base::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) override;
  void run_on_main(std::function<void()> task) override;
  bool window_exists(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  std::expected<base::WindowId, std::string> create_window(
      const base::WindowConfig& config) override;
  std::expected<void, std::string> open_uri(const std::string& uri) override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
  void pick_folder(std::string title, std::optional<std::filesystem::path> start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void exit(int code) override;
};

}  // namespace tolvdl::bench
