/*
 * Fetches the desktop update manifest, reads it strictly and lets it out only as a verified newer
 * version, as "nothing newer" or as an error text. The body from fetch_update_body goes to
 * decode_update_manifest, where read_envelope feeds it through EnvelopeReader and ManifestFields
 * then picks typed members out of the resulting "data" object. Steps report faults as
 * std::expected strings, and the first one ends the work. fetch_and_verify_manifest compares
 * versions before it looks at the signature, and wraps request and format faults in its own
 * message but not signature faults.
 */
#include "update/manifest.hpp"

#include <optional>
#include <set>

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

// Reads an update answer as it is parsed, keeping only what a manifest is made of: the root's
// kind, its "data" member, and the members of that object with their plain values (a container
// among them kept as an empty one of its kind). Nothing deeper is built, so a large member that
// no manifest reads costs neither memory nor a tree, and repeated members, which a parsed tree
// would silently overwrite, are noted.
class EnvelopeReader {
 public:
  // The return value tells the parser whether to go on. value() returns true even for what it
  // drops, so only open() and parse_error() end the parse.
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  // The wanted() test comes first so that a long string no one reads is dropped without a json
  // being built for it. The parser hands over its own buffer by mutable reference, which is why it
  // may be moved from.
  bool string(json::string_t& v) { return wanted() ? value(std::move(v)) : true; }
  // JSON text has no binary values; the parser's handler interface demands the method all the
  // same.
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      // `data` is already set when an earlier "data" member was read, whatever its kind, a null
      // included.
      if (name == "data" && data) data_twice = true;
      in_data_member_ = name == "data";
    } else if (depth_ == 2 && in_data_) {
      // Asked before the new value is stored, while only an earlier occurrence can have put the
      // name there. Containers are kept as empty ones partly for this: a repeated array or object
      // is noticed too.
      if (data->contains(name)) data_duplicates.insert(name);
      member_ = std::move(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    fault = error.what();
    return false;
  }

  json root;
  // An explicit null still fills the optional, so `"data": null` is refused for its type while an
  // absent member is reported as missing.
  std::optional<json> data;  // the last "data" member of the root
  bool data_twice = false;
  std::set<std::string> data_duplicates;
  std::optional<std::string> fault;

 private:
  // Whether a value at the present depth is one that is kept.
  bool wanted() const {
    return depth_ == 0 || (depth_ == 1 && in_data_member_) || (depth_ == 2 && in_data_);
  }
  // Places a value by the depth outside it, so open() must call this before it counts the new
  // container. At depth 2 `in_data_` guarantees that `data` holds an object, which makes the
  // indexing valid.
  bool value(json v) {
    if (depth_ == 0) {
      root = std::move(v);
    } else if (depth_ == 1 && in_data_member_) {
      data = std::move(v);
    } else if (depth_ == 2 && in_data_) {
      (*data)[member_] = std::move(v);
    }
    return true;
  }
  // With {"data":{"files":[1]}} the root is stored at depth 0, the data object at depth 1 and an
  // empty array under "files" at depth 2; the 1 arrives at depth 3 and is dropped.
  bool open(json empty) {
    // Settled before the move below, which leaves `empty` a null.
    const bool data_object = depth_ == 1 && in_data_member_ && empty.is_object();
    value(std::move(empty));
    if (data_object) in_data_ = true;
    // Containers that are not kept count as well, so the limit holds for the whole body. Exactly
    // kMaxJsonDepth open containers are still accepted.
    if (++depth_ > base::kMaxJsonDepth) {
      fault = std::string(base::kTooDeep);
      return false;
    }
    return true;
  }
  bool close() {
    // Depth 1 means a member of the root has just closed. Without the reset, members of a later
    // root object would be written into `data`.
    if (--depth_ == 1) in_data_ = false;
    return true;
  }

  std::size_t depth_ = 0;        // containers open
  bool in_data_member_ = false;  // the root member being read is "data"
  bool in_data_ = false;         // inside the object of that member
  std::string member_;           // the member of that object being read
};

std::string describe(const json& value) {
  // The replace handler keeps dump() from throwing on a string that is not valid UTF-8.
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

// For "bytes": -5 this gives "invalid type: integer `-5`, expected u64 for field `bytes`".
std::string invalid_type(const json& value, std::string_view expected, std::string_view key) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected) +
         " for field `" + std::string(key) + "`";
}

}  // namespace

std::expected<EnvelopeData, std::string> read_envelope(std::string_view body) {
  // The parser would skip a byte order mark without complaint, so it has to be refused here.
  if (body.starts_with(base::kUtf8ByteOrderMark)) {
    return std::unexpected(std::string(base::kNoValueAtStart));
  }
  EnvelopeReader reader;
  // The parse is strict by default: an empty body or anything but white space after the value is a
  // parse error.
  if (!json::sax_parse(body, &reader) || reader.fault) {
    return std::unexpected(reader.fault.value_or("parse_error"));
  }
  // Comes before the checks on `data`, or a root that is an array would be reported as a missing
  // field.
  if (!reader.root.is_object()) {
    return std::unexpected("invalid type: " + describe(reader.root) + ", expected struct Envelope");
  }
  // Must precede any use of `data`: the reader has kept only the last one, and the duplicate names
  // may stem from both.
  if (reader.data_twice) return std::unexpected(std::string("duplicate field `data`"));
  if (!reader.data) return std::unexpected(std::string("missing field `data`"));
  if (!reader.data->is_object()) {
    return std::unexpected("invalid type: " + describe(*reader.data) +
                           ", expected a map for field `data`");
  }
  return EnvelopeData{std::move(*reader.data), std::move(reader.data_duplicates)};
}

// Three results: an error for a repeated name, a null pointer for an absent one, else a pointer
// into the envelope, valid only as long as that lives. Repeats are refused per name asked for, so
// a repeated member that no manifest reads does no harm.
std::expected<const json*, std::string> ManifestFields::member(std::string_view key) const {
  const std::string name(key);
  if (envelope_.duplicate_keys.contains(name)) {
    return std::unexpected("duplicate field `" + name + "`");
  }
  const auto found = envelope_.data.find(name);
  if (found == envelope_.data.end()) return nullptr;
  return &*found;
}

// Built on optional_text, so a null is a type fault and only an absent member is "missing". The
// double dereference below goes through the expected and then the optional.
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
  // The pointer test has to come first, since an absent member has no value to ask for null.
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

// Members are read in a fixed order and the first fault is the one reported: an empty data object
// gives "missing field `version`". Members not asked for here are ignored.
std::expected<UpdateManifest, std::string> decode_update_manifest(std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope) return std::unexpected(envelope.error());
  // `fields` refers to the envelope and does not copy it, so the envelope must stay alive and
  // unmoved while members are read.
  const ManifestFields fields(*envelope);
  UpdateManifest manifest;
  auto version = fields.text("version");
  if (!version) return std::unexpected(version.error());
  // Though unused later, a value that is neither text nor null still refuses the manifest.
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
  // Positional, so the order must follow the struct's members; several are plain strings, and
  // swapping two of those would still compile.
  return UpdateManifest{std::move(*version), std::move(*current),   *bytes,
                        std::move(*sha256),  std::move(*signature), std::move(*url),
                        std::move(*notes)};
}

std::string check_failed(std::string_view step_message) {
  return base::fill(kCheckFailed, {step_message});
}

// Inner half of a nested message: fetch_and_verify_manifest passes the result to check_failed,
// giving "检查更新失败: 更新清单格式异常: missing field `url`".
std::string format_fault(std::string_view reader_message) {
  return base::fill(kFormatFault, {reader_message});
}

std::expected<std::string, std::string> fetch_update_body(const api::ApiClient& client,
                                                          std::string_view path) {
  auto http = api::build_http_client(client.request_limit);
  if (!http) return std::unexpected(http.error().message);

  // Base and path are simply joined, so the path must bring its leading slash and an already
  // encoded query.
  const api::HttpRequest request{
      "GET", client.base + std::string(path), {{"accept", "application/json"}}, std::nullopt};
  auto answer = api::perform_request(*http, request);
  std::string body;
  std::uint16_t status = 0;
  if (answer) {
    body = std::move(answer->body);
    status = answer->status;
  } else if (answer.error().partial) {
    // A body that broke off counts as empty; the status still decides first. A successful
    // answer cut by the time limit is a time-out, not an empty manifest.
    status = answer.error().partial->status;
    const bool success = status >= 200 && status <= 299;
    if (success && answer.error().kind == api::HttpFailureKind::Timeout) {
      return std::unexpected(api::network_timeout_error().message);
    }
  } else if (answer.error().kind == api::HttpFailureKind::Timeout) {
    return std::unexpected(api::network_timeout_error().message);
  } else {
    return std::unexpected(base::fill(kSendFailed, {answer.error().description}));
  }
  // A 404 whose body broke off is reported as HTTP 404. A 200 that broke off for a reason other
  // than time passes with an empty body, which read_envelope then refuses.
  if (status < 200 || status > 299) {
    return std::unexpected(base::fill(kRefusedStatus, {std::to_string(status)}));
  }
  // The JSON parser rejects invalid UTF-8, so one bad byte in the notes would otherwise cost the
  // whole manifest.
  return base::utf8_lossy(std::move(body));
}

ManifestOutcome fetch_and_verify_manifest(const api::ApiClient& client,
                                          std::string_view public_key) {
  const std::string path = std::string(kUpdatePath) + api::encode_path_segment(base::kVersion);
  auto body = fetch_update_body(client, path);
  if (!body) return check_failed(body.error());
  auto manifest = decode_update_manifest(*body);
  if (!manifest) return check_failed(format_fault(manifest.error()));

  // An answer that is not newer ends here with its signature unexamined, so a bad signature is
  // reported only when there is something to install.
  if (!is_newer(manifest->version, base::kVersion)) return NoNewerVersion{};
  if (auto verified = verify_signature(public_key, manifest->sha256, manifest->signature);
      !verified) {
    // Passed on as it is, without the check_failed wrapping the earlier steps get.
    return verified.error();
  }
  return std::move(*manifest);
}

// Leaves out the url, digest and signature. "currentVersion" is the running program's own version,
// not the one the manifest states.
nlohmann::json update_info(const UpdateManifest& manifest) {
  json info = json::object();
  info["bytes"] = manifest.bytes;
  info["currentVersion"] = base::kVersion;
  // The key is present even without notes, as null. Both branches are spelled as json because the
  // conditional needs one common type.
  info["notes"] = manifest.notes ? json(*manifest.notes) : json(nullptr);
  info["version"] = manifest.version;
  return info;
}

}  // namespace tolvdl::update
