#include "update/manifest.hpp"

#include <vector>

#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace tolvdl::update {
namespace {

using nlohmann::json;

constexpr std::string_view kCheckFailed = "检查更新失败: {}";
constexpr std::string_view kRefusedStatus = "检查更新失败（HTTP {}）";
constexpr std::string_view kFormatFault = "更新清单格式异常: {}";
constexpr std::string_view kSendFailed = "请求失败: {}";

// Tracks the keys of every object while the reader runs, so that a repeated member, which the
// reader itself would silently overwrite, can be refused afterwards.
class DuplicateWatch {
 public:
  bool on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        const bool in_root = frames_.size() == 1 && frames_.back().last_key == "data";
        frames_.push_back({true, in_root, {}, {}});
        break;
      }
      case json::parse_event_t::array_start:
        frames_.push_back({false, false, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames_.empty() || !parsed.is_string()) break;
        Frame& top = frames_.back();
        top.last_key = parsed.get<std::string>();
        if (!top.keys.insert(top.last_key).second) {
          if (frames_.size() == 1) root_duplicates.insert(top.last_key);
          if (top.is_data) data_duplicates.insert(top.last_key);
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  std::set<std::string> root_duplicates;
  std::set<std::string> data_duplicates;

 private:
  struct Frame {
    bool is_object = false;
    bool is_data = false;  // the object that the root's "data" member holds
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames_;
};

std::string describe(const json& value) {
  const std::string shown = value.dump(-1, ' ', false, json::error_handler_t::replace);
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + shown + "`";
    case json::value_t::number_integer:
      return "integer `" + shown + "`";
    case json::value_t::number_unsigned:
      return "integer `" + shown + "`";
    case json::value_t::number_float:
      return "floating point `" + shown + "`";
    case json::value_t::string:
      return "string " + shown;
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected, std::string_view key) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected) +
         " for field `" + std::string(key) + "`";
}

}  // namespace

std::expected<EnvelopeData, std::string> read_envelope(std::string_view body) {
  if (body.starts_with(base::kUtf8ByteOrderMark)) {
    return std::unexpected(std::string(base::kNoValueAtStart));
  }
  DuplicateWatch watch;
  json root;
  try {
    root = json::parse(
        body,
        [&watch](int, json::parse_event_t event, json& parsed) {
          return watch.on_event(event, parsed);
        },
        true);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!root.is_object()) {
    return std::unexpected("invalid type: " + describe(root) + ", expected struct Envelope");
  }
  if (watch.root_duplicates.contains("data")) {
    return std::unexpected(std::string("duplicate field `data`"));
  }
  const auto data = root.find("data");
  if (data == root.end()) return std::unexpected(std::string("missing field `data`"));
  if (!data->is_object()) {
    return std::unexpected("invalid type: " + describe(*data) +
                           ", expected a map for field `data`");
  }
  return EnvelopeData{std::move(*data), std::move(watch.data_duplicates)};
}

std::expected<const json*, std::string> ManifestFields::member(std::string_view key) const {
  const std::string name(key);
  if (envelope_.duplicate_keys.contains(name)) {
    return std::unexpected("duplicate field `" + name + "`");
  }
  const auto found = envelope_.data.find(name);
  if (found == envelope_.data.end()) return nullptr;
  return &*found;
}

std::expected<std::string, std::string> ManifestFields::text(std::string_view key) const {
  auto value = optional_text(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected("missing field `" + std::string(key) + "`");
  return std::move(**value);
}

std::expected<std::optional<std::string>, std::string> ManifestFields::nullable_text(
    std::string_view key) const {
  auto found = member(key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::nullopt;
  if (!(*found)->is_string()) return std::unexpected(invalid_type(**found, "a string", key));
  return (*found)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ManifestFields::optional_text(
    std::string_view key) const {
  auto found = member(key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::nullopt;
  if (!(*found)->is_string()) return std::unexpected(invalid_type(**found, "a string", key));
  return (*found)->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> ManifestFields::optional_u64(
    std::string_view key) const {
  auto found = member(key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::nullopt;
  // The reader keeps negative numbers signed and fractions or numbers past 64 bits as floating
  // point; only the unsigned kind is a size.
  if (!(*found)->is_number_unsigned()) return std::unexpected(invalid_type(**found, "u64", key));
  return (*found)->get<std::uint64_t>();
}

std::expected<std::uint64_t, std::string> ManifestFields::u64(std::string_view key) const {
  auto value = optional_u64(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected("missing field `" + std::string(key) + "`");
  return **value;
}

std::expected<UpdateManifest, std::string> decode_update_manifest(std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope) return std::unexpected(envelope.error());
  const ManifestFields fields(*envelope);
  UpdateManifest manifest;
  auto version = fields.text("version");
  if (!version) return std::unexpected(version.error());
  auto current = fields.nullable_text("currentVersion");
  if (!current) return std::unexpected(current.error());
  auto bytes = fields.u64("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto sha256 = fields.text("sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto signature = fields.text("signature");
  if (!signature) return std::unexpected(signature.error());
  auto url = fields.text("url");
  if (!url) return std::unexpected(url.error());
  auto notes = fields.nullable_text("notes");
  if (!notes) return std::unexpected(notes.error());
  return UpdateManifest{std::move(*version), std::move(*current),   *bytes,
                        std::move(*sha256),  std::move(*signature), std::move(*url),
                        std::move(*notes)};
}

std::string check_failed(std::string_view step_message) {
  return base::fill(kCheckFailed, {step_message});
}

std::string format_fault(std::string_view reader_message) {
  return base::fill(kFormatFault, {reader_message});
}

std::expected<std::string, std::string> fetch_update_body(const api::ApiClient& client,
                                                          std::string_view path) {
  auto http = api::build_http_client(client.request_limit);
  if (!http) return std::unexpected(http.error().message);

  const api::HttpRequest request{
      "GET", client.base + std::string(path), {{"accept", "application/json"}}, std::nullopt};
  auto answer = api::perform_request(*http, request);
  std::string body;
  std::uint16_t status = 0;
  if (answer) {
    body = std::move(answer->body);
    status = answer->status;
  } else if (answer.error().partial) {
    // A body that broke off counts as empty; the status still decides first.
    status = answer.error().partial->status;
  } else if (answer.error().kind == api::HttpFailureKind::Timeout) {
    return std::unexpected(api::network_timeout_error().message);
  } else {
    return std::unexpected(base::fill(kSendFailed, {answer.error().description}));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(base::fill(kRefusedStatus, {std::to_string(status)}));
  }
  return base::utf8_lossy(std::move(body));
}

ManifestOutcome fetch_and_verify_manifest(const api::ApiClient& client,
                                          std::string_view public_key) {
  const std::string path = std::string(kUpdatePath) + api::encode_path_segment(base::kVersion);
  auto body = fetch_update_body(client, path);
  if (!body) return check_failed(body.error());
  auto manifest = decode_update_manifest(*body);
  if (!manifest) return check_failed(format_fault(manifest.error()));

  if (!is_newer(manifest->version, base::kVersion)) return NoNewerVersion{};
  if (auto verified = verify_signature(public_key, manifest->sha256, manifest->signature);
      !verified) {
    return verified.error();
  }
  return std::move(*manifest);
}

nlohmann::json update_info(const UpdateManifest& manifest) {
  json info = json::object();
  info["bytes"] = manifest.bytes;
  info["currentVersion"] = base::kVersion;
  info["notes"] = manifest.notes ? json(*manifest.notes) : json(nullptr);
  info["version"] = manifest.version;
  return info;
}

}  // namespace tolvdl::update
