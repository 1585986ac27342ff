#pragma once
// The running program's own executable file, for every module that names it (the scheme
// registration, the self-update).
#include <expected>
#include <filesystem>
#include <string>

namespace tolvdl::platform {

struct ProgramFile {
  // Absolute. A file replaced or removed while the program runs is listed by the kernel as
  // "<path> (deleted)"; the mark is not part of the path.
  std::filesystem::path path;
  // Whether the file at `path` is the running program itself. False once it was replaced (a
  // package upgrade renames a new file over it) or removed: `path` then names the successor or
  // nothing, and nothing may be written there in the running program's name.
  bool is_running_program = false;
};

// From /proc/self/exe; the error is the system's description.
std::expected<ProgramFile, std::string> program_file();

}  // namespace tolvdl::platform
