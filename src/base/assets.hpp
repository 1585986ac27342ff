#pragma once
// The web front end compiled into the program: Brotli-compressed files in a table sorted by path
// (built by tools/embed_assets.cpp), and what the app scheme sends back for a request path.
#include <span>
#include <string>
#include <string_view>

namespace tolvdl::base {

struct EmbeddedAsset {
  std::string_view path;  // "/" + the file's path below its folder, e.g. "/assets/app.js"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  // "'sha256-…'" of each inline script of an HTML page, in page order.
  std::span<const std::string_view> script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by path, byte order
  // "'sha256-…'" of bridge.js, contract.js and app.js below assets/ (those present), in that
  // order; every page's policy allows them.
  std::span<const std::string_view> global_hashes;
};

// Written by the pages where an inline style needs the per-response nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QZ_STYLE_NONCE__";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; connect-src 'self' ipc: http://ipc.localhost";

// The asset whose path equals `path` byte for byte, or nullptr. Allocates nothing.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

struct ServedAsset {
  int status = 404;  // 200, 404, or 500 when the stored bytes do not decompress
  std::string mime;
  std::string body;
  std::string content_security_policy;  // empty for anything but an HTML page
};

// Answers a request path ("/confirm.html?text=…"): the query is dropped, the rest must name an
// asset exactly (no normalisation, so "/", "//index.html" or "/a/../b" are 404). An HTML page has
// each style-nonce placeholder replaced by a fresh nonce and carries the policy with the script
// hashes and those nonces.
ServedAsset serve_asset(const AssetTable& table, std::string_view request_path);

// The program's own front end; defined by the generated tolvdl_assets library.
const AssetTable& embedded_assets();

}  // namespace tolvdl::base
