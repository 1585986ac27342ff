// Build-time embedder: turns front-end files into a C++ source holding a sorted asset table
// (Brotli bytes, MIME types, script hashes for the content-security policy) that
// src/base/assets.cpp serves without reading anything from disk.
//
//   tolvdl_embed --output FILE --function QUALIFIED_NAME ROOT RELPATH [ROOT RELPATH]...
//
// Each file ROOT/RELPATH becomes the asset "/" + RELPATH.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Brotli's highest quality: slow to compress, but that cost is paid at build time only.
constexpr int kBrotliQuality = 11;
// Affects only the line layout of the generated source, not the data.
constexpr int kBytesPerLine = 20;

// Scripts every page loads from files; their hashes go into every page's policy, in this order.
constexpr std::string_view kGlobalScripts[] = {"assets/bridge.js", "assets/contract.js",
                                               "assets/app.js"};

// The text flag picks Brotli's text or generic mode in compress; it plays no part in the MIME type
// that is written out.
struct MimeType {
  std::string_view extension;
  std::string_view mime;
  bool text;
};

// Extensions must be listed in lower case, because mime_type lowers the file's extension before
// comparing it with these.
constexpr MimeType kMimeTypes[] = {
    {"html", "text/html; charset=utf-8", true},
    {"css", "text/css; charset=utf-8", true},
    {"js", "text/javascript; charset=utf-8", true},
    {"json", "application/json", true},
    {"png", "image/png", false},
    {"svg", "image/svg+xml", true},
    {"ico", "image/x-icon", false},
};
constexpr MimeType kUnknownType = {"", "application/octet-stream", false};

// The type pointer refers to a constant table entry, so it stays valid while assets are moved and
// sorted. Hashes are filled in for HTML pages only and keep page order.
struct Asset {
  std::string path;
  const MimeType* type = nullptr;
  std::string brotli;
  std::vector<std::string> script_hashes;
};

using Result = std::expected<void, std::string>;

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 sequences pass through
// untouched.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Case-insensitive on the text side only: lower_word must already be lower case. It tests a
// prefix, so callers check for themselves where the name ends.
bool matches_at(std::string_view text, std::size_t at, std::string_view lower_word) {
  // Clamping the offset keeps the unsigned subtraction from wrapping: offset 10 in a text of 6
  // leaves 0 characters, not a huge count.
  if (text.size() - std::min(at, text.size()) < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (lower(text[at + i]) != lower_word[i]) return false;
  }
  return true;
}

// "<script" or "</script" ends its tag name only at a space, "/" or ">".
bool tag_name_ends(std::string_view text, std::size_t at) {
  return at < text.size() && (is_html_space(text[at]) || text[at] == '/' || text[at] == '>');
}

// The HTML parser turns CR LF and lone CR into LF before a script's text exists; the browser
// hashes that text, so ours must too.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      // Skips the LF of a CR LF pair so it yields one newline: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Reads the attributes of a start tag from just after its name; returns the offset after ">"
// and whether one of them is "src".
std::expected<std::pair<std::size_t, bool>, std::string> read_start_tag(std::string_view html,
                                                                        std::size_t at) {
  bool has_src = false;
  for (;;) {
    while (at < html.size() && (is_html_space(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size()) return std::unexpected("unterminated <script> tag");
    if (html[at] == '>') return std::pair{at + 1, has_src};
    // Stepping over the first character unconditionally also guarantees progress on each round,
    // whatever that character is.
    const std::size_t name_start = at++;  // a leading "=" belongs to the name
    while (at < html.size() && !is_html_space(html[at]) && html[at] != '/' && html[at] != '>' &&
           html[at] != '=') {
      ++at;
    }
    const std::string_view name = html.substr(name_start, at - name_start);
    // The length test is needed because matches_at accepts prefixes; without it "srcset" would
    // count as "src".
    if (name.size() == 3 && matches_at(name, 0, "src")) has_src = true;
    while (at < html.size() && is_html_space(html[at])) ++at;
    // An attribute without a value, such as "async" in "<script async src=x>". The spaces after it
    // are already skipped, so the next round starts at "src".
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_html_space(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
      // A quoted value runs to the same kind of quote, so a ">" or the other quote inside it does
      // not end the tag.
      const std::size_t close = html.find(html[at], at + 1);
      if (close == std::string_view::npos) return std::unexpected("unterminated attribute value");
      at = close + 1;
    } else {
      while (at < html.size() && !is_html_space(html[at]) && html[at] != '>') ++at;
    }
  }
}

// The text of every <script> element without a src attribute, in page order. Comments are
// skipped; a script's text runs to the first "</script" that ends a tag name.
std::expected<std::vector<std::string>, std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos).starts_with("<!--")) {
      const std::size_t end = html.find("-->", pos + 4);
      // A comment that is never closed swallows the rest of the page, so the scripts found so far
      // are the whole result.
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // Names that merely start alike, such as "<scripted>", are passed over; moving one character
    // on lets the search resume at the next "<".
    if (!matches_at(html, pos, "<script") || !tag_name_ends(html, pos + 7)) {
      ++pos;
      continue;
    }
    const auto tag = read_start_tag(html, pos + 7);
    if (!tag) return std::unexpected(tag.error());
    const auto [text_start, has_src] = *tag;
    std::size_t end = text_start;
    // Both conditions matter: "</scripts>" inside the text does not end the script. A page that
    // stops right after "</script" has no character to end the name, so it is reported as
    // unterminated.
    while (end < html.size() &&
           !(matches_at(html, end, "</script") && tag_name_ends(html, end + 8))) {
      ++end;
    }
    if (end >= html.size()) return std::unexpected("<script> element without </script>");
    // A script with src contributes no hash here, yet its text is still scanned, so that markup
    // inside it is not taken for further tags.
    if (!has_src) scripts.push_back(normalise_newlines(html.substr(text_start, end - text_start)));
    // Resumes just after the name of the end tag; the search for the next "<" passes over what is
    // left of it.
    pos = end + 8;
  }
  return scripts;
}

// Builds a source expression for the content-security policy; the single quotes are part of its
// syntax. A 32-byte digest becomes 44 Base64 characters, and the buffer length also counts the
// terminating NUL, which lets it be appended as a C string.
std::string script_hash(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

// Returns a reference into the constant tables, never to a temporary, so run can keep its address
// in an Asset.
const MimeType& mime_type(std::string_view relpath) {
  // Only the last path segment is searched for a dot; otherwise "v1.2/readme" would get the
  // extension "2/readme".
  const std::size_t slash = relpath.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relpath : relpath.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kUnknownType;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), lower);
  for (const auto& type : kMimeTypes) {
    if (type.extension == extension) return type;
  }
  return kUnknownType;
}

std::expected<std::string, std::string> compress(const std::string& bytes, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // A bound of 0 means Brotli could give none, so a guess with some headroom is used. If that is
  // too small, the call below fails and is reported.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // which is why the string is cut to it afterwards.
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Paths must already be in the form the pages request them: no empty, "." or ".." segment,
// so that what the table holds is exactly what a request has to name.
bool valid_relpath(std::string_view relpath) {
  if (relpath.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relpath.find('/', start);
    // For the last segment end is npos, and substr clamps the resulting huge count to the end of
    // the text. "/a", "a//b" and "a/" each produce an empty segment and are refused.
    const std::string_view segment = relpath.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The name is pasted into the generated source, so each part between "::" must be an ASCII
// identifier. "a::b" passes; "::a" has an empty first part, and "a:b" fails on the single colon.
bool valid_qualified_name(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find("::", start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (const char c : part) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  // Binary mode keeps newlines as they are on disk, so hashes and compressed data cover the file's
  // exact bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only bad() signals a real read error.
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

// A C++ string literal of any bytes; octal escapes stop after three digits, so no following
// character can join them.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Plain char may be signed, which would make bytes from 0x80 up negative in the range test and
    // in the octal output.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      // Room for the backslash, three octal digits and the NUL; a newline byte becomes \012.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

// Expects assets already sorted by path, since the table is written in the given order. The index
// i ties each asset to its kBytes and kHashes arrays, which are written first because kAssets
// refers to them by name.
std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& globals,
                     std::string_view function) {
  std::ostringstream out;
  out << "// Generated by tolvdl_embed from " << assets.size()
      << " files; rebuilt whenever one of them changes.\n"
      << "#include <span>\n#include <string_view>\n\n#include \"base/assets.hpp\"\n\n"
      << "namespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "\n// " << assets[i].path << "\n";
    if (!assets[i].brotli.empty()) {
      out << "static const unsigned char kBytes" << i << "[] = {";
      for (std::size_t b = 0; b < assets[i].brotli.size(); ++b) {
        // Breaks the line before bytes 0, 20, 40 and so on. The casts below make the stream print
        // a number from 0 to 255 rather than a character.
        out << (b % kBytesPerLine == 0 ? "\n    " : " ")
            << static_cast<unsigned>(static_cast<unsigned char>(assets[i].brotli[b])) << ",";
      }
      out << "\n};\n";
    }
    // C++ has no zero-length arrays, so an empty list gets no array at all, and the entry that
    // would name it holds "{}" instead. The same goes for kAssets and kGlobalHashes below.
    if (!assets[i].script_hashes.empty()) {
      out << "constexpr std::string_view kHashes" << i << "[] = {\n";
      for (const auto& hash : assets[i].script_hashes) out << "    " << cpp_literal(hash) << ",\n";
      out << "};\n";
    }
  }
  if (!assets.empty()) {
    out << "\nconstexpr tolvdl::base::EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "    {" << cpp_literal(assets[i].path) << ", " << cpp_literal(assets[i].type->mime)
          << ", " << (assets[i].brotli.empty() ? "{}" : "kBytes" + std::to_string(i)) << ", "
          << (assets[i].script_hashes.empty() ? "{}" : "kHashes" + std::to_string(i)) << "},\n";
    }
    out << "};\n";
  }
  if (!globals.empty()) {
    out << "\nconstexpr std::string_view kGlobalHashes[] = {\n";
    for (const auto& hash : globals) out << "    " << cpp_literal(hash) << ",\n";
    out << "};\n";
  }
  out << "\nconstexpr tolvdl::base::AssetTable kTable{" << (assets.empty() ? "{}" : "kAssets")
      << ", " << (globals.empty() ? "{}" : "kGlobalHashes") << "};\n\n}  // namespace\n\n";

  // Splits at the last "::": "a::b::table" gives the namespace "a::b" and the function "table". A
  // name without "::" is defined in the global namespace.
  const std::size_t split = function.rfind("::");
  const std::string_view name =
      split == std::string_view::npos ? function : function.substr(split + 2);
  // The leading "::" in the return type makes lookup start at the global namespace, even if the
  // enclosing namespace has a nested tolvdl of its own.
  const std::string definition =
      "const ::tolvdl::base::AssetTable& " + std::string(name) + "() {\n  return kTable;\n}\n";
  if (split == std::string_view::npos) {
    out << definition;
  } else {
    const std::string_view space = function.substr(0, split);
    out << "namespace " << space << " {\n\n" << definition << "\n}  // namespace " << space << "\n";
  }
  return out.str();
}

// Written beside the target and renamed over it, so a failed run never leaves half a source.
Result write_output(const std::filesystem::path& output, const std::string& text) {
  std::error_code error;
  // A failure to create the folder is not reported here; it shows up when the partial file cannot
  // be written.
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), error);
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer before the state is checked, so an error on the last write, such
    // as a full disk, is caught before the rename.
    out.close();
    if (!out) return std::unexpected("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, output, error);
  if (error) return std::unexpected("cannot rename to " + output.string() + ": " + error.message());
  return {};
}

// Turns the arguments into assets, sorts them and writes the source. Output is written only as the
// last step, so an error in any input leaves the existing target untouched.
Result run(const std::vector<std::string_view>& args) {
  std::optional<std::string_view> output;
  std::optional<std::string_view> function;
  std::size_t i = 0;
  // Options take one value each and must come before the files; the loop leaves i at the first
  // ROOT. When an option is repeated, the last value wins.
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    if (args[i] == "--output") {
      output = args[i + 1];
    } else if (args[i] == "--function") {
      function = args[i + 1];
    } else {
      return std::unexpected("unknown option " + std::string(args[i]));
    }
  }
  // What remains must be ROOT RELPATH pairs. No pairs at all is accepted and yields an empty
  // table.
  if (!output || !function || (args.size() - i) % 2 != 0) {
    return std::unexpected(
        "usage: tolvdl_embed --output FILE --function QUALIFIED_NAME [ROOT RELPATH]...");
  }
  if (!valid_qualified_name(*function)) {
    return std::unexpected("not a qualified C++ name: " + std::string(*function));
  }

  std::vector<Asset> assets;
  std::map<std::string, std::string, std::less<>> global_hashes;  // relpath -> hash of its bytes
  for (; i < args.size(); i += 2) {
    const std::string_view root = args[i];
    const std::string_view relpath = args[i + 1];
    if (!valid_relpath(relpath)) return std::unexpected("bad asset path: " + std::string(relpath));
    // valid_relpath has already refused a leading "/", which would make this join drop the root.
    const std::filesystem::path file = std::filesystem::path(root) / relpath;
    auto bytes = read_bytes(file);
    if (!bytes) return std::unexpected(bytes.error());

    Asset asset{.path = "/" + std::string(relpath), .type = &mime_type(relpath)};
    auto compressed = compress(*bytes, asset.type->text);
    if (!compressed) return std::unexpected(compressed.error() + ": " + file.string());
    asset.brotli = std::move(*compressed);
    // Tests the start only, because the MIME text goes on with a charset.
    if (asset.type->mime.starts_with("text/html")) {
      const auto scripts = inline_scripts(*bytes);
      if (!scripts) return std::unexpected(scripts.error() + " in " + file.string());
      for (const auto& script : *scripts) asset.script_hashes.push_back(script_hash(script));
    }
    if (std::find(std::begin(kGlobalScripts), std::end(kGlobalScripts), relpath) !=
        std::end(kGlobalScripts)) {
      // Scripts loaded from files are hashed over their raw bytes, unlike inline text, whose
      // newlines are normalised first.
      global_hashes[std::string(relpath)] = script_hash(*bytes);
    }
    assets.push_back(std::move(asset));
  }

  // std::string compares as unsigned bytes, like std::string_view in the lookup.
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });
  // Relies on the sort, which puts equal paths side by side. Two roots that both supply
  // "index.html" end up here, as both would be served as "/index.html".
  const auto duplicate =
      std::adjacent_find(assets.begin(), assets.end(),
                         [](const Asset& a, const Asset& b) { return a.path == b.path; });
  if (duplicate != assets.end()) return std::unexpected("two files for " + duplicate->path);

  std::vector<std::string> globals;
  // Walks the constant list rather than the map, whose order is alphabetical and would put app.js
  // before bridge.js. A listed script that was not among the inputs is left out.
  for (const auto script : kGlobalScripts) {
    if (const auto found = global_hashes.find(script); found != global_hashes.end()) {
      globals.push_back(found->second);
    }
  }
  return write_output(*output, generate(assets, globals, *function));
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before its other functions are used; run relies on it for the
  // hashes.
  if (sodium_init() < 0) {
    std::cerr << "tolvdl_embed: libsodium failed to initialise\n";
    return 1;
  }
  // The views point into argv, which lives as long as the program, so no copies are needed.
  const auto result = run(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!result) {
    std::cerr << "tolvdl_embed: " << result.error() << "\n";
    // The non-zero exit status tells the calling build step that the asset source was not
    // produced.
    return 1;
  }
  return 0;
}
