#pragma once
// Everything the shell needs before it can build the application; all of it compiled in.
#include <string>
#include <string_view>

#include "base/assets.hpp"
#include "base/shell.hpp"

namespace tolvdl::shell {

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
  base::WindowConfig main_window;
  std::string security_policy;
  PackageInfo package;
  const base::AssetTable* assets = nullptr;
};

AppContext generated_context(const base::AssetTable& assets);

}  // namespace tolvdl::shell
