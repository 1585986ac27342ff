#pragma once
// Registration of the link scheme for the current user on a freedesktop desktop: our desktop
// entry in <data home>/applications, and the user's default for the scheme in
// <config home>/mimeapps.list. Nothing here touches the settings; the commands do.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"

namespace tolvdl::protocol {

inline constexpr std::string_view kRegisteredHint = "已可接收网页的下载请求";
inline constexpr std::string_view kNotRegisteredHint =
    "还没有注册，点击「立即注册」后才能从网页一键唤起";

struct ProtocolStatus {
  bool ok = false;
  bool needs_action = true;  // the page always offers the action
  std::string hint;

  bool operator==(const ProtocolStatus&) const = default;
};

ProtocolStatus protocol_status_of(bool ok);

// {"ok", "needsAction", "hint"}, in this order.
nlohmann::ordered_json serialize_protocol_status(const ProtocolStatus& status);

// The running program's absolute path, or why it cannot be named.
using ProgramPath = std::expected<std::string, std::string>;
ProgramPath current_executable();

// Where the registration lives; a file is absent when its folder cannot be named (no home).
struct SchemeFiles {
  std::optional<std::filesystem::path> desktop_file;
  std::optional<std::filesystem::path> mimeapps_list;
};
SchemeFiles scheme_files(const platform::UserFolders& folders);

// True when our desktop entry starts `program` (any program when `program` is empty: then any
// readable entry counts) and the user's default for the scheme is our entry.
bool scheme_registered(const SchemeFiles& files, std::string_view program);

// Writes the desktop entry and the default, each through a sibling and a rename, then refreshes
// the desktop database. Each failing step rejects with its own text:
//   program path unknown or unusable   "取程序路径失败: {}"
//   applications folder                "创建协议键失败: {}（可能被杀毒软件拦截）"
//   desktop entry written              "写入协议说明失败: {}"
//   desktop entry put in place         "写入 URL Protocol 失败: {}"
//   config folder                      "创建命令键失败: {}"
//   mimeapps.list read, written, put   "写入命令失败: {}"
// What a later step fails on leaves the earlier steps' files in place.
std::expected<void, std::string> register_scheme(const SchemeFiles& files,
                                                 const ProgramPath& program);

enum class Removal { Removed, NothingRegistered };

// Removes our desktop entry and our default (other defaults and lines stay). Failure:
// "删除协议键失败: {}（可能被杀毒软件或系统策略拦截）".
std::expected<Removal, std::string> unregister_scheme(const SchemeFiles& files);

// Runs update-desktop-database on the folder when the program is installed; its absence and
// its failures are of no consequence to the registration (launchers read the entries directly).
void refresh_desktop_database(const std::filesystem::path& applications_dir);

}  // namespace tolvdl::protocol
