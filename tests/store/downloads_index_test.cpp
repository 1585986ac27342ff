/*
 * Checks how the index of downloads is located, parsed, loaded and written back as JSON.
 * parse_download_index gives the entries or the reason for refusing them, and read_download_index
 * turns a refusal into an empty list. load_download_index also reports whether the file may be
 * written over, which is true for a missing file and false for one that is malformed or cannot be
 * read. write_download_index replaces the file through a temporary sibling, and its output reads
 * back as the same entries.
 */
#include "store/downloads_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support/temp_dir.hpp"

namespace tolvdl::store {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(DownloadIndex, IsTheFileDownloadsJsonInTheDataFolder) {
  EXPECT_EQ(downloads_index_path("/data/dir"), fs::path("/data/dir/downloads.json"));
}

// A bad entry is not skipped but empties the whole result. Through read_download_index a refused
// index therefore looks just like [], and telling them apart takes parse_download_index or
// load_download_index.
TEST(DownloadIndex, ReadsAllOrNothing) {
  const IndexEntry full{"/save/a.txt", "a.txt", 12, "dir/a.txt", 1700000000000};
  // rel_path may be left out and then reads as an empty string; given as null it spoils the index.
  const IndexEntry no_rel{"content://media/7", "照片.jpg", 0, "", 0};
  struct Case {
    std::string text;
    std::vector<IndexEntry> entries;  // empty: the whole index reads as empty
  };
  // Numbers must be written as unsigned 64-bit integers: 18446744073709551615 passes and one more
  // is refused. 1.0 and 1e3 are refused although their values are whole, and so is "1" in quotes.
  const Case cases[] = {
      {R"([{"id":"/save/a.txt","name":"a.txt","bytes":12,"rel_path":"dir/a.txt","time":1700000000000}])",
       {full}},
      {" \n[ {\"time\":0, \"bytes\":0, \"name\":\"照片.jpg\", \"id\":\"content://media/7\"} ]\t\n",
       {no_rel}},
      {R"([{"id":"content://media/7","name":"照片.jpg","bytes":0,"time":0,"extra":{"x":[1]},"w":1,"w":2}])",
       {no_rel}},  // other keys ignored, even given twice
      {R"([{"id":"x","name":"n","bytes":18446744073709551615,"time":18446744073709551615}])",
       {{"x", "n", 18446744073709551615u, "", 18446744073709551615u}}},
      {"[]", {}},
      // one bad entry spoils the lot
      {R"([{"id":"a","name":"a","bytes":1,"time":1},{"id":"b","name":"b","bytes":1}])", {}},
      {R"([{"id":"a","id":"b","name":"a","bytes":1,"time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":1,"time":1,"rel_path":"x","rel_path":"y"}])", {}},
      {R"([{"id":"a","name":"a","bytes":-1,"time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":1.0,"time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":1e3,"time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":"1","time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":18446744073709551616,"time":1}])", {}},
      {R"([{"id":"a","name":"a","bytes":1,"time":1,"rel_path":null}])", {}},
      {R"([{"id":7,"name":"a","bytes":1,"time":1}])", {}},
      {R"([{"name":"a","bytes":1,"time":1}])", {}},
      {R"([["a","a",1,"",1]])", {}},
      {R"({"id":"a","name":"a","bytes":1,"time":1})", {}},
      {R"([{"id":"a","name":"a","bytes":1,"time":1}] [])", {}},
      {R"([{"id":"a","name":"a","bytes":1,"time":1},])", {}},
      {R"([{"id":"\ud800","name":"a","bytes":1,"time":1}])", {}},
      {"[{\"id\":\"\xFF\",\"name\":\"a\",\"bytes\":1,\"time\":1}]", {}},
      {"", {}},
      {"\xEF\xBB\xBF[]", {}},
      {"\xEF\xBB\xBF"
       R"([{"id":"a","name":"a","bytes":1,"time":1}])",
       {}},  // one value, no mark
  };
  TempDir temp;
  for (const Case& c : cases) {
    write_text(temp / "downloads.json", c.text);
    EXPECT_EQ(read_download_index(temp / "downloads.json"), c.entries) << c.text;
    EXPECT_EQ(read_text(temp / "downloads.json"), c.text) << "never repaired";
  }
}

TEST(DownloadIndex, VerdictsKeepTheirOrder) {
  using Parsed = std::expected<std::vector<IndexEntry>, std::string>;
  // The declared return type lets the table hold refusals and parsed entries in one column.
  const auto refused = [](std::string why) -> Parsed { return std::unexpected(std::move(why)); };
  const IndexEntry a{"a", "a", 1, "", 1};
  const IndexEntry b{"b", "b", 2, "r", 2};
  // Placed before bad entries to show that the reported number counts from 0 and includes the good
  // ones: in [ok_a,7,{}] the 7 is entry 1, and the later {} goes unmentioned.
  const std::string ok_a = R"({"id":"a","name":"a","bytes":1,"time":1})";
  struct Case {
    std::string text;
    Parsed parsed;
  };
  // Many of these texts have several faults, and the table fixes which one is reported.
  // [7,{"id":"a","bytes":-1},{"time":1,"time":2}] already fails at entry 0, yet the repeated time
  // in entry 2 wins, so the whole text has to be searched for duplicates before entries are
  // judged. Among duplicates the first repetition in the text counts: name comes before id.
  const Case cases[] = {
      {"[" + ok_a + R"(,{"rel_path":"r","time":2,"bytes":2,"name":"b","id":"b"}])", Parsed{{a, b}}},
      // a syntax error anywhere outweighs all the rest
      {R"([{"id":"a","id":"b"},7,)", refused("not JSON")},
      {R"({"x":{"time":1,"time":2}} x)", refused("not JSON")},
      // then the first known key given twice in an object directly inside the outer value
      {"[" + ok_a + R"(,{"name":"a","name":"b","id":"a","id":"b"}])",
       refused("duplicate field `name`")},
      {R"([7,{"id":"a","bytes":-1},{"time":1,"time":2}])", refused("duplicate field `time`")},
      {R"({"x":{"rel_path":"a","rel_path":"b"}})", refused("duplicate field `rel_path`")},
      // deeper down a key may repeat: it belongs to no entry
      {R"([{"id":"a","name":"a","bytes":1,"time":1,"x":{"id":"a","id":"b"}}])", Parsed{{a}}},
      {R"([[{"id":"a","id":"b"}]])", refused("malformed entry 0")},
      // then an outer value that is no array
      {R"({"id":"a","id":"b"})", refused("not an array")},
      {"5", refused("not an array")},
      // then the first entry that is no entry
      {"[" + ok_a + R"(,7,{}])", refused("malformed entry 1")},
      {"[" + ok_a + "," + ok_a + R"(,{"id":"a","name":"a","bytes":1,"time":1,"rel_path":["r"]}])",
       refused("malformed entry 2")},
      {R"([{"id":{"a":1},"name":"a","bytes":1,"time":1}])", refused("malformed entry 0")},
      {R"([{"id":"a","name":"a","bytes":1,"time":1,"x":[{"bytes":"1"}]}])", Parsed{{a}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_download_index(c.text), c.parsed) << c.text;
}

TEST(DownloadIndex, OnlyAMissingFileMayBeWrittenOver) {
  TempDir temp;
  EXPECT_TRUE(load_download_index(temp / "downloads.json").writable);

  // Valid JSON, but its entry lacks the required keys. Refusing to write over it keeps the content
  // from being replaced by a fresh index.
  write_text(temp / "downloads.json", "[{}]");
  EXPECT_FALSE(load_download_index(temp / "downloads.json").writable) << "malformed";

  fs::remove(temp / "downloads.json");
  fs::create_directory(temp / "downloads.json");
  EXPECT_FALSE(load_download_index(temp / "downloads.json").writable) << "a folder";

  // A FIFO must not hang the reader waiting for a writer.
  ASSERT_EQ(::mkfifo((temp / "fifo.json").c_str(), 0600), 0);
  auto loaded =
      std::async(std::launch::async, [&] { return load_download_index(temp / "fifo.json"); });
  // The load runs on a thread of its own, so a reader that blocks on the FIFO shows as a failed
  // wait after 60 s.
  ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(loaded.get().writable);

  // The content is a valid empty index, so a refusal can only come from the permissions.
  write_text(temp / "locked.json", "[]");
  ::chmod((temp / "locked.json").c_str(), 0);
  // Root reads the file whatever its mode, so the expectation holds for other users only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(load_download_index(temp / "locked.json").writable);
  }
}

TEST(DownloadIndex, IsWrittenCompactlyThroughASibling) {
  TempDir temp;
  const fs::path index = temp / "downloads.json";
  write_text(index, "old");
  fs::create_hard_link(index, temp / "old-link");  // the old file stays whole beside the new one

  const std::vector<IndexEntry> entries = {{"content://a", "名字 \"q\"", 5, "d/名字", 9},
                                           {"/s/b", "b", 0, "", 0}};
  ASSERT_TRUE(write_download_index(index, entries));
  // The text is compared byte for byte: keys in a fixed order, no spaces, quotes escaped, other
  // characters left as UTF-8, and rel_path written even when empty.
  EXPECT_EQ(read_text(index),
            R"([{"id":"content://a","name":"名字 \"q\"","bytes":5,"rel_path":"d/名字","time":9},)"
            R"({"id":"/s/b","name":"b","bytes":0,"rel_path":"","time":0}])");
  // Both names shared one inode, so writing in place would have shown through old-link. A rename
  // moves just the index name to a new file.
  EXPECT_EQ(read_text(temp / "old-link"), "old") << "replaced by rename, not rewritten in place";
  EXPECT_FALSE(fs::exists(temp / "downloads.json.tmp"));
  EXPECT_EQ(read_download_index(index), entries);

  ASSERT_TRUE(write_download_index(index, {}));
  EXPECT_EQ(read_text(index), "[]");

  // The parent folder is not created; its absence makes the write fail.
  EXPECT_FALSE(write_download_index(temp / "missing/downloads.json", entries));
}

}  // namespace
}  // namespace tolvdl::store
