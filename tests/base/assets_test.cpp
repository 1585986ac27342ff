/*
 * Checks the embedded asset table and the serving of files from it: exact path look-up, types,
 * decompression, and the content security policy of HTML pages. A small fixture folder, embedded
 * by the same tool as the real front end, supplies the table, while the expected values are worked
 * out from the source files on disk. The helpers build on each other: sha256_source makes script
 * sources, nonces_written recovers the random nonces from a served page, and policy_with joins
 * both into the exact header expected. The last test compares the program's own table with the web
 * folder.
 */
#include "base/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvdl::testing {
// Built from tests/base/asset_fixture by the same embedder as the program's own table.
const base::AssetTable& fixture_assets();
}  // namespace tolvdl::testing

namespace tolvdl::base {
namespace {

using testing::fixture_assets;
using testing::read_text;

// The source folder is fixed at build time, so the tests read fixtures from the source tree
// whatever the working folder is.
const std::filesystem::path kSourceDir = TOLVDL_SOURCE_DIR;
const std::filesystem::path kFixtureDir = kSourceDir / "tests/base/asset_fixture";
// 16 bytes make six groups of three, the last one padded, and each group becomes four characters:
// 6 * 4 = 24.
constexpr std::size_t kNonceTextSize = 24;  // Base64 of 16 bytes, padded

std::string fixture(std::string_view relpath) {
  return read_text(kFixtureDir / relpath);
}

// Computed here from the text, apart from the embedder's own code.
std::string sha256_source(std::string_view text) {
  // sodium_init returns 1 when the library was already initialised, so repeated calls pass too;
  // only a negative result is a failure.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The encoded length includes the terminating zero, which the string concatenation below relies
  // on.
  char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

// The one plain "<script>…</script>" of a fixture page.
std::string inline_script_of(const std::string& page) {
  // 8 is the length of "<script>", so start is the first character of the text. The page must
  // contain that exact tag, without attributes.
  const auto start = page.find("<script>") + 8;
  return page.substr(start, page.find("</script>", start) - start);
}

// The order is part of the expectation: the table's global hashes and the policy text are compared
// with it item by item.
std::vector<std::string> global_sources() {
  return {sha256_source(fixture("assets/bridge.js")), sha256_source(fixture("assets/contract.js")),
          sha256_source(fixture("assets/app.js"))};
}

// Results are compared as whole strings, so the order of directives, sources and nonces matters,
// as does each space. Empty lists leave just the fixed sources.
std::string policy_with(const std::vector<std::string>& scripts,
                        const std::vector<std::string>& nonces) {
  std::string script_src = "script-src 'self' 'unsafe-inline'";
  for (const auto& source : scripts) script_src += " " + source;
  std::string style_src = "style-src 'self' 'unsafe-inline'";
  for (const auto& nonce : nonces) style_src += " 'nonce-" + nonce + "'";
  return "default-src 'self'; " + script_src + "; " + style_src +
         "; img-src 'self' data: https:; connect-src 'self' ipc: http://ipc.localhost";
}

// Checks that `body` is `original` with each placeholder replaced by a nonce of 16 random bytes,
// and returns those nonces in page order.
std::vector<std::string> nonces_written(const std::string& original, const std::string& body) {
  // The two texts are walked with separate positions, because a nonce and a placeholder may differ
  // in length. For "a", placeholder, "b", the first round checks "a", takes 24 characters from
  // body position 1 and moves at_body to 25; the search in original resumes just behind the
  // placeholder.
  std::vector<std::string> nonces;
  std::size_t from = 0;
  std::size_t at_body = 0;
  for (auto at = original.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = original.find(kStyleNoncePlaceholder, from)) {
    const std::string before = original.substr(from, at - from);
    EXPECT_EQ(body.substr(at_body, before.size()), before);
    const std::string nonce = body.substr(at_body + before.size(), kNonceTextSize);
    unsigned char bytes[32];
    std::size_t size = 0;
    // No characters are marked as ignorable and no end pointer is passed, so decoding succeeds
    // only if all 24 characters are valid Base64. The buffer of 32 exceeds the 18 bytes that 24
    // characters can yield at most.
    EXPECT_EQ(sodium_base642bin(bytes, sizeof bytes, nonce.data(), nonce.size(), nullptr, &size,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0)
        << nonce;
    EXPECT_EQ(size, 16u) << nonce;
    nonces.push_back(nonce);
    at_body += before.size() + kNonceTextSize;
    from = at + kStyleNoncePlaceholder.size();
  }
  // The rest after the last placeholder must match too. Without a placeholder this compares the
  // two texts in full.
  EXPECT_EQ(body.substr(at_body), original.substr(from));
  return nonces;
}

TEST(FixtureTable, HoldsEveryFileOnceSortedByPath) {
  const auto& table = fixture_assets();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtureDir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + entry.path().lexically_relative(kFixtureDir).generic_string();
    const EmbeddedAsset* asset = find_asset(table, path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
  }
  // Each file was found above, so an equal count rules out extra entries, provided that no path
  // occurs twice, which the next check ensures.
  EXPECT_EQ(table.assets.size(), files);
  // Looks for a neighbour pair that is not strictly rising; ">=" rather than ">" makes a duplicate
  // path fail as well.
  EXPECT_TRUE(std::adjacent_find(table.assets.begin(), table.assets.end(),
                                 [](const EmbeddedAsset& a, const EmbeddedAsset& b) {
                                   return a.path >= b.path;
                                 }) == table.assets.end());
  std::vector<std::string> globals(table.global_hashes.begin(), table.global_hashes.end());
  EXPECT_EQ(globals, global_sources());
}

TEST(ServeAsset, LooksUpExactPathsOnly) {
  const auto& table = fixture_assets();
  // Paths are not normalised or completed: dot segments, doubled or trailing slashes, another
  // case, folders and a fragment all miss. "?/index.html" misses because nothing stands before the
  // query.
  const std::string_view missing[] = {
      "",
      "/",
      "?/index.html",
      "index.html",
      "/index.html/",
      "//index.html",
      "/./index.html",
      "/assets/../index.html",
      "/assets//app.js",
      "/INDEX.html",
      "/index.htm",
      "/index.html#top",
      "/index.html ",
      "/assets",
      "/assets/",
      "/zz",
  };
  // A miss leaves the body, type and policy empty, so only the status tells what happened.
  for (const auto path : missing) {
    const ServedAsset served = serve_asset(table, path);
    EXPECT_EQ(served.status, 404) << path;
    EXPECT_EQ(served.body, "") << path;
    EXPECT_EQ(served.mime, "") << path;
    EXPECT_EQ(served.content_security_policy, "") << path;
  }
  // The query belongs to the request, not to the name; find_asset sees names only.
  EXPECT_EQ(find_asset(table, "/index.html?x=1"), nullptr);
  EXPECT_NE(find_asset(table, "/index.html"), nullptr);
}

TEST(ServeAsset, SendsFilesAsTheyAreWithTheirType) {
  struct Case {
    std::string request;
    std::string file;
    std::string mime;
  };
  // The query is cut at the first "?", even when it is empty or holds another one. The .txt row
  // shows a type without an entry of its own falling back to application/octet-stream.
  const Case cases[] = {
      {"/assets/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/app.js?v=2&x=?", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "assets/style.css", "text/css; charset=utf-8"},
      {"/assets/dot.svg", "assets/dot.svg", "image/svg+xml"},
      {"/assets/pixel.png", "assets/pixel.png", "image/png"},
      {"/assets/blob.bin", "assets/blob.bin", "application/octet-stream"},
      {"/data.json?", "data.json", "application/json"},
      {"/说明.txt", "说明.txt", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const ServedAsset served = serve_asset(fixture_assets(), c.request);
    EXPECT_EQ(served.status, 200) << c.request;
    EXPECT_EQ(served.mime, c.mime) << c.request;
    EXPECT_EQ(served.body, fixture(c.file)) << c.request;
    // Only HTML pages carry a policy; these types must leave it empty.
    EXPECT_EQ(served.content_security_policy, "") << c.request;
  }
}

TEST(ServeAsset, PageGetsItsHashesAndAFreshNoncePerPlaceholder) {
  const std::string page = fixture("index.html");
  auto scripts = global_sources();
  // The page's own script comes after the global ones, in the order the served policy lists them.
  scripts.push_back(sha256_source(inline_script_of(page)));

  const ServedAsset first = serve_asset(fixture_assets(), "/index.html");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.mime, "text/html; charset=utf-8");
  const auto nonces = nonces_written(page, first.body);
  ASSERT_EQ(nonces.size(), 2u);
  // Each placeholder gets its own nonce, even within one response.
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(first.content_security_policy, policy_with(scripts, nonces));

  const ServedAsset second = serve_asset(fixture_assets(), "/index.html");
  const auto again = nonces_written(page, second.body);
  ASSERT_EQ(again.size(), 2u);
  // Four different values across two requests show that nothing is reused from the earlier
  // response. The hashes stay the same, so scripts serves both comparisons.
  EXPECT_EQ(std::set<std::string>({nonces[0], nonces[1], again[0], again[1]}).size(), 4u);
  EXPECT_EQ(second.content_security_policy, policy_with(scripts, again));
}

TEST(ServeAsset, ConfirmationPageIsServedWithItsQuery) {
  const std::string page = fixture("confirm.html");
  auto scripts = global_sources();
  scripts.push_back(sha256_source(inline_script_of(page)));

  // Neither the escaped text nor the second "?" may disturb the look-up of /confirm.html, and the
  // page still gets its nonce and policy.
  const ServedAsset served =
      serve_asset(fixture_assets(), "/confirm.html?text=%E4%BD%A0%E5%A5%BD&from=x?y");
  ASSERT_EQ(served.status, 200);
  const auto nonces = nonces_written(page, served.body);
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(served.content_security_policy, policy_with(scripts, nonces));
}

TEST(ServeAsset, HashesEachInlineScriptAsTheBrowserReadsIt) {
  struct Case {
    std::string path;
    std::vector<std::string> scripts;  // texts of the inline scripts, in page order
  };
  const Case cases[] = {
      // Tags in any case, "src" only as a whole attribute name, ">" inside a quoted value,
      // "</scripts>" inside the text; commented and src= scripts and <script-list> are no scripts.
      {"/scan.html",
       {"upper()", "dataSrc()", "quoted()", "a = \"<script>\"; b = \"</scripts>\";", ""}},
      // The parser turns CR LF and CR into LF before the text is hashed.
      {"/crlf.html", {"\nfirst();\nsecond();\nthird();\n"}},
  };
  for (const auto& c : cases) {
    const std::string page = fixture(c.path.substr(1));
    std::vector<std::string> expected;
    for (const auto& script : c.scripts) {
      // Only this page holds its script texts literally. The expected text for /crlf.html has its
      // line ends already converted, so a search in the raw page could miss it.
      if (c.path == "/scan.html") {  // tie the expected texts to the fixture
        EXPECT_NE(page.find(">" + script + "</"), std::string::npos) << script;
      }
      expected.push_back(sha256_source(script));
    }
    const EmbeddedAsset* asset = find_asset(fixture_assets(), c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    // Compares the hashes stored in the table, apart from the policy, so a wrong hash shows up as
    // such and not just as a differing header.
    EXPECT_EQ(std::vector<std::string>(asset->script_hashes.begin(), asset->script_hashes.end()),
              expected)
        << c.path;

    const ServedAsset served = serve_asset(fixture_assets(), c.path);
    EXPECT_EQ(served.body, page) << c.path;  // no placeholder: the page goes out untouched
    auto scripts = global_sources();
    scripts.insert(scripts.end(), expected.begin(), expected.end());
    EXPECT_EQ(served.content_security_policy, policy_with(scripts, {})) << c.path;
  }
}

TEST(ServeAsset, DamagedBytesAreAServerErrorNotACrash) {
  const EmbeddedAsset* page = find_asset(fixture_assets(), "/index.html");
  ASSERT_NE(page, nullptr);
  // A copy of the compressed page, from which the damaged variants are made, so the table itself
  // stays as it is.
  const std::vector<unsigned char> whole(page->brotli.begin(), page->brotli.end());
  // A complete stream with one byte behind it: decompression must also insist that the input ends
  // where the stream does.
  std::vector<unsigned char> trailing = whole;
  trailing.push_back(0);
  const std::vector<unsigned char> garbage(64, 0xff);
  // A view into whole, not a copy, so whole must stay alive and unchanged while the table below is
  // in use.
  const std::span<const unsigned char> truncated(whole.data(), whole.size() / 2);

  // Empty, cut off, overlong and meaningless input, then the intact bytes as a control. The paths
  // rise as in an embedded table.
  const EmbeddedAsset assets[] = {
      {"/a", "text/html; charset=utf-8", {}, {}},
      {"/b", "text/html; charset=utf-8", truncated, {}},
      {"/c", "text/html; charset=utf-8", trailing, {}},
      {"/d", "application/json", garbage, {}},
      {"/e", "text/html; charset=utf-8", whole, {}},
  };
  const AssetTable table{assets, {}};
  for (const auto path : {"/a", "/b", "/c", "/d"}) {
    const ServedAsset served = serve_asset(table, path);
    EXPECT_EQ(served.status, 500) << path;
    EXPECT_EQ(served.body, "") << path;
    EXPECT_EQ(served.content_security_policy, "") << path;
  }
  // The intact bytes in the same hand-built table do decompress, without global hashes.
  const ServedAsset intact = serve_asset(table, "/e");
  // The control shows that the 500s come from the bytes and not from the hand-built table. It was
  // given no script hashes, so the policy holds just the nonces.
  ASSERT_EQ(intact.status, 200);
  const auto nonces = nonces_written(fixture("index.html"), intact.body);
  EXPECT_EQ(intact.content_security_policy, policy_with({}, nonces));
}

TEST(EmbeddedAssets, HoldsTheFrontEndFolderAsWritten) {
  const std::filesystem::path web = kSourceDir / "web";
  const ServedAsset contract = serve_asset(embedded_assets(), "/contract.json");
  ASSERT_EQ(contract.status, 200);
  EXPECT_EQ(contract.mime, "application/json");
  EXPECT_EQ(contract.body, read_text(web / "contract.json"));
  EXPECT_EQ(contract.content_security_policy, "");

  // Files added to web/ later must reach the table without touching the build files.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    const std::string relpath = entry.path().lexically_relative(web).generic_string();
    // Skips hidden files and whatever lies in hidden folders: ".cache/a" starts with a dot,
    // "img/.x" contains "/.". Other regular files must be in the table.
    if (!entry.is_regular_file() || relpath.starts_with('.') ||
        relpath.find("/.") != relpath.npos) {
      continue;
    }
    ++files;
    EXPECT_NE(find_asset(embedded_assets(), "/" + relpath), nullptr) << relpath;
  }
  // Equal counts also catch the reverse case, an entry whose file is hidden or no longer in web/.
  EXPECT_EQ(embedded_assets().assets.size(), files);
}

}  // namespace
}  // namespace tolvdl::base
