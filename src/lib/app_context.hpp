#pragma once
// Everything the shell needs before it can build the application; all of it compiled in.
#include <string>
#include <string_view>

#include "lib/assets.hpp"

namespace tolvdl::lib {

inline constexpr std::string_view kVersion = "2.0.20";

struct WindowConfig {
  std::string label;
  std::string page;  // asset path below the app scheme's root
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool visible = false;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = false;  // given the focus (and the page the keyboard) when shown
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::string security_policy;
  PackageInfo package;
  const AssetTable* assets = nullptr;
};

AppContext generated_context(const AssetTable& assets);

}  // namespace tolvdl::lib
