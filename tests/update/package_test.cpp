/*
 * Checks the download of an update package to its target file, and the helpers for progress
 * spacing, digests and file names. The download tests script a local host, run `download_package`
 * and then look at three things: the returned error, the progress events a fake shell recorded,
 * and what is left under the target name. Rules added to the host stay in force for the rest of a
 * test unless given a count, so their order matters. A shell keeps its events too, which is why
 * some checks use a new one.
 */
#include "update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "base/text.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace tolvdl::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvdl::testing::FakeShell;
using tolvdl::testing::FileHost;
using tolvdl::testing::TempDir;

using Event = std::pair<std::uint64_t, std::uint64_t>;  // received, total

// The first gap takes the size that was seen and the second the cap, so 1000 bytes against a cap
// of 999 read as "1000 / 999".
constexpr std::string_view kSizeText = "更新包大小不符（{} / {} 字节），可能下载不完整，请重试";

// Returns an optional because a download without any cap is a case of its own, different from a
// cap of 0 bytes.
std::optional<SizeCap> cap(std::uint64_t bytes) {
  return SizeCap{bytes, kSizeText};
}

// Reduces the shell's record to pairs, in the order they were sent, and skips events of other
// names. It also checks the shape of each progress event: the phase, `received` and `total`, and
// nothing else.
std::vector<Event> progress_events(const FakeShell& shell) {
  std::vector<Event> events;
  for (const auto& event : shell.events()) {
    if (event.name != kProgressEvent) continue;
    EXPECT_EQ(event.payload["phase"], "downloading");
    EXPECT_EQ(event.payload.size(), 3u);
    events.emplace_back(event.payload["received"].get<std::uint64_t>(),
                        event.payload["total"].get<std::uint64_t>());
  }
  return events;
}

// A value is shown once it lies at least one step past the last value shown, or when it equals the
// total. The distance counts from the last shown value, not from multiples of the step.
TEST(ProgressSpacing, ShowsEveryQuarterMebibyteAndTheTotal) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> pieces;
    std::vector<std::uint64_t> shown;
  };
  // In the first case 200000 is still under the step of 262144, so 300000 is shown, then 600000;
  // 700000 is too close, and 786432 appears because it is the total. With a total of 0 only the
  // step counts. In the last case 10 is shown as the total, and the 15 that follows is neither a
  // step further nor equal to it.
  const Case cases[] = {
      {786432,
       {100000, 100000, 100000, 100000, 100000, 100000, 100000, 86432},
       {300000, 600000, 786432}},
      {100, {100}, {100}},
      {100, {60, 40}, {100}},
      {kProgressStep, {kProgressStep - 1, 1}, {kProgressStep}},
      {0, {kProgressStep - 1, 1, 5}, {kProgressStep}},
      {1000, {600, 600}, {}},  // past the total, never equal to it
      {10, {4, 6, 5}, {10}},
  };
  for (const auto& c : cases) {
    ProgressSpacing spacing(c.total);
    std::vector<std::uint64_t> shown;
    for (auto piece : c.pieces) {
      if (auto value = spacing.add(piece)) shown.push_back(*value);
    }
    EXPECT_EQ(shown, c.shown) << c.total;
  }
}

// `target` is built from `temp`, so `temp` has to be declared before it. The target does not exist
// at the start of a test; the tests that need something there place it themselves.
class DownloadPackage : public ::testing::Test {
 protected:
  // The base ends in "/api", yet a package address such as "/files/p" is resolved from the host's
  // root, not below that path.
  api::ApiClient client(const std::string& base_url) const {
    api::ApiClient c{base_url + "/api", "device-test-1", std::string("token")};
    c.request_limit = 5s;
    return c;
  }
  api::ApiClient client() const { return client(host.base_url()); }
  // Uses one number both as the expected size and as the cap, as fits a manifest that states the
  // size. Tests where the two differ call `download_package` directly.
  std::expected<void, std::string> download(std::string_view address, std::uint64_t expected) {
    return download_package(shell, client(), address, expected, target, cap(expected));
  }

  TempDir temp;
  fs::path target = temp / "tolvdl-2.1.0";
  FakeShell shell;
  FileHost host;
};

// The first event, 0 of 100, comes before any byte has arrived; the second is the total. User
// agent and range must both be missing from the request.
TEST_F(DownloadPackage, ResolvesARelativeAddressAndSendsNoHeaderOfItsOwn) {
  const std::string content = tolvdl::testing::make_content(100);
  host.serve("/files/p", content);
  ASSERT_TRUE(download("/files/p", 100));
  EXPECT_EQ(tolvdl::testing::read_text(target), content);
  EXPECT_EQ(progress_events(shell), (std::vector<Event>{{0, 100}, {100, 100}}));
  const auto served = host.served("/files/p");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].user_agent, "");
  EXPECT_EQ(served[0].range_header, std::nullopt);

  // An absolute address goes out unchanged.
  FakeShell absolute;
  ASSERT_TRUE(download_package(absolute, client(), host.url("/files/p"), 100, target, cap(100)));
  EXPECT_EQ(host.served("/files/p").size(), 2u);
}

// The start event always uses the manifest's size, as no answer is there yet. After that a stated
// Content-Length takes over: 5000 becomes 1000 in the second event.
TEST_F(DownloadPackage, TakesTheTotalFromContentLengthElseFromTheManifest) {
  const std::string content = tolvdl::testing::make_content(1000);
  host.serve("/files/p", content);

  ASSERT_TRUE(download("/files/p", 5000));  // the answer states 1000
  EXPECT_EQ(progress_events(shell), (std::vector<Event>{{0, 5000}, {1000, 1000}}));

  FakeShell without_length;
  // This rule has no count, so it also covers the next download in this test, which depends on an
  // answer without a length.
  host.add_rule(tolvdl::testing::any_request(), tolvdl::testing::no_content_length());
  ASSERT_TRUE(download_package(without_length, client(), "/files/p", 1000, target, cap(1000)));
  EXPECT_EQ(progress_events(without_length), (std::vector<Event>{{0, 1000}, {1000, 1000}}));

  // Nothing corrects the total of 5000 here. The 1000 bytes are below the step and never equal the
  // total, so only the start event is sent, and the download still succeeds: a short package is
  // not refused at this point.
  FakeShell short_expectation;
  ASSERT_TRUE(download_package(short_expectation, client(), "/files/p", 5000, target, cap(5000)));
  EXPECT_EQ(progress_events(short_expectation), (std::vector<Event>{{0, 5000}}));
  EXPECT_EQ(tolvdl::testing::read_text(target), content);
}

// Three steps make 786432 bytes, sent in pieces of 100000. At most four events can follow from
// that: the start and one for each step's worth of bytes.
TEST_F(DownloadPackage, SpacesTheEventsOfALargeBody) {
  const std::size_t size = kProgressStep * 3;
  host.serve("/files/big", tolvdl::testing::make_content(size, 7));
  host.add_rule(tolvdl::testing::any_request(), tolvdl::testing::drip(100000, 1ms));
  ASSERT_TRUE(download("/files/big", size));
  const auto events = progress_events(shell);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (Event{0, size}));
  EXPECT_EQ(events.back(), (Event{size, size}));
  EXPECT_LE(events.size(), 4u);
  // Only the final event may follow its predecessor by less than a step, since the total is shown
  // at whatever distance.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const bool spaced = events[i].first - events[i - 1].first >= kProgressStep;
    EXPECT_TRUE(spaced || events[i].first == size) << events[i].first;
  }
  EXPECT_EQ(tolvdl::testing::read_text(target), host.content("/files/big"));
}

// Each rule here is good for one request, after which the host serves the file normally again. The
// steps run in order on the same target: the 404 must leave the earlier file in place before the
// cut transfer removes it.
TEST_F(DownloadPackage, NamesTheStepThatFailed) {
  host.serve("/files/p", tolvdl::testing::make_content(4096));
  tolvdl::testing::write_text(target, "earlier");

  host.add_rule(tolvdl::testing::on_path("/files/p"), tolvdl::testing::refuse(404, "gone"), 1);
  EXPECT_EQ(download("/files/p", 4096).error(), "下载失败（HTTP 404）");
  EXPECT_EQ(tolvdl::testing::read_text(target), "earlier");  // not touched before the status

  host.add_rule(tolvdl::testing::on_path("/files/p"), tolvdl::testing::close_early(1000), 1);
  const auto cut = download("/files/p", 4096);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("下载中断: ")) << cut.error();
  EXPECT_FALSE(fs::exists(target));  // no part is kept once the file was made

  // A connection that fails gets the text for a failed request, while a cut body gets the one for
  // an interrupted download; the two must not be mixed up.
  api::ApiClient refused = client();
  refused.base = "http://127.0.0.1:" + std::to_string(tolvdl::testing::closed_port()) + "/api";
  const auto no_answer = download_package(shell, refused, "/files/p", 1, target, cap(1));
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(no_answer.error().starts_with("下载请求失败: ")) << no_answer.error();

  // The parent folder "none" does not exist and is not created by the download, so making the file
  // is what fails.
  const auto no_folder =
      download_package(shell, client(), "/files/p", 4096, temp / "none" / "p", cap(4096));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("创建临时文件失败: ")) << no_folder.error();
}

// This server records the raw header list, so the test can count the headers and catch any the
// HTTP library would add by itself, such as a user agent or Accept.
TEST_F(DownloadPackage, TheRequestCarriesNoHeaderButTheHost) {
  tolvdl::testing::LoopbackServer server([](const tolvdl::testing::RecordedRequest&) {
    return tolvdl::testing::text_response(200, "package");
  });
  ASSERT_TRUE(download_package(shell, client(server.base_url()), "/files/p", 7, target, cap(7)));
  EXPECT_EQ(tolvdl::testing::read_text(target), "package");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/files/p");
  ASSERT_EQ(requests[0].headers.size(), 1u);
  EXPECT_EQ(requests[0].headers[0].name, "Host");
}

// The redirect is followed to the content, and its own answer leaves no trace in the events: just
// 0 and 300 of 300.
TEST_F(DownloadPackage, FollowsRedirectsAndRefusesA3xxAnswerWithOrWithoutItsBody) {
  const std::string content = tolvdl::testing::make_content(300);
  host.serve("/files/p", content);
  host.add_rule(tolvdl::testing::on_path("/files/old"), tolvdl::testing::redirect("/files/p", 301));
  ASSERT_TRUE(download("/files/old", 300));
  EXPECT_EQ(tolvdl::testing::read_text(target), content);
  EXPECT_EQ(progress_events(shell), (std::vector<Event>{{0, 300}, {300, 300}}));

  // A 3xx without a Location is the answer itself, whether or not its body arrives whole.
  tolvdl::testing::LoopbackServer server([](const tolvdl::testing::RecordedRequest& request) {
    auto answer = tolvdl::testing::text_response(300, "choose one");
    if (request.path() == "/cut") answer.close_after_body_bytes = 0;
    return answer;
  });
  // For "/cut" the connection closes before the first body byte. The status must still decide,
  // with the same text as for the whole body, and the earlier file stays because no file is made
  // for an answer with this status.
  for (const char* path : {"/whole", "/cut"}) {
    SCOPED_TRACE(path);
    tolvdl::testing::write_text(target, "earlier");
    EXPECT_EQ(download_package(shell, client(server.base_url()), path, 10, target, cap(10)).error(),
              "下载失败（HTTP 300）");
    EXPECT_EQ(tolvdl::testing::read_text(target), "earlier");
  }
}

// One header of 204800 bytes is more than the client accepts. The failure belongs to the request
// and comes before any file is made.
TEST_F(DownloadPackage, AHeadLineTooLongToReadIsSaidSo) {
  tolvdl::testing::LoopbackServer server([](const tolvdl::testing::RecordedRequest&) {
    auto answer = tolvdl::testing::text_response(200, "package");
    answer.headers.push_back({"X-Padding", std::string(200 << 10, 'a')});
    return answer;
  });
  EXPECT_EQ(
      download_package(shell, client(server.base_url()), "/files/p", 7, target, cap(7)).error(),
      "下载请求失败: 服务器返回的响应头过长");
  EXPECT_FALSE(fs::exists(target));
}

// The request limit bounds connecting and the wait for the answer; a package on a slow link
// takes what time it needs, and only a body that stops flowing ends the transfer.
TEST_F(DownloadPackage, TheAnswerMustComeInTimeTheBodyOnlyMustNotStall) {
  const std::string content = tolvdl::testing::make_content(4096, 5);
  host.serve("/files/p", content);
  api::ApiClient quick = client();
  quick.request_limit = 300ms;

  // Each rule in this test serves one request, so every download meets exactly the behaviour added
  // just before it.
  host.add_rule(tolvdl::testing::any_request(), tolvdl::testing::stall_before_headers(), 1);
  const auto silent = download_package(shell, quick, "/files/p", 4096, target, cap(4096));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("下载请求失败: ")) << silent.error();

  // Each body takes longer than the request limit, as the host holds it: paused once for three
  // times the limit, or dripped in pieces. The stall guard keeps its real length.
  const tolvdl::testing::Behaviour slow[] = {
      tolvdl::testing::stall_mid_body(1000, 3 * quick.request_limit),
      tolvdl::testing::drip(512, quick.request_limit / 2),
  };
  for (const auto& behaviour : slow) {
    host.add_rule(tolvdl::testing::any_request(), behaviour, 1);
    const auto arrived = download_package(shell, quick, "/files/p", 4096, target, cap(4096));
    ASSERT_TRUE(arrived) << arrived.error();
    EXPECT_EQ(tolvdl::testing::read_text(target), content);
  }

  // A body that stops is given up once no byte came for the stall limit; no part stays.
  host.add_rule(tolvdl::testing::any_request(), tolvdl::testing::stall_mid_body(1000), 1);
  // Only this call shortens the stall limit, to 1 second, which also appears in the expected text.
  // The stream handle is passed merely because the limits come after it in the parameter list.
  const auto stalled = download_package(shell, quick, "/files/p", 4096, target, cap(4096),
                                        download::new_stream_handle, PackageLimits{.stall = 1s});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "下载中断: 超过 1 秒没有收到数据");
  EXPECT_FALSE(fs::exists(target));
}

// What holds the package's name is never written through or opened: a link (symbolic or hard)
// to a user's file, a FIFO, an earlier package. It gives the name up and keeps its bytes; a
// folder there is refused.
TEST_F(DownloadPackage, WhatHoldsThePackagesNameIsReplacedNotWrittenThrough) {
  const std::string content = tolvdl::testing::make_content(4096, 6);
  host.serve("/files/p", content);
  const fs::path users = temp / "user-notes.txt";
  const std::string users_bytes = "the user's own notes, not a package";
  tolvdl::testing::write_text(users, users_bytes);
  const std::string users_digest = tolvdl::testing::sha256_hex(users_bytes);

  // `place` puts one kind of entry under the target name. The symbolic and hard links lead to the
  // user's file, so a download that opened the name for writing would change that file's bytes.
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(users, target); }},
      {"dangling link", [&] { fs::create_symlink(temp / "no-such-file", target); }},
      {"hard link", [&] { fs::create_hard_link(users, target); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
      {"earlier package", [&] { tolvdl::testing::write_text(target, "an older package"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous round left, and only the name: for a link, the file it leads to
    // stays. Without this, creating the next entry would fail because the name is taken.
    fs::remove(target);
    c.place();
    // Opening a FIFO for writing blocks until someone reads from it. The download therefore runs
    // on its own thread, so that a hang becomes a failed check after 30 seconds and not a stuck
    // program.
    auto running = std::async(std::launch::async, [&] { return download("/files/p", 4096); });
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the download waits on what holds the name";
      // A reader lets a writer that opened the FIFO go on, so that the test can end.
      tolvdl::testing::read_text(target);
    }
    const auto done = running.get();
    ASSERT_TRUE(done) << done.error();
    // `symlink_status` looks at the name itself and does not follow a link, so a link left in
    // place would not pass as a regular file. A link count of 1 shows that the package is a new
    // file, no longer tied to the user's.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    EXPECT_EQ(tolvdl::testing::read_text(target), content);
    EXPECT_EQ(tolvdl::testing::sha256_hex(tolvdl::testing::read_text(users)), users_digest);
  }

  // A folder is the one thing that is not replaced: the download fails when making its file, and
  // the folder remains.
  fs::remove(target);
  fs::create_directory(target);
  const auto refused = download("/files/p", 4096);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("创建临时文件失败: ")) << refused.error();
  EXPECT_TRUE(fs::is_directory(target));
}

// Each oversized answer must be given up as soon as it shows itself to be over 79 bytes. The size
// named in the error text tells how far the download got before it stopped.
TEST_F(DownloadPackage, GivesUpOnAPackagePastItsCapAtTheFirstSignAndKeepsNoPart) {
  tolvdl::testing::serve_oversized(host);
  api::ApiClient patient = client();
  // Only a hang bound: a client that read on would stall at the host's held byte and end on it
  // with another text.
  patient.request_limit = 120s;
  for (const auto& oversized : tolvdl::testing::kOversizedPaths) {
    SCOPED_TRACE(oversized.path);
    FakeShell events;
    const auto refused = download_package(events, patient, oversized.path, 79, target, cap(79));
    ASSERT_FALSE(refused);
    // The size is read back out of the text first, because it depends on how the answer reveals
    // its excess; the full text is then rebuilt from it and compared.
    const auto seen = tolvdl::testing::reported_size(refused.error());
    ASSERT_TRUE(seen) << refused.error();
    EXPECT_TRUE(tolvdl::testing::stopped_at_first_sign(oversized, 79, *seen)) << *seen;
    EXPECT_EQ(refused.error(), base::fill(kSizeText, {std::to_string(*seen), "79"}));
    EXPECT_EQ(progress_events(events), (std::vector<Event>{{0, 79}}));  // nothing was written
    EXPECT_FALSE(fs::exists(target));
  }
  // One request for each path: a refusal for size is not tried again.
  EXPECT_EQ(host.request_count(), std::size(tolvdl::testing::kOversizedPaths));
}

// The expected size is 10 throughout and plays no part in the refusal; only the cap argument does.
TEST_F(DownloadPackage, TheCapAllowsItsOwnSizeAndAShorterPackage) {
  const std::string content = tolvdl::testing::make_content(1000, 4);
  host.serve("/files/p", content);
  host.serve("/files/bare", content);
  host.add_rule(tolvdl::testing::on_path("/files/bare"), tolvdl::testing::no_content_length());
  struct Case {
    const char* path;
    std::optional<SizeCap> cap;
    std::optional<std::string> refusal;
  };
  // A cap of 1000 lets 1000 bytes pass, and 999 refuses them, with or without a stated length. A
  // cap of 0 is a real limit, while no cap at all lets everything through. Even against 0 the text
  // names 1000 bytes, so the count takes in the whole piece that crossed the cap.
  const Case cases[] = {
      {"/files/p", cap(1000), std::nullopt},
      {"/files/bare", cap(1000), std::nullopt},
      {"/files/p", cap(5000), std::nullopt},  // a shorter package is the size check's to refuse
      {"/files/bare", cap(5000), std::nullopt},
      {"/files/p", std::nullopt, std::nullopt},  // an unknown size caps nothing
      {"/files/p", cap(999), base::fill(kSizeText, {"1000", "999"})},
      {"/files/bare", cap(999), base::fill(kSizeText, {"1000", "999"})},
      {"/files/bare", cap(0), base::fill(kSizeText, {"1000", "0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.cap ? std::to_string(c.cap->bytes) : "none"));
    // Puts a known file back before each case, so a refusal can be seen to remove it. This differs
    // from an HTTP error, which leaves the earlier file alone.
    tolvdl::testing::write_text(target, "earlier");
    const auto done = download_package(shell, client(), c.path, 10, target, c.cap);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
      EXPECT_FALSE(fs::exists(target));  // neither the earlier file nor a part
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(tolvdl::testing::read_text(target), content);
    }
  }
}

// The large file has 24593 bytes, 17 more than three blocks of 8192, so a reader that works in
// such blocks must also take in a short last one. The folder gives the read error and not the open
// error, as on Linux a folder can be opened but not read like a file.
TEST(Sha256File, DigestsTheWholeFileInLowerCaseHex) {
  TempDir temp;
  const std::string large = tolvdl::testing::make_content(8192 * 3 + 17, 3);
  tolvdl::testing::write_text(temp / "abc", "abc");
  tolvdl::testing::write_text(temp / "empty", "");
  tolvdl::testing::write_text(temp / "large", large);
  EXPECT_EQ(sha256_file(temp / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(temp / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(temp / "large"), tolvdl::testing::sha256_hex(large));
  EXPECT_TRUE(sha256_file(temp / "missing").error().starts_with("打开文件失败: "));
  EXPECT_TRUE(sha256_file(temp.path()).error().starts_with("读取文件失败: "));
}

// Digests are compared without regard to letter case but otherwise strictly: a leading space, a
// missing digit or one wrong digit makes them differ.
TEST(PackageNames, CompareDigestsAndReduceVersions) {
  EXPECT_TRUE(digest_matches("ab12ef", "AB12EF"));
  EXPECT_TRUE(digest_matches("", ""));
  EXPECT_FALSE(digest_matches("ab12ef", " ab12ef"));
  EXPECT_FALSE(digest_matches("ab12ef", "ab12e"));
  EXPECT_FALSE(digest_matches("ab12ef", "ab12eg"));

  // Letters, digits, dots, hyphens and plus signs stay; slashes, backslashes, white space and
  // non-ASCII bytes are dropped. Dots may remain, as in "....etcx", because without separators
  // they cannot form a path step.
  const std::pair<std::string_view, std::string_view> versions[] = {
      {"2.1.0-beta+5", "2.1.0-beta+5"},
      {"../../etc/x", "....etcx"},
      {"a/b\\c", "abc"},
      {"2.1 \n\xE4\xB8\x80", "2.1"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& [version, reduced] : versions) {
    EXPECT_EQ(file_name_version(version), reduced) << version;
    // The reduced version is always set between "tolvdl-" and the ending, so even ".." gives a
    // plain file name, "tolvdl-...apk", directly in the given folder. An empty version gives
    // "tolvdl-.apk".
    const fs::path path = package_path("/u", version, ".apk");
    EXPECT_EQ(path.parent_path(), "/u") << version;
    EXPECT_EQ(path.filename(), "tolvdl-" + std::string(reduced) + ".apk") << version;
  }
}

// With no cache folder known, the look-up fails with a fixed text. Otherwise the call itself
// creates the folder with all its parents, which is why the folder check must come after it.
TEST(PackageNames, TheUpdatesFolderLivesInTheCacheFolder) {
  TempDir temp;
  platform::UserFolders folders;
  EXPECT_EQ(updates_dir(folders).error(), "取缓存目录失败: 无法确定缓存文件夹");
  folders.cache_home = temp / "cache";
  EXPECT_EQ(updates_dir(folders), temp / "cache" / "net.tolv.quorveldl" / "updates");
  EXPECT_TRUE(fs::is_directory(temp / "cache" / "net.tolv.quorveldl" / "updates"));
  // A regular file stands where the cache folder should be, so no folder can be created below it
  // and the creation error is returned.
  tolvdl::testing::write_text(temp / "blocked", "x");
  folders.cache_home = temp / "blocked";
  EXPECT_TRUE(updates_dir(folders).error().starts_with("建更新目录失败: "));
}

}  // namespace
}  // namespace tolvdl::update
