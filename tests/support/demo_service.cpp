/*
 * Serves a small fixed share, the API around it and some test controls from one HTTP host on this
 * machine. DemoService::start prepares the file contents, one finished task and the optional ad
 * image and update package, then registers them with the host. The host passes requests to
 * Impl::answer, which picks a control, the welcome page or the API, and API calls are recorded
 * once their answer is known. No thread moves tasks or ads forward: their progress is worked out
 * from the clock whenever a request asks. Tokens, tasks, grants, credits and holds live in memory
 * behind one mutex.
 */
#include "support/demo_service.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "deeplink/link_parse.hpp"
#include "shell/app_context.hpp"
#include "support/fake_service.hpp"
#include "support/file_host.hpp"

namespace tolvdl::testing {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- The demo's data ----------------------------------------------------------------------

constexpr std::string_view kWelcomeText =
    "欢迎使用 Quorvel 文件下载器的本地演示服务。\n"
    "这里的一切都在本机内存里：绑定码、分享、任务、次数和广告都是演示数据。\n"
    "Welcome to the local demo of the Quorvel service. Nothing here leaves 127.0.0.1.\n";
constexpr std::string_view kManualText =
    "使用手册（演示）\n"
    "1. 在网页上拿到绑定码，连接账号。\n"
    "2. 粘贴分享链接和提取码，解析文件。\n"
    "3. 勾选文件，确认转存，等任务变成“可下载”。\n"
    "4. 下载到本地文件夹；大文件会分段下载。\n";
constexpr std::string_view kTableText =
    "名称,大小,说明\n"
    "欢迎使用.txt,小,文本\n"
    "中等文件.bin,3 MiB,单连接下载\n"
    "演示大文件-48MiB.bin,48 MiB,分段下载\n";

// Sizes span the client's paths: a few KiB, a single stream of 3 MiB, and 48 MiB, well above
// the 8 MiB from which the client splits a file into segments.
constexpr DemoEntry kTree[] = {
    {.id = "100", .path = "/欢迎使用.txt", .text = kWelcomeText},
    {.id = "101", .path = "/小文件.bin", .bytes = 4ull << 10, .seed = 101},
    {.id = "200", .path = "/演示资料", .is_dir = true},
    {.id = "201", .path = "/演示资料/中等文件.bin", .bytes = 3ull << 20, .seed = 201},
    {.id = "210", .path = "/演示资料/文档", .is_dir = true},
    {.id = "211", .path = "/演示资料/文档/使用手册.txt", .text = kManualText},
    {.id = "212", .path = "/演示资料/文档/图表.dat", .bytes = 40ull << 10, .seed = 212},
    {.id = "220", .path = "/演示资料/文档/附录", .is_dir = true},
    {.id = "221", .path = "/演示资料/文档/附录/数据表.csv", .text = kTableText},
    {.id = "222", .path = "/演示资料/文档/附录/样本.bin", .bytes = 12ull << 10, .seed = 222},
    {.id = "300", .path = "/大文件", .is_dir = true},
    {.id = "301", .path = "/大文件/演示大文件-48MiB.bin", .bytes = 48ull << 20, .seed = 301},
};

// The first folder of a local relative path. The share path that follows brings its own leading
// slash, so this must not end in one: "/小文件.bin" becomes "演示分享/小文件.bin".
constexpr std::string_view kShareRoot = "演示分享";
constexpr std::string_view kShareTitle = "Quorvel 演示分享";
constexpr std::string_view kShareHost = "pan.quorvel.demo";
constexpr std::string_view kSharePath = "/s/1DemoShare";
constexpr std::string_view kReadyTaskTitle = "Quorvel 演示分享（全部文件）";
constexpr std::string_view kNickname = "演示用户";
constexpr std::string_view kPhoneTail = "0001";
constexpr std::size_t kFilesPerCredit = 5;

// The free and paid limits of a share; generous, so that the whole demo share fits either.
const json& share_channels() {
  // Built on the first call and shared by reference afterwards. The numbers are sent to the client
  // as information; create_task does not test a selection against them.
  static const json channels = {{"free",
                                 {{"max_selects", 20},
                                  {"max_expand_files", 100},
                                  {"max_file_bytes", 64ull << 20},
                                  {"max_task_bytes", 128ull << 20}}},
                                {"paid",
                                 {{"max_selects", 50},
                                  {"max_expand_files", 500},
                                  {"max_file_bytes", 1ull << 30},
                                  {"max_task_bytes", 4ull << 30}}}};
  return channels;
}

// The base64 text must decode to exactly crypto_sign_SEEDBYTES bytes, or sign_package refuses to
// make an offer. The public key below has to belong to the key pair derived from this seed, so the
// two can only change together.
constexpr std::string_view kUpdateSeed = "dG9sdmRsLWRlbW8tdXBkYXRlLWtleS1vbmx5LWZvciE=";
constexpr std::string_view kUpdatePublicKey = "T94TZl1SC4NUTkmptSyy+X4U6cwg0C21i1dZzuIMXl4=";
constexpr std::string_view kUpdateNotes =
    "演示更新包：本地演示服务提供，用来走一遍检查、下载和校验。";

constexpr std::string_view kApiPrefix = "/api";
constexpr std::string_view kUpdateRoute = "/api/v1/public/client/update";
constexpr std::string_view kRequestsPath = "/demo/requests";
// Test controls: POST /demo/hold?path=P&at=N stops the next stream of P from its first byte at
// byte N; POST /demo/release?path=P lets every stream held on P go on. POST /demo/hold-tasks
// keeps new tasks on their way (queued, then transferring) until POST /demo/release-tasks.
constexpr std::string_view kHoldPath = "/demo/hold";
constexpr std::string_view kReleasePath = "/demo/release";
constexpr std::string_view kHoldTasksPath = "/demo/hold-tasks";
constexpr std::string_view kReleaseTasksPath = "/demo/release-tasks";
constexpr std::string_view kAdImagePath = "/demo/ad.png";
// Followed by the entry's id, as in "/files/301". DemoService::start also tests this prefix to
// decide which contents may be throttled, so other downloads need a different one.
constexpr std::string_view kFilesPrefix = "/files/";
// Throttled bodies go out in chunks this far apart.
constexpr std::chrono::milliseconds kDripInterval{50};

// ---- Small helpers ------------------------------------------------------------------------

std::string dump(const json& value) {
  // Invalid UTF-8 is replaced and not thrown on. Request targets come from the client and end up
  // in the recorded JSON, and one bad byte there would otherwise make the whole record impossible
  // to print.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ScriptedResponse data_answer(const json& data) {
  // Successful API answers carry their payload under "data" with status 200, while error_answer
  // puts a code and a message under "error". Control answers use neither wrapper.
  return json_response(200, dump(json{{"data", data}}));
}

ScriptedResponse error_answer(int status, std::string_view code, std::string_view message) {
  return json_response(status, dump(json{{"error", {{"code", code}, {"message", message}}}}));
}

ScriptedResponse unauthorized() {
  return error_answer(401, "DEVICE_UNAUTHORIZED", "设备未连接账号或已被解绑，请重新绑定");
}

// A string member, else "".
std::string text_of(const json& object, std::string_view key) {
  // A body that is no object, an absent member and a member of another type all read as empty. A
  // bindCode sent as a JSON number is therefore refused just like a missing one.
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Gives two characters per byte, so random_hex(16) is 32 characters long. It relies on the
// sodium_init call at the top of DemoService::start.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // One character more than the digits, because sodium_bin2hex also writes a terminating NUL; it
  // is popped again below.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the NUL as well: 3 bytes need 5 characters, 4 of them text. This
  // variant pads with "=", and both the ad's data URL and the update signature use it.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// What the record keeps of a secret: enough to tell which was sent, never the whole.
std::string masked(std::string_view secret) {
  // A text of four characters or fewer is hidden completely, since its prefix would be the whole
  // of it: "abcdef" becomes "abcd****", but "abcd" becomes "****". The original length does not
  // show either way.
  return secret.size() > 4 ? std::string(secret.substr(0, 4)) + "****" : std::string("****");
}

std::string_view name_of(std::string_view path) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name. The
  // result is a view into the caller's characters.
  return path.substr(path.rfind('/') + 1);
}

// "/" for a top-level entry.
std::string_view parent_of(std::string_view path) {
  // Without the special case a top-level entry would have the parent "", and listing("/") would
  // find nothing. For "/演示资料/文档" the cut falls at the second slash and gives "/演示资料".
  const std::size_t cut = path.rfind('/');
  return cut == 0 ? std::string_view("/") : path.substr(0, cut);
}

std::uint64_t entry_bytes(const DemoEntry& entry) {
  // Text wins over the declared size and is counted in UTF-8 bytes, not characters.
  // DemoService::start makes the same choice when it builds the contents, so announced and served
  // sizes agree.
  return entry.text.empty() ? entry.bytes : entry.text.size();
}

std::string file_path(const DemoEntry& entry) {
  return std::string(kFilesPrefix) + std::string(entry.id);
}

// The pointers lead into the constant table and stay valid for the whole run, which is why tasks
// can keep them. An unknown id gives null.
const DemoEntry* find_entry(std::string_view id) {
  for (const DemoEntry& entry : kTree) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

json entry_json(const DemoEntry& entry) {
  json out = {{"fs_id", entry.id},
              {"path", entry.path},
              {"name", name_of(entry.path)},
              {"is_dir", entry.is_dir}};
  // A folder carries no size member at all, so a reader cannot mistake it for an empty file.
  if (!entry.is_dir) out["size"] = entry_bytes(entry);
  return out;
}

// Counts direct children only. For "/" that is two files and two folders, and total_size leaves
// out the 48 MiB file because it sits one level down. An unknown folder gives an empty listing, so
// expand_share checks that the folder exists first.
json listing(std::string_view dir) {
  json files = json::array();
  std::uint64_t file_count = 0, dir_count = 0, total_size = 0;
  for (const DemoEntry& entry : kTree) {
    if (parent_of(entry.path) != dir) continue;
    files.push_back(entry_json(entry));
    if (entry.is_dir) {
      ++dir_count;
    } else {
      ++file_count;
      total_size += entry_bytes(entry);
    }
  }
  return {{"dir", dir},
          {"files", files},
          {"file_count", file_count},
          {"dir_count", dir_count},
          {"total_size", total_size}};
}

// The files a selected entry stands for: itself, or every file below the folder.
std::vector<const DemoEntry*> files_under(const DemoEntry& selected) {
  if (!selected.is_dir) return {&selected};
  // The closing slash keeps a sibling whose name merely begins with the folder's name from
  // matching. Subfolders are covered by the same prefix: entry 210 yields 211, 212, 221 and 222.
  const std::string inside = std::string(selected.path) + "/";
  std::vector<const DemoEntry*> files;
  for (const DemoEntry& entry : kTree) {
    if (!entry.is_dir && entry.path.starts_with(inside)) files.push_back(&entry);
  }
  return files;
}

// The password a share link carries as "pwd", or none when the text is not the demo share.
std::optional<std::string> demo_share_password(std::string_view link) {
  // The scheme may be missing, because links are pasted by hand; the host and the path must match
  // exactly, case included, apart from slashes at the end of the path.
  link = base::trim_white_space(link);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (link.starts_with(scheme)) link.remove_prefix(scheme.size());
  }
  const std::size_t slash = link.find('/');
  if (slash == std::string_view::npos || link.substr(0, slash) != kShareHost) return std::nullopt;
  std::string_view rest = link.substr(slash);
  // The fragment goes before the query is looked for, so a "?" inside the fragment is not taken
  // for the start of a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  if (rest != kSharePath) return std::nullopt;
  std::string password;
  // When "pwd" is repeated, the last one counts.
  for (auto& [name, value] : deeplink::parse_form_query(query)) {
    if (name == "pwd") password = std::move(value);
  }
  // An empty password means the demo share was named without one, which differs from the nullopt
  // of a foreign link. share_refusal turns the first into SHARE_PASSWORD_REQUIRED and the second
  // into SHARE_NOT_FOUND.
  return password;
}

// Why the share named in a request body cannot be read, or none.
std::optional<ScriptedResponse> share_refusal(const json& body) {
  const std::optional<std::string> in_link = demo_share_password(text_of(body, "shareUrl"));
  if (!in_link) {
    return error_answer(404, "SHARE_NOT_FOUND",
                        "分享链接不存在或已失效（演示服务只认演示分享链接）");
  }
  std::string password = std::string(base::trim_white_space(text_of(body, "password")));
  // A password in the body takes precedence, and the one in the link only fills in when that is
  // blank. A right password typed next to a link with a wrong "pwd" is accepted.
  if (password.empty()) password = *in_link;
  if (password.empty()) return error_answer(400, "SHARE_PASSWORD_REQUIRED", "这个分享需要提取码");
  if (password != kDemoSharePassword) {
    return error_answer(400, "SHARE_PASSWORD_WRONG", "提取码不对，请检查后重试");
  }
  return std::nullopt;
}

// A transfer of chosen files into the service's storage. It has no status field: Impl::status_of
// derives the status from the creation time and the two flags, so nothing needs updating as time
// passes.
struct Task {
  std::string id;
  std::string title;
  std::vector<const DemoEntry*> files;
  std::string selection;  // the file ids, sorted: two creates of the same selection meet here
  // Age is measured on this clock, which the configuration can replace. created_ms comes from the
  // wall clock and plays no part in the status.
  Clock::time_point created;
  std::int64_t created_ms = 0;  // shown to the page
  std::int64_t cost = 0;
  bool ready_from_start = false;
  bool held = false;  // kept from "READY" by the test
};

// An ad viewing that has been opened and not yet rewarded. Finishing removes it, so one viewing
// pays out once.
struct AdSession {
  std::string nonce;
  Clock::time_point started;
};

// A stream of `path` held at body byte `at` until the gate opens.
struct Hold {
  std::string path;
  std::uint64_t at = 0;
  // Shared with the rule given to the host, so opening it here lets the waiting stream go on. The
  // entry stays in the list after release, and the open gate is what marks it as released.
  std::shared_ptr<Gate> gate;
};

struct UpdateOffer {
  std::string path;  // on this host
  std::uint64_t bytes = 0;
  // The digest in hexadecimal text. The signature below covers these characters, not the raw
  // digest bytes.
  std::string sha256;
  std::string signature;
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hashes the package, derives the signing keys from the fixed seed and signs the hash. The result
// goes into the manifest as it is; `path` is only carried along.
std::expected<UpdateOffer, std::string> sign_package(std::string_view package, std::string path) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(package.data()),
                     package.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t seed_length = 0;
  // Both tests are needed: the call fails on bad characters or too many bytes, while a seed that
  // is too short decodes without an error and shows only in its length.
  if (sodium_base642bin(seed, sizeof seed, kUpdateSeed.data(), kUpdateSeed.size(), nullptr,
                        &seed_length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      seed_length != sizeof seed) {
    return std::unexpected(std::string("the demo signing seed does not decode"));
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // The same seed gives the same key pair on every run, which is what allows the public key to be
  // a constant.
  crypto_sign_seed_keypair(public_key, secret_key, seed);
  // The signed message is the digest text exactly as the manifest carries it.
  unsigned char signature[crypto_sign_BYTES];
  // The length is given as twice the digest size, 64 characters. `sizeof hex` would be 65 and
  // would sign the terminating NUL too, and then a check over the manifest's text would fail.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(hex),
                       crypto_hash_sha256_BYTES * 2, secret_key);
  // sodium_memzero is used because an ordinary memset on a buffer that is not read again may be
  // optimised away.
  sodium_memzero(secret_key, sizeof secret_key);
  return UpdateOffer{std::move(path), package.size(), hex,
                     base64({reinterpret_cast<const char*>(signature), sizeof signature})};
}

}  // namespace

// ---- The service ----------------------------------------------------------------------------

struct DemoService::Impl {
  // The members from here down to `throttle` are written only while DemoService::start runs.
  // Request handlers read them without taking the lock, so they must not change later.
  DemoConfig config;
  std::string ad_data_url;  // empty without an image
  std::optional<UpdateOffer> update;
  std::map<std::string, std::uint64_t> content_sizes;  // path → bytes
  std::set<std::string> throttled;                     // paths sent at the configured rate
  Behaviour throttle;                                  // how they are sent

  // Guards the members from `tokens` to `hold_new_tasks`. service_answer keeps it for the whole
  // call and std::mutex is not recursive, so the endpoint methods and the helpers they use must
  // not lock it again.
  mutable std::mutex lock;
  std::set<std::string> tokens;
  std::map<std::string, std::set<std::string>> launch_tasks;  // device id → tasks granted
  // Adding a task can move the others in memory, so a pointer from find_task must not be kept
  // beyond the current call. Grants store the task's id for the same reason.
  std::vector<Task> tasks;                                    // oldest first
  std::map<std::string, std::string> grants;                  // grant id → task id
  std::map<std::string, AdSession> ads;
  std::int64_t balance = 0;
  std::int64_t ads_left = 0;
  // One counter numbers tasks, grants and ad sessions together: "grant-1" may be followed by
  // "task-2". The numbers of one kind can have gaps.
  std::uint64_t next_id = 1;
  std::vector<json> api_records;
  std::vector<json> reports;
  std::vector<Hold> holds;
  bool hold_new_tasks = false;

  // Last: its connections stop before the state above goes.
  std::unique_ptr<FileHost> host;

  Clock::time_point now() const { return config.clock ? config.clock() : Clock::now(); }

  // With 2 s queued and 3 s transferring, a task is QUEUED at age 1 s, TRANSFERRING from 2 s and
  // READY from 5 s. A held task passes the first stage normally and then stays in the second. Once
  // released it is judged by its full age, so after those 5 s it is READY at once.
  std::string status_of(const Task& task, Clock::time_point at) const {
    if (task.ready_from_start) return "READY";
    const auto age = at - task.created;
    if (age < config.queued_for) return "QUEUED";
    if (task.held || age < config.queued_for + config.transferring_for) return "TRANSFERRING";
    return "READY";
  }

  const Task* find_task(std::string_view id) const {
    for (const Task& task : tasks) {
      if (task.id == id) return &task;
    }
    return nullptr;
  }

  bool authorized(const ServiceRequest& request) const {
    const std::optional<std::string> token = request.bearer();
    return token && tokens.contains(*token);
  }

  // The caller passes the moment in, so that list_tasks judges its tasks at one instant and not
  // each at a slightly later one.
  json task_json(const Task& task, Clock::time_point at) const {
    const std::string status = status_of(task, at);
    // The files are known once the transfer on the service's side has finished.
    json files = json::array();
    if (status == "READY") {
      for (const DemoEntry* file : task.files) {
        files.push_back({{"fileId", file->id},
                         {"fileName", name_of(file->path)},
                         {"fileBytes", entry_bytes(*file)},
                         {"localRelPath", demo_rel_path(file->path)}});
      }
    }
    // The title is blank while the task is queued. fileCount holds the real number from the start,
    // so until READY it disagrees with the empty `files` on purpose.
    return {{"taskId", task.id},
            {"status", status},
            {"title", status == "QUEUED" ? std::string() : task.title},
            {"files", files},
            {"fileCount", task.files.size()},
            {"createdAt", task.created_ms},
            {"channel", "free"},
            {"cost", task.cost}};
  }

  // Each call issues a new grant and leaves earlier ones valid, so asking again does not break a
  // download under way. It does not look at the task's status; task_grant does that first. The
  // size is called "bytes" here but "fileBytes" in task_json.
  json new_grant(const Task& task) {
    const std::string grant_id = "grant-" + std::to_string(next_id++);
    grants[grant_id] = task.id;
    json files = json::array();
    for (const DemoEntry* file : task.files) {
      files.push_back({{"fileId", file->id},
                       {"fileName", name_of(file->path)},
                       {"bytes", entry_bytes(*file)},
                       {"localRelPath", demo_rel_path(file->path)}});
    }
    return {{"grantId", grant_id}, {"taskId", task.id}, {"folder", kShareRoot}, {"files", files}};
  }

  // The task and file of a grant's path, or the answer that refuses them.
  std::expected<const DemoEntry*, ScriptedResponse> granted_file(const ServiceRequest& request) {
    // The first id names the grant and the second the file. The file is searched for in the
    // grant's own task, so a share file that the task does not contain is refused too.
    const auto grant = grants.find(request.ids[0]);
    if (grant == grants.end())
      return std::unexpected(error_answer(404, "GRANT_NOT_FOUND", "授权不存在或已过期"));
    const Task* task = find_task(grant->second);
    if (task != nullptr) {
      for (const DemoEntry* file : task->files) {
        if (file->id == request.ids[1]) return file;
      }
    }
    return std::unexpected(error_answer(404, "FILE_NOT_FOUND", "这个授权里没有这个文件"));
  }

  ScriptedResponse bind(const ServiceRequest& request) {
    // The code is not used up: another bind with it succeeds and adds a further token, and earlier
    // tokens stay valid.
    if (text_of(request.body, "bindCode") != kDemoBindCode) {
      return error_answer(400, "BIND_CODE_INVALID", "绑定码无效或已被使用（演示绑定码是 246810）");
    }
    const std::string token = "demo-" + random_hex(16);
    tokens.insert(token);
    return data_answer(
        {{"deviceToken", token}, {"user", {{"nickname", kNickname}, {"phoneTail", kPhoneTail}}}});
  }

  ScriptedResponse launch_grant(const ServiceRequest& request) {
    if (text_of(request.body, "launchToken") != kDemoLaunchToken) {
      return error_answer(400, "LAUNCH_TOKEN_INVALID", "下载链接无效或已过期");
    }
    // The grant belongs to this device, bound or not: its download job asks for the task's
    // grant again with the device id alone.
    if (const auto device = request.http.header("x-device-id")) {
      launch_tasks[*device].insert(std::string(kDemoReadyTaskId));
    }
    // The dereference relies on DemoService::start adding this task before the host exists and on
    // nothing removing tasks.
    return data_answer(new_grant(*find_task(kDemoReadyTaskId)));
  }

  ScriptedResponse list_tasks() const {
    const Clock::time_point at = now();
    json list = json::array();
    // Tasks are stored oldest first and shown newest first.
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
      list.push_back(task_json(*task, at));
    }
    return data_answer({{"tasks", list}});
  }

  // Checks the share, resolves the ids to files, looks for an equal task still on its way, and
  // only then charges. Each refusal returns before the balance or the task list changes.
  ScriptedResponse create_task(const ServiceRequest& request) {
    if (auto refusal = share_refusal(request.body)) return *refusal;
    const auto fids = request.body.is_object() ? request.body.find("fids") : request.body.end();
    if (!request.body.is_object() || fids == request.body.end() || !fids->is_array() ||
        fids->empty()) {
      return error_answer(400, "NO_FILES", "请至少选择一个文件");
    }
    std::vector<const DemoEntry*> selected;
    for (const json& fid : *fids) {
      // One id that is no string or is not in the table refuses the whole request; the rest is not
      // created as a smaller task.
      const DemoEntry* entry = fid.is_string() ? find_entry(fid.get<std::string>()) : nullptr;
      if (entry == nullptr) return error_answer(400, "FILE_NOT_FOUND", "所选文件不在这个分享里");
      selected.push_back(entry);
    }
    std::vector<const DemoEntry*> files;
    for (const DemoEntry* entry : selected) {
      for (const DemoEntry* file : files_under(*entry)) {
        // A file can be chosen directly and through its folder. Choosing 210 together with 211
        // gives four files, not five, and the cost is worked out from that number.
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
      }
    }
    if (files.empty()) return error_answer(400, "NO_FILES", "所选文件夹里没有文件");
    std::sort(files.begin(), files.end());  // table order: the entries live in one array
    // Since the files are sorted, the order of choosing does not matter: 101 then 100 gives
    // "100,101,", the same as the other way round. A folder also equals the list of its files.
    std::string selection;
    for (const DemoEntry* file : files) selection += std::string(file->id) + ",";

    const Clock::time_point at = now();
    // A second request for files that are still being transferred gets the existing task at no
    // cost. Once that task is READY it no longer counts, and the same selection makes a new task
    // and is charged again.
    for (const Task& task : tasks) {
      if (task.selection == selection && status_of(task, at) != "READY") {
        return data_answer(
            {{"taskId", task.id}, {"duplicate", true}, {"channel", "free"}, {"cost", 0}});
      }
    }
    // Rounds up to whole credits: 5 files cost 1 and 6 cost 2. The whole demo share has 8 files,
    // so (8 + 4) / 5 gives 2.
    const auto cost =
        static_cast<std::int64_t>((files.size() + kFilesPerCredit - 1) / kFilesPerCredit);
    if (balance < cost) {
      return error_answer(409, "NO_CREDITS", "次数不足，看广告可以领取次数");
    }
    balance -= cost;
    // The title follows the order of the request, not the sorted files, and counts chosen entries:
    // 101 and 300 give "小文件.bin 等 2 项". It must be made before the task takes over the other
    // values.
    std::string title(name_of(selected.front()->path));
    if (selected.size() > 1) title += " 等 " + std::to_string(selected.size()) + " 项";
    Task task{"task-" + std::to_string(next_id++),
              std::move(title),
              std::move(files),
              std::move(selection),
              at,
              wall_ms(),
              cost,
              false};
    // Copied because the task is moved into the list before the answer is put together.
    const std::string id = task.id;
    // The flag is fixed at creation, so a hold that begins later does not stop this task.
    task.held = hold_new_tasks;
    tasks.push_back(std::move(task));
    return data_answer({{"taskId", id}, {"duplicate", false}, {"channel", "free"}, {"cost", cost}});
  }

  ScriptedResponse parse_share(const ServiceRequest& request) const {
    if (auto refusal = share_refusal(request.body)) return *refusal;
    // Only the top level is sent; the client asks expand_share for anything deeper. The url in the
    // answer is put together from constants and so leaves out any password the pasted link had.
    const json root = listing("/");
    return data_answer({{"files", root["files"]},
                        {"title", kShareTitle},
                        {"url", "https://" + std::string(kShareHost) + std::string(kSharePath)},
                        {"limits", {{"max_selects", share_channels()["free"]["max_selects"]}}},
                        {"channels", share_channels()},
                        {"stack", {{"enabled", false}}}});
  }

  ScriptedResponse expand_share(const ServiceRequest& request) const {
    if (auto refusal = share_refusal(request.body)) return *refusal;
    // Slashes at the end are dropped, so "/大文件//" finds "/大文件". The size test keeps the root's
    // single slash.
    std::string dir_text = text_of(request.body, "dir");
    while (dir_text.size() > 1 && dir_text.ends_with('/')) dir_text.pop_back();
    if (dir_text.empty()) dir_text = "/";
    const DemoEntry* folder = nullptr;
    for (const DemoEntry& entry : kTree) {
      if (entry.is_dir && entry.path == dir_text) folder = &entry;
    }
    // The root has no entry in the table and needs its own test. The path of a file is answered
    // like an unknown one, because the search accepts folders only.
    if (dir_text != "/" && folder == nullptr) {
      return error_answer(404, "DIR_NOT_FOUND", "目录不存在");
    }
    return data_answer(listing(dir_text));
  }

  json credits_json() const {
    // Credits here are of the free kind alone, so "balance", "free" and "free_max" repeat one
    // number. "seconds" is whole seconds rounded down: 1500 ms shows as 1.
    return {{"balance", balance},
            {"free", balance},
            {"paid", 0},
            {"free_max", balance},
            {"ad",
             {{"enabled", true},
              {"remainingToday", ads_left},
              {"reward", config.ad_reward},
              {"seconds", config.ad_required.count() / 1000}}}};
  }

  ScriptedResponse ad_start() {
    // Opening an ad needs a viewing left but does not use it up; ad_finish does. An ad closed
    // early therefore costs nothing.
    if (ads_left <= 0) return error_answer(429, "AD_DAILY_LIMIT", "今日广告次数已用完，明天再来");
    const std::string session = "ad-" + std::to_string(next_id++);
    const std::string nonce = random_hex(8);
    ads[session] = {nonce, now()};
    json ad = {{"title", "Quorvel 演示广告"},
               {"subtitle", "本地演示服务 · 看满 " +
                                std::to_string(config.ad_required.count() / 1000) + " 秒领取次数"}};
    // Without an image the member is left out and not sent as an empty text.
    if (!ad_data_url.empty()) ad["image"] = ad_data_url;
    return data_answer({{"session", session},
                        {"nonce", nonce},
                        {"seconds", config.ad_required.count() / 1000},
                        {"heartbeatMs", config.ad_heartbeat.count()},
                        {"requiredMs", config.ad_required.count()},
                        {"reward", config.ad_reward},
                        {"ad", ad}});
  }

  // The viewing named by a ping or finish body with its visible time, or the refusal.
  std::expected<std::pair<std::string, std::int64_t>, ScriptedResponse> viewing(
      const json& body) const {
    // The session and its nonce must both match, and a wrong nonce is answered like an unknown
    // session. The visible time is the service's own clock since ad_start, so a time claimed in
    // the body has no effect.
    const std::string session = text_of(body, "session");
    const auto found = ads.find(session);
    if (found == ads.end() || found->second.nonce != text_of(body, "nonce")) {
      return std::unexpected(
          error_answer(404, "AD_SESSION_INVALID", "广告会话无效，请重新打开广告"));
    }
    const auto visible =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - found->second.started);
    // A replaceable clock may be set back, and the time is then reported as 0 and not as a
    // negative number.
    return std::pair{session, std::max<std::int64_t>(0, visible.count())};
  }

  // Reports without changing anything, so a lost or repeated ping does no harm. `reached` turns
  // true at exactly the required time, the same bound at which ad_finish stops refusing.
  ScriptedResponse ad_ping(const ServiceRequest& request) const {
    auto seen = viewing(request.body);
    if (!seen) return seen.error();
    const std::int64_t required = config.ad_required.count();
    return data_answer({{"visibleMs", seen->second},
                        {"requiredMs", required},
                        {"reached", seen->second >= required}});
  }

  ScriptedResponse ad_finish(const ServiceRequest& request) {
    auto seen = viewing(request.body);
    if (!seen) return seen.error();
    const std::int64_t missing = config.ad_required.count() - seen->second;
    if (missing > 0) {
      // Rounds up, so that waiting the time shown is enough: 1 ms missing gives 1 second and 1001
      // ms give 2. Rounding down could announce 0 seconds and still refuse.
      const std::int64_t seconds = (missing + 999) / 1000;
      return error_answer(409, "AD_NOT_REACHED",
                          "广告还没看够，再等 " + std::to_string(seconds) + " 秒");
    }
    // The session goes before the credit is added, so a repeated finish gets AD_SESSION_INVALID
    // and no second reward. A finish that came too early leaves the session usable.
    ads.erase(seen->first);
    balance += config.ad_reward;
    --ads_left;
    return data_answer({{"reward", config.ad_reward}, {"balance", balance}});
  }

  ScriptedResponse task_grant(const ServiceRequest& request) {
    const std::string& task_id = request.ids[0];
    const auto device = request.http.header("x-device-id");
    // There are two ways in: a bound device's token, or a device id that launch_grant noted for
    // this very task. The second opens no other task.
    const auto launched = device ? launch_tasks.find(*device) : launch_tasks.end();
    const bool by_launch = launched != launch_tasks.end() && launched->second.contains(task_id);
    // Comes before the task is looked up, so a caller without access gets 401 for existing and
    // unknown tasks alike.
    if (!authorized(request) && !by_launch) return unauthorized();
    const Task* task = find_task(task_id);
    if (task == nullptr) return error_answer(404, "TASK_NOT_FOUND", "任务不存在");
    if (status_of(*task, now()) != "READY") {
      return error_answer(409, "TASK_NOT_READY", "任务还在转存中，请稍候再下载");
    }
    return data_answer(new_grant(*task));
  }

  ScriptedResponse file_address(const ServiceRequest& request) {
    auto file = granted_file(request);
    if (!file) return file.error();
    // The location is a full address on this same host. The client is also told which user agent
    // to use for the file, and requests_json shows the one it really sent.
    return data_answer(
        {{"location", host->url(file_path(**file))}, {"userAgent", kDemoFileUserAgent}});
  }

  ScriptedResponse file_progress(const ServiceRequest& request) {
    auto file = granted_file(request);
    if (!file) return file.error();
    const auto served =
        request.body.is_object() ? request.body.find("bytesServed") : request.body.end();
    // The number must be a whole one and not negative: -1, 1.5 and "12" are all refused. The
    // object test comes first because a body of another kind has no members to look at.
    if (!request.body.is_object() || served == request.body.end() ||
        !served->is_number_unsigned()) {
      return error_answer(400, "BAD_REPORT", "进度上报缺少 bytesServed");
    }
    // Reports are appended and not merged, so a test sees each step of the progress in the order
    // it arrived.
    reports.push_back({{"grantId", request.ids[0]},
                       {"fileId", request.ids[1]},
                       {"bytesServed", served->get<std::uint64_t>()}});
    return data_answer({{"bytesServed", served->get<std::uint64_t>()}});
  }

  // Public: no device, no token. Android gets no offer: there is no APK to give.
  ScriptedResponse update_manifest(const RecordedRequest& request) const {
    // The program's own version stands in when the query has no "current". Repeated parameters are
    // settled by the last one.
    std::string current(base::kVersion);
    bool android = false;
    if (const std::size_t mark = request.target.find('?'); mark != std::string::npos) {
      for (auto& [name, value] : deeplink::parse_form_query(request.target.substr(mark + 1))) {
        if (name == "current") current = std::move(value);
        if (name == "platform") android = value == "android";
      }
    }
    if (android) return data_answer({{"version", current}, {"url", ""}, {"notes", nullptr}});
    // No package means no news: the client's own version comes back with an empty url.
    if (!update) {
      return data_answer({{"version", current},
                          {"currentVersion", current},
                          {"bytes", 0},
                          {"sha256", ""},
                          {"signature", ""},
                          {"url", ""},
                          {"notes", nullptr}});
    }
    // The url is a path without scheme or host, so the client has to resolve it against the
    // service's address.
    return data_answer({{"version", config.update_version},
                        {"currentVersion", current},
                        {"bytes", update->bytes},
                        {"sha256", update->sha256},
                        {"signature", update->signature},
                        {"url", update->path},
                        {"notes", kUpdateNotes}});
  }

  ScriptedResponse service_answer(const ServiceRequest& request) {
    // Held for the whole call, which makes a check and the change that follows it one step: two
    // creates at once cannot both spend the last credit.
    std::lock_guard guard(lock);
    // These endpoints come before the token test because they check something else: a bind code, a
    // launch token, a grant id, or for TaskGrant a token or a launched device. A new endpoint that
    // needs a bound device belongs in the second switch.
    switch (request.endpoint) {
      case Endpoint::BindDevice:
        return bind(request);
      case Endpoint::LaunchGrant:
        return launch_grant(request);
      case Endpoint::TaskGrant:
        return task_grant(request);
      case Endpoint::FileAddress:
        return file_address(request);
      case Endpoint::FileProgress:
        return file_progress(request);
      default:
        break;
    }
    // An endpoint that neither switch handles also passes here, so without a token it gives 401
    // and not 404.
    if (!authorized(request)) return unauthorized();
    switch (request.endpoint) {
      case Endpoint::ListTasks:
        return list_tasks();
      case Endpoint::CreateTask:
        return create_task(request);
      case Endpoint::ParseShare:
        return parse_share(request);
      case Endpoint::ExpandShare:
        return expand_share(request);
      case Endpoint::Credits:
        return data_answer(credits_json());
      case Endpoint::AdStart:
        return ad_start();
      case Endpoint::AdPing:
        return ad_ping(request);
      case Endpoint::AdFinish:
        return ad_finish(request);
      default:
        break;
    }
    return error_answer(404, "NOT_FOUND", "演示服务没有这个接口");
  }

  ScriptedResponse api_answer(const RecordedRequest& request) {
    // Handled before the endpoint matching, as this route needs neither a token nor the lock.
    if (request.path() == kUpdateRoute) {
      if (request.method != "GET") return error_answer(405, "METHOD_NOT_ALLOWED", "只支持 GET");
      return update_manifest(request);
    }
    const std::optional<ServiceRequest> matched = match_service_request(request);
    if (!matched) return error_answer(404, "NOT_FOUND", "演示服务没有这个接口");
    return service_answer(*matched);
  }

  void record(const RecordedRequest& request, int status) {
    json entry = {{"method", request.method}, {"target", request.target}, {"status", status}};
    // Parsing without exceptions gives a discarded value for bad JSON. Such a request is still
    // recorded, just without a body.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_object()) {
      // These two members are masked before the body is stored. Only the top level is searched, so
      // a new endpoint that takes another such value has to add its name here.
      for (const char* secret : {"launchToken", "bindCode"}) {
        if (auto found = body.find(secret); found != body.end() && found->is_string()) {
          *found = masked(found->get<std::string>());
        }
      }
    }
    if (!body.is_discarded() && !request.body.empty()) entry["body"] = std::move(body);
    {
      std::lock_guard guard(lock);
      const auto bearer = request.header("authorization");
      // Only yes or no is kept, never the token itself; 7 is the length of "Bearer ". The test
      // runs after the answer was made, against the tokens known at that point.
      entry["authorized"] =
          bearer && bearer->starts_with("Bearer ") && tokens.contains(bearer->substr(7));
      api_records.push_back(std::move(entry));
    }
    // Called after the lock is released, so a log function may be slow or even ask for the
    // recorded requests without a deadlock.
    if (config.log) {
      config.log(request.method + " " + request.target + " " + std::to_string(status));
    }
  }

  // What "去网页连接" opens: the service's web page, which here only tells how to go on. Its
  // links use the program's own scheme; they reach the demo client only when the desktop knows
  // that client, so the page names the terminal route as well.
  static std::string welcome_page() {
    return R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Quorvel 演示服务</title>
<style>body{font:16px/1.6 sans-serif;max-width:640px;margin:40px auto;padding:0 16px;color:#1f2937}
code{background:#f1f5f9;padding:2px 6px;border-radius:4px}a{color:#2563eb}</style></head>
<body><h1>Quorvel 演示服务</h1>
<p>这是本机上的演示服务，只听 127.0.0.1。真实网页上登录后会给出一次性的绑定码；这里的绑定码固定为 <code>)HTML" +
           std::string(kDemoBindCode) + R"HTML(</code>。</p>
<p><a href=")HTML" +
           demo_bind_link() + R"HTML(">在客户端中打开（连接账号并下载演示任务）</a></p>
<p><a href=")HTML" +
           demo_grant_link() + R"HTML(">在客户端中打开（只下载演示任务）</a></p>
<p>如果点了没反应：回到运行 <code>scripts/run --demo</code> 的终端，输入 <code>b</code> 回车连接账号，
输入 <code>g</code> 回车下载演示任务。</p>
<p>分享链接：<code>)HTML" +
           std::string(kDemoShareUrl) + R"HTML(</code>（提取码 <code>)HTML" +
           std::string(kDemoSharePassword) + R"HTML(</code>）</p>
</body></html>
)HTML";
  }

  // The query's `path` and `at` (absent for a release), or the refusal.
  std::expected<Hold, ScriptedResponse> hold_of(const RecordedRequest& request,
                                                bool with_at) const {
    if (request.method != "POST") return std::unexpected(text_response(405, "POST only"));
    Hold hold;
    std::string at_text;
    if (const std::size_t mark = request.target.find('?'); mark != std::string::npos) {
      for (auto& [name, value] : deeplink::parse_form_query(request.target.substr(mark + 1))) {
        if (name == "path") hold.path = std::move(value);
        if (name == "at") at_text = std::move(value);
      }
    }
    // The path must be one of the served contents, which catches a misspelt name at once;
    // otherwise the test would wait for a stream that never comes.
    const auto size = content_sizes.find(hold.path);
    if (size == content_sizes.end()) return std::unexpected(text_response(404, "no such file"));
    if (!with_at) return hold;
    const auto at = base::parse_decimal(at_text);
    // Valid positions are 1 to size - 1, so at least one byte goes out before the stop and one is
    // left after it. For the 4096-byte file, 0 and 4096 are both refused.
    if (!at || *at == 0 || *at >= size->second) {
      return std::unexpected(text_response(400, "at must be a byte inside the file"));
    }
    hold.at = *at;
    return hold;
  }

  // The next stream of the path that starts at its first byte and reaches `at` stops there.
  ScriptedResponse arm_hold(const RecordedRequest& request) {
    auto hold = hold_of(request, true);
    if (!hold) return hold.error();
    hold->gate = std::make_shared<Gate>();
    // A throttled path starts from the throttled behaviour, so its stream keeps the slow rate as
    // well as the stop.
    Behaviour behaviour = throttled.contains(hold->path) ? throttle : Behaviour{};
    behaviour.hold_after_bytes = hold->at;
    behaviour.gate = hold->gate;
    const std::uint64_t at = hold->at;
    host->add_rule_ahead(
        [path = hold->path, at](const HostRequest& asked) {
          // With `at` 2048, a request without a range counts and so does one for bytes 0 to 4095.
          // One for bytes 0 to 1023 ends too early and one from byte 4096 starts too late. A range
          // header that could not be read does not count either.
          return asked.path == path &&
                 (!asked.range_header ||
                  (asked.range && asked.range->first == 0 && asked.range->last >= at));
        },
        std::move(behaviour), 1);
    const json armed = {{"path", hold->path}, {"at", at}};
    std::lock_guard guard(lock);
    // The hold is moved away here, so the path for the rule and for the answer had to be copied
    // out before. The rule is already in place when the hold shows up in the list.
    holds.push_back(std::move(*hold));
    return json_response(200, dump(armed));
  }

  ScriptedResponse release_holds(const RecordedRequest& request) {
    auto named = hold_of(request, false);
    if (!named) return named.error();
    std::size_t released = 0;
    std::lock_guard guard(lock);
    for (Hold& hold : holds) {
      // Gates already open are passed over, so the count tells how many holds this call released;
      // a second release of the same path reports 0.
      if (hold.path != named->path || hold.gate->is_open()) continue;
      hold.gate->open();
      ++released;
    }
    return json_response(200, dump(json{{"released", released}}));
  }

  ScriptedResponse hold_tasks(const RecordedRequest& request, bool hold) {
    if (request.method != "POST") return text_response(405, "POST only");
    std::lock_guard guard(lock);
    hold_new_tasks = hold;
    std::size_t released = 0;
    // Starting a hold leaves existing tasks alone and affects those created from now on. A release
    // frees the held ones together and also ends the holding for new tasks.
    for (Task& task : tasks) {
      if (!hold && task.held) {
        task.held = false;
        ++released;
      }
    }
    return json_response(200, dump(json{{"holding", hold}, {"released", released}}));
  }

  ScriptedResponse answer(const RecordedRequest& request) {
    const std::string path = request.path();
    // The controls and the welcome page return before `record`, so looking at the record or
    // steering a test does not add entries to it.
    if (path == kHoldTasksPath) return hold_tasks(request, true);
    if (path == kReleaseTasksPath) return hold_tasks(request, false);
    if (path == kRequestsPath) return json_response(200, dump(requests_json()));
    if (path == kHoldPath) return arm_hold(request);
    if (path == kReleasePath) return release_holds(request);
    if (path == "/") return text_response(200, welcome_page(), "text/html; charset=utf-8");
    // The slash is part of the test, so "/api" and "/api/x" belong to the API but "/apix" does
    // not.
    if (path != kApiPrefix && !path.starts_with(std::string(kApiPrefix) + "/")) {
      return text_response(404, "no such file");
    }
    ScriptedResponse response;
    // An exception becomes a 500 answer that is recorded like the others, so a test can find the
    // failure in the record.
    try {
      response = api_answer(request);
    } catch (const std::exception& error) {
      response = error_answer(500, "INTERNAL", "演示服务内部错误：" + std::string(error.what()));
    }
    record(request, response.status);
    return response;
  }

  json requests_json() const {
    json files = json::array();
    // The host's list is fetched before the lock is taken, so this lock is never held while
    // calling it. Paths that are no served content are left out.
    for (const ServedRequest& served : host->served()) {
      if (!content_sizes.contains(served.path)) continue;
      files.push_back({{"method", served.method},
                       {"path", served.path},
                       {"range", served.range_header ? json(*served.range_header) : json()},
                       {"status", served.status},
                       {"throttled", served.misbehaved},
                       {"userAgent", served.user_agent}});
    }
    std::lock_guard guard(lock);
    json held = json::array();
    for (const Hold& hold : holds) {
      // A test can use these two flags to wait until the stream has arrived at the stop before it
      // releases it.
      held.push_back({{"path", hold.path},
                      {"at", hold.at},
                      {"reached", hold.gate->reached()},
                      {"released", hold.gate->is_open()}});
    }
    json held_tasks = json::array();
    for (const Task& task : tasks) {
      if (task.held) held_tasks.push_back(task.id);
    }
    return {{"files", files},
            {"api", api_records},
            {"reports", reports},
            {"holds", held},
            {"heldTasks", held_tasks}};
  }
};

std::span<const DemoEntry> demo_tree() {
  return kTree;
}

std::string demo_rel_path(std::string_view share_path) {
  return std::string(kShareRoot) + std::string(share_path);
}

std::expected<std::unique_ptr<DemoService>, std::string> DemoService::start(DemoConfig config) {
  // Returns 1 when the library was already started, so only a negative value is a failure. It has
  // to come before any signing or random token.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  const DemoConfig& settings = impl->config;
  impl->balance = settings.starting_balance;
  impl->ads_left = settings.ads_per_day;

  // Contents are collected before the host is made, so an unreadable ad image or package ends the
  // start with nothing listening yet.
  std::vector<std::pair<std::string, std::string>> contents;
  for (const DemoEntry& entry : kTree) {
    if (entry.is_dir) continue;
    contents.emplace_back(file_path(entry), entry.text.empty()
                                                ? make_content(entry.bytes, entry.seed)
                                                : std::string(entry.text));
  }
  if (settings.ad_image) {
    auto png = base::read_file(*settings.ad_image);
    if (!png) {
      return std::unexpected("cannot read the ad image " + settings.ad_image->string() + ": " +
                             base::system_error_text(png.error()));
    }
    // The page's policy loads images from data: and https: only, never from this plain-HTTP
    // host, so the ad carries its bytes inline; the same PNG is served for everyone else.
    impl->ad_data_url = "data:image/png;base64," + base64(*png);
    contents.emplace_back(std::string(kAdImagePath), std::move(*png));
  }
  if (settings.update_package) {
    auto package = base::read_file(*settings.update_package);
    if (!package) {
      return std::unexpected("cannot read the update package " + settings.update_package->string() +
                             ": " + base::system_error_text(package.error()));
    }
    const std::string path = "/updates/tolvdl-" + api::encode_path_segment(settings.update_version);
    // Signing reads the package, so it comes before the bytes are moved into the contents.
    auto offer = sign_package(*package, path);
    if (!offer) return std::unexpected(offer.error());
    impl->update = std::move(*offer);
    contents.emplace_back(path, std::move(*package));
  }

  // Ready from the first moment, for launch links and for a first look at the list. Its selection
  // is empty, and create_task never builds an empty one, so it is not taken for a duplicate.
  impl->tasks.push_back(Task{.id = std::string(kDemoReadyTaskId),
                             .title = std::string(kReadyTaskTitle),
                             .files = {},
                             .selection = {},
                             .created = impl->now(),
                             .created_ms = wall_ms(),
                             .cost = 0,
                             .ready_from_start = true});
  for (const DemoEntry& entry : kTree) {
    if (!entry.is_dir) impl->tasks.back().files.push_back(&entry);
  }

  // The handler keeps a plain pointer. The object stays at the same address when its unique_ptr is
  // moved into the service, and its host, as the last member, is destroyed before the state the
  // handler uses.
  Impl* raw = impl.get();
  impl->host = std::make_unique<FileHost>(
      [raw](const RecordedRequest& request) { return raw->answer(request); });
  if (impl->host->port() == 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  for (auto& [path, bytes] : contents) {
    // Only the share's files: the update package comes at the host's full speed, as a real
    // download server would send it.
    if (settings.large_file_rate > 0 && path.starts_with(kFilesPrefix) &&
        bytes.size() >= kDemoThrottleFrom) {
      impl->throttled.insert(path);
    }
    // The size is noted before the bytes are moved to the host. hold_of checks positions against
    // it, and requests_json uses the keys to recognise file requests.
    impl->content_sizes[path] = bytes.size();
    impl->host->serve(path, std::move(bytes));
  }
  if (!impl->throttled.empty()) {
    // The rate is per second and a chunk covers one 50 ms interval: 1,000,000 bytes a second give
    // chunks of 50,000. Below 20 the division gives 0, and the lower limit of 1 keeps the stream
    // moving.
    const std::size_t chunk =
        std::max<std::size_t>(1, settings.large_file_rate * kDripInterval.count() / 1000);
    impl->throttle = drip(chunk, kDripInterval);
    // The rule carries its own copy of the paths, so it does not depend on the member staying
    // alive or unchanged.
    impl->host->add_rule(
        [throttled = impl->throttled](const HostRequest& request) {
          return throttled.contains(request.path);
        },
        impl->throttle);
  }
  return std::unique_ptr<DemoService>(new DemoService(std::move(impl)));
}

DemoService::DemoService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DemoService::~DemoService() {
  // stop may have been called before, so stopping the host a second time has to be harmless.
  stop();
}

std::string DemoService::origin() const {
  return impl_->host->base_url();
}

std::string DemoService::api_base() const {
  return origin() + std::string(kApiPrefix);
}

std::uint16_t DemoService::port() const {
  return impl_->host->port();
}

std::string DemoService::content(std::string_view file_id) const {
  // An unknown id and a folder both give an empty text, as neither has content of its own.
  const DemoEntry* entry = find_entry(file_id);
  return entry != nullptr && !entry->is_dir ? impl_->host->content(file_path(*entry))
                                            : std::string();
}

nlohmann::json DemoService::requests() const {
  return impl_->requests_json();
}

void DemoService::stop() {
  impl_->host->stop();
}

std::string_view demo_update_public_key() {
  return kUpdatePublicKey;
}

std::string demo_grant_link() {
  // Carries a launch token, so the task can be downloaded without connecting an account;
  // launch_grant is the endpoint that accepts it.
  return "quorveldl://grant?token=" + std::string(kDemoLaunchToken) +
         "&task=" + std::string(kDemoReadyTaskId);
}

std::string demo_bind_link() {
  // Carries the bind code, so the client first gets a token through `bind` and can then ask for
  // the named task as a connected device.
  return "quorveldl://open?bind=" + std::string(kDemoBindCode) +
         "&task=" + std::string(kDemoReadyTaskId);
}

}  // namespace tolvdl::testing
