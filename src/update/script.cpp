/*
 * Fills a fixed sh template with quoted paths, a process id and pauses, stores the text as a
 * private file and launches it detached. The steps do not call one another: a caller makes the
 * text with update_script_text, saves it with write_script_file under the path given as
 * ScriptInputs::script, then hands that path to spawn_update_script. The result travels back
 * through the disk, because a failed replacement writes the marker file that take_failure_marker
 * later reads and removes. Errors are returned as text in std::expected.
 */
#include "update/script.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/program_file.hpp"

// POSIX leaves this declaration to the program; spawn_update_script passes it on, so the script
// and the program it starts inherit our environment.
extern char** environ;

namespace tolvdl::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptPrefix = "quorvel-dl-update-";
constexpr std::string_view kScriptSuffix = ".sh";
// Appended to the target's own file name, so the staged copy sits in the same directory and the
// script's mv can be a plain rename.
constexpr std::string_view kStagedSuffix = ".update-new";
constexpr std::string_view kLineBreakInPath = "路径含有换行符，不能写入更新脚本: {}";
// The program file was replaced or removed while the program ran: its path no longer names it.
constexpr std::string_view kProgramReplaced = "程序文件在运行期间已被替换或删除: {}";

// "0.5" for 500 ms: sleep(1) of GNU coreutils and busybox take fractions.
std::string seconds_text(std::chrono::milliseconds duration) {
  // A negative pause counts as 0, since sleep would take a leading minus for an option.
  const auto ms = duration.count() < 0 ? 0 : duration.count();
  std::string text = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros that to_string would drop: 1050 ms leaves rest 50, 1050
    // becomes "050", the trailing zero goes, and the result is "1.05", not "1.5".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// The template; "{}" receive, in order: target, package, staged, process id, marker, script,
// wait checks, wait pause, settle, replace tries, replace pause.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/sh
# Quorvel文件下载器 自动更新脚本（由程序生成，执行后自删）
umask 022

target={}
package={}
staged={}
proc_id={}
fail_mark={}
self={}

# ── 等旧进程退出 ──
# 超时也继续：进程可能已退出而 PID 被复用，替换会自己重试，不必在这里死等。
# 已退出但还没被回收的僵尸进程也算退出。
alive() {
  kill -0 "$proc_id" 2>/dev/null || return 1
  stat_line=
  read -r stat_line 2>/dev/null < "/proc/$proc_id/stat" || return 0
  state=${stat_line##*') '}
  [ "${state%% *}" != Z ]
}
i=0
while [ "$i" -lt {} ] && alive; do
  sleep {}
  i=$((i + 1))
done
# 进程退出到文件真正释放之间有短暂窗口，给一点余量
sleep {}

# ── 替换（带重试）──
# 先写到同目录的兄弟文件，再 rename(2) 一步换上去：目标要么是旧版本，要么是完整的新版本。
replace() {
  rm -f -- "$staged" || return 1
  cat -- "$package" > "$staged" && chmod 755 -- "$staged" && mv -f -- "$staged" "$target"
}
last_error=
replaced=
i=0
while [ "$i" -lt {} ]; do
  if last_error=$(replace 2>&1); then
    replaced=1
    break
  fi
  [ -n "$last_error" ] || last_error='替换程序文件失败'
  sleep {}
  i=$((i + 1))
done
rm -f -- "$staged" 2>/dev/null

if [ -n "$replaced" ]; then
  # 成功：启动新版本，删源包，清掉上次可能残留的失败标记。
  # 启动不了不该影响已经替换成功这个事实 —— 源包该删还得删。
  "$target" </dev/null >/dev/null 2>&1 &
  rm -f -- "$package" "$fail_mark" 2>/dev/null
else
  # 失败：留标记 + 保留源包（用户还能手动覆盖），仍然启动旧版本保证可用
  rm -f -- "$fail_mark" 2>/dev/null
  (
    set -C
    printf '%s\n' '更新未完成：新版本无法写入程序位置。' '' "原因：$last_error" '' \
      '新版本已下载并保留在：' "$package" '' \
      '可尝试：关闭所有下载器窗口后重新打开程序并再次更新；' \
      '若仍失败，多半是杀毒软件拦截或该目录无写入权限，' \
      '可手动把上面那个文件复制过去覆盖。' > "$fail_mark"
  ) 2>/dev/null
  # 启动失败不该让脚本中断：标记已经写好，用户下次启动会看到
  "$target" </dev/null >/dev/null 2>&1 &
fi

# 自删：sh 读的是已经打开的文件，删掉它不影响余下的执行
rm -f -- "$self" 2>/dev/null
)SCRIPT";

}  // namespace

// Inside single quotes sh expands nothing, so only the quote itself needs care: it closes the
// word, adds an escaped quote and opens the word again. The path it's becomes 'it'\''s', and an
// empty path becomes '', still one word.
std::expected<std::string, std::string> quote_sh(const fs::path& path) {
  const std::string& bytes = path.native();
  if (bytes.find('\n') != std::string::npos) {
    // A Linux path may hold any bytes, so the message gets a lossy UTF-8 form while the script
    // gets the exact bytes.
    return std::unexpected(base::fill(kLineBreakInPath, {base::utf8_lossy(bytes)}));
  }
  std::string quoted = "'";
  for (char c : bytes) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::expected<std::string, std::string> update_script_text(const ScriptInputs& inputs,
                                                           const ScriptTimings& timings) {
  // += extends the file name where /= would add a directory level: /opt/app becomes
  // /opt/app.update-new.
  fs::path staged = inputs.target;
  staged += std::string(kStagedSuffix);
  // The order fixes the indexes of quoted[], which the values table below relies on: 0 target, 1
  // package, 2 staged, 3 marker, 4 script.
  const fs::path* paths[] = {&inputs.target, &inputs.package, &staged, &inputs.marker,
                             &inputs.script};
  std::string quoted[std::size(paths)];
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    auto word = quote_sh(*paths[i]);
    if (!word) return std::unexpected(word.error());
    quoted[i] = std::move(*word);
  }
  // fill() would read "{}" inside a path as a placeholder; the paths go in last, one by one.
  const std::string checks = std::to_string(timings.wait_checks);
  const std::string wait_pause = seconds_text(timings.wait_pause);
  const std::string settle = seconds_text(timings.settle);
  const std::string tries = std::to_string(timings.replace_tries);
  const std::string replace_pause = seconds_text(timings.replace_pause);
  const std::string pid = std::to_string(inputs.process_id);
  // One entry for each "{}" of kTemplate, in the order they occur there; a new placeholder needs
  // its value at the same position. The views point into the strings above, which must live until
  // the loop is done.
  const std::string_view values[] = {quoted[0], quoted[1], quoted[2],    pid,
                                     quoted[3], quoted[4], checks,       wait_pause,
                                     settle,    tries,     replace_pause};
  std::string text;
  std::size_t next = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = kTemplate.find("{}", from);
    // The search runs over the template alone and resumes after the placeholder, so inserted text
    // is never scanned and a directory named "{}" stays as it is. Whatever follows the last
    // placeholder is appended after the loop.
    if (at == std::string_view::npos || next == std::size(values)) break;
    text.append(kTemplate.substr(from, at - from));
    text.append(values[next++]);
    from = at + 2;
  }
  text.append(kTemplate.substr(from));
  return text;
}

// The name depends on the process id alone, so a leftover from an earlier process with the same id
// has the same path; write_script_file removes it first.
fs::path script_path(const fs::path& tmp_dir, pid_t process_id) {
  return tmp_dir /
         (std::string(kScriptPrefix) + std::to_string(process_id) + std::string(kScriptSuffix));
}

std::expected<fs::path, std::string> update_failure_marker_path(
    const platform::UserFolders& folders) {
  auto dir = platform::private_tmp_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFailureMarkerName;
}

std::expected<void, std::string> write_script_file(const fs::path& path, std::string_view text) {
  // unlink never follows a link, and the exclusive create refuses whatever appears meanwhile.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::system_error_text(errno));
  }
  // Mode 0600 is enough: the path is given to /bin/sh as an argument, so the file needs to be
  // readable but not executable.
  base::unique_fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(base::system_error_text(errno));
  if (auto written = base::write_all(file.get(), text); !written) return written;
  // Closed by hand, not left to the destructor, because some file systems report a failed write
  // only at close, and a cut-off script must not be started.
  if (file.close() != 0) return std::unexpected(base::system_error_text(errno));
  return {};
}

std::expected<pid_t, std::string> spawn_update_script(const fs::path& script) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns the error number and does not promise to set errno, so the
  // returned value is what gets turned into text.
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    return std::unexpected(base::system_error_text(error));
  }
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
    posix_spawnattr_destroy(&attributes);
    return std::unexpected(base::system_error_text(error));
  }
  // The script outlives the program: no terminal of ours, no signal mask or ignored signal of
  // ours, and none of our descriptors (sockets, the logs) beyond the standard ones.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // The mask and the default set below take effect only with their flags set here. From this call
  // on, the first error skips the remaining steps and still reaches the two destroy calls.
  int error = posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &no_signals);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all_signals);
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t child = 0;
  if (error == 0) {
    const std::string shell(kScriptShell);
    const std::string script_text = script.native();
    // argv wants char* for historical reasons; posix_spawn does not modify the strings, and both
    // outlive the call.
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(script_text.c_str()),
                    nullptr};
    // posix_spawn, not posix_spawnp: the shell is named by its absolute path, PATH plays no part.
    error = posix_spawn(&child, shell.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(base::system_error_text(error));
  return child;
}

std::expected<fs::path, std::string> current_executable_path() {
  auto program = platform::program_file();
  if (!program) return std::unexpected(program.error());
  if (!program->is_running_program) {
    return std::unexpected(
        base::fill(kProgramReplaced, {base::utf8_lossy(program->path.native())}));
  }
  return program->path;
}

std::optional<std::string> take_failure_marker(const fs::path& marker) {
  const auto bytes = base::read_file(marker, base::Links::Refuse);
  // Returning before the unlink is what leaves an unreadable or non-UTF-8 marker in place. A
  // marker holding only white space does get deleted, yet is reported as absent.
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  ::unlink(marker.c_str());
  const std::string_view trimmed = base::trim_white_space(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tolvdl::update
