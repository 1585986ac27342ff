#pragma once
// What a download job reads from the service's grant and how it names and places each file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_place.hpp"

namespace tolvdl::download {

inline constexpr std::string_view kUnnamedFile = "未命名文件";
inline constexpr std::size_t kMaxFolderLevels = 32;
inline constexpr std::size_t kMaxNameCharacters = 200;
// A name must leave room for the longest name made beside it within the 255 bytes of a name.
inline constexpr std::size_t kMaxNameBytes = 255 - kLongestAddedBytes;

struct GrantInfo {
  std::string grant_id;
  std::vector<nlohmann::json> files;
  std::string folder;
};

GrantInfo read_grant(const nlohmann::json& data);

struct FileEntry {
  std::string file_id;
  std::string file_name;
  std::uint64_t expected_bytes = 0;
  std::optional<std::string> rel_path;  // untrimmed; absent when blank
};

FileEntry read_file_entry(const nlohmann::json& entry);

// Keeps the entries the job is asked for: one file id, else one folder, else all.
std::vector<nlohmann::json> filter_entries(const std::vector<nlohmann::json>& files,
                                           const std::optional<std::string>& dir,
                                           const std::optional<std::string>& file_id);

// The folder below the save folder where the file goes, from the parent of its relative path;
// the error is "路径包含非法层级" or "目录层级过深".
std::expected<std::filesystem::path, std::string> target_folder(
    const std::filesystem::path& save_dir, const std::optional<std::string>& rel_path);

// The service's file name made safe as one local file name.
std::string clean_file_name(std::string_view name);

// "t_" and a random version-4 UUID.
std::string new_local_id();

// Milliseconds since 1970, 0 before it.
std::uint64_t created_at_now();

}  // namespace tolvdl::download
