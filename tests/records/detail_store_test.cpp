#include "records/detail_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "records/temp_dir.h"

namespace corvane::records {
namespace {

LogDetail detail(const std::string& id, const std::string& text = "req") {
  LogDetail d;
  d.ID = id;
  d.Method = "POST";
  d.Path = "/v1/chat/completions";
  d.Status = 200;
  d.RequestText = text;
  return d;
}

std::string idOf(int i) { return "d" + std::to_string(i); }

std::vector<std::string> ids(const std::vector<LogDetail>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.ID);
  return out;
}

// A details file holding the given details, oldest first.
std::string detailsFile(const std::vector<LogDetail>& ds) {
  json::array items;
  for (const auto& d : ds) items.push_back(encode(d));
  return common::toJSON(json::object{{"items", std::move(items)}}, {.indent = true});
}

class DetailStoreTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("details.json"); }

  // The identifiers and request texts in the file, oldest first.
  std::vector<std::pair<std::string, std::string>> fileItems() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = common::parseJSON(read("details.json"));
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return out;
    for (const auto& item : doc->at("items").as_array()) {
      const json::value* text = item.as_object().if_contains("request_text");
      out.emplace_back(item.at("id").as_string(), text ? std::string(text->as_string()) : "");
    }
    return out;
  }
};

TEST_F(DetailStoreTest, MemoryKeepsTheNewestSixtyAndReplacesInPlace) {
  detailStore s("", 0);
  for (int i = 0; i < 60; ++i) s.put(detail(idOf(i)));
  // Replacing the oldest changes its content, not its place: it is still the next to go.
  s.put(detail(idOf(0), "replaced"));
  EXPECT_EQ(s.get(idOf(0))->RequestText, "replaced");
  EXPECT_EQ(s.snapshot().size(), 60u);
  s.put(detail(idOf(60)));
  EXPECT_FALSE(s.get(idOf(0)));
  ASSERT_TRUE(s.get(idOf(1)));
  ASSERT_TRUE(s.get(idOf(60)));
  auto held = ids(s.snapshot());
  ASSERT_EQ(held.size(), 60u);
  EXPECT_EQ(held.front(), idOf(1));
  EXPECT_EQ(held.back(), idOf(60));
  EXPECT_FALSE(s.get("missing"));
}

// With persistence on, a detail leaves memory only once it is saved (or once `keep` newer
// ones are held, which push it out of the file anyway); without, memory holds the newest 60.
TEST_F(DetailStoreTest, UnsavedDetailsStayInMemoryUntilSaved) {
  struct Case {
    std::string name;
    bool persist;
    int64_t keep;
    int puts;
    size_t heldBeforeSave, inFile, heldAfterSave;
  } cases[] = {
      {"burst within keep", true, 500, 500, 500, 500, 60},
      {"burst beyond keep", true, 100, 150, 100, 100, 60},
      {"keep below memory", true, 10, 80, 60, 10, 60},
      {"persistence off", false, 0, 150, 60, 0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    detailStore s(c.persist ? file() : "", c.keep);
    for (int i = 0; i < c.puts; ++i) s.put(detail(idOf(i)));
    auto held = ids(s.snapshot());
    ASSERT_EQ(held.size(), c.heldBeforeSave);
    EXPECT_EQ(held.back(), idOf(c.puts - 1));

    ASSERT_FALSE(s.save());
    if (c.persist) {
      auto items = fileItems();
      ASSERT_EQ(items.size(), c.inFile);
      EXPECT_EQ(items.front().first, idOf(c.puts - int(c.inFile)));
      EXPECT_EQ(items.back().first, idOf(c.puts - 1));
    }
    held = ids(s.snapshot());
    ASSERT_EQ(held.size(), c.heldAfterSave);
    EXPECT_EQ(held.front(), idOf(c.puts - int(c.heldAfterSave)));
    // Every detail of the file can still be opened.
    if (c.persist) {
      EXPECT_TRUE(s.get(idOf(c.puts - int(c.inFile))));
    }
  }
}

// A failing save leaves the details unsaved: they stay (up to `keep`) for the next one.
TEST_F(DetailStoreTest, DetailsOfAFailedSaveStayForTheNext) {
  detailStore s(file(), 100);
  ASSERT_TRUE(std::filesystem::create_directory(file() + ".tmp"));
  for (int i = 0; i < 90; ++i) s.put(detail(idOf(i)));
  ASSERT_TRUE(s.save());
  EXPECT_EQ(s.snapshot().size(), 90u);
  std::filesystem::remove(file() + ".tmp");
  ASSERT_FALSE(s.save());
  EXPECT_EQ(fileItems().size(), 90u);
  EXPECT_EQ(s.snapshot().size(), 60u);

  // A detail replaced after it was saved is unsaved again: it is not dropped unwritten.
  s.put(detail(idOf(30), "changed"));
  for (int i = 90; i < 110; ++i) s.put(detail(idOf(i)));
  EXPECT_EQ(ids(s.snapshot()).front(), idOf(30));
  ASSERT_FALSE(s.save());
  EXPECT_EQ(s.snapshot().size(), 60u);
  EXPECT_EQ(s.get(idOf(30))->RequestText, "changed");  // from the file
}

TEST_F(DetailStoreTest, EvictedDetailIsReadFromTheFileOnlyWithPersistence) {
  struct Case {
    bool persist;
    bool foundAfterEviction;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persist);
    std::filesystem::remove(file());
    detailStore s(c.persist ? file() : "", c.persist ? 100 : 0);
    s.put(detail("first", "the first call"));
    ASSERT_FALSE(s.save());
    EXPECT_EQ(common::fileExists(file()), c.persist);
    for (int i = 0; i < 60; ++i) s.put(detail(idOf(i)));
    auto got = s.get("first");
    ASSERT_EQ(bool(got), c.foundAfterEviction);
    if (got) {
      EXPECT_EQ(got->RequestText, "the first call");
      EXPECT_EQ(got->Path, "/v1/chat/completions");
    }
  }
  // A store without a path never reads a file that happens to be there.
  write("details.json", detailsFile({detail("on-disk")}));
  EXPECT_FALSE(detailStore("", 0).get("on-disk"));
  EXPECT_TRUE(detailStore(file(), 5).get("on-disk"));
}

TEST_F(DetailStoreTest, SaveMergesWithTheFileAndKeepsTheNewest) {
  // 150 details in the file, keep 100: one replaced and one new detail in memory.
  std::vector<LogDetail> onDisk;
  for (int i = 0; i < 150; ++i) onDisk.push_back(detail(idOf(i), "disk"));
  write("details.json", detailsFile(onDisk));
  detailStore s(file(), 100);
  s.put(detail(idOf(149), "memory"));
  s.put(detail("new", "memory"));
  ASSERT_FALSE(s.save());

  auto items = fileItems();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items.front(), std::make_pair(idOf(51), std::string("disk")));
  EXPECT_EQ(items[98], std::make_pair(idOf(149), std::string("memory")));  // replaced in its place
  EXPECT_EQ(items[99], std::make_pair(std::string("new"), std::string("memory")));
  EXPECT_EQ(mode("details.json"), 0600u);
  EXPECT_EQ(read("details.json").rfind("{\n  \"items\": [\n    {\n      \"id\": \"d51\",", 0), 0u);

  // 59 more push the replaced detail out of memory; it stays in the file as saved, and
  // the file is trimmed from the front.
  for (int i = 0; i < 59; ++i) s.put(detail("m" + std::to_string(i), "memory"));
  ASSERT_EQ(ids(s.snapshot()).front(), "new");
  ASSERT_FALSE(s.save());
  items = fileItems();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items.front().first, idOf(110));
  EXPECT_EQ(items[39], std::make_pair(idOf(149), std::string("memory")));
  EXPECT_EQ(items[40].first, "new");
  EXPECT_EQ(items.back().first, "m58");
}

TEST_F(DetailStoreTest, SaveTreatsAnUnreadableFileAsEmptyAndSkipsItemsWithoutID) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"damaged", "{\"items\": [", {"mem"}},
      {"not a list", "{\"items\": 3}", {"mem"}},
      {"odd items", R"({"ITEMS": [null, 5, {"id": ""}, {"status": 1}, {"id": "kept"}]})", {"kept", "mem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("details.json", c.text);
    detailStore s(file(), 10);
    s.put(detail("mem"));
    ASSERT_FALSE(s.save());
    std::vector<std::string> got;
    for (const auto& [id, text] : fileItems()) got.push_back(id);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DetailStoreTest, SaveWithoutPathOrKeepWritesNothing) {
  detailStore off("", 0), noKeep(file(), 0);
  off.put(detail("a"));
  noKeep.put(detail("a"));
  EXPECT_FALSE(off.save());
  EXPECT_FALSE(noKeep.save());
  EXPECT_FALSE(common::fileExists(file()));
}

TEST_F(DetailStoreTest, FailedSaveKeepsMemoryAndThePreviousFile) {
  detailStore s(file(), 10);
  s.put(detail("a"));
  ASSERT_FALSE(s.save());
  std::string before = read("details.json");
  // A directory where the temporary file goes makes the write fail.
  ASSERT_TRUE(std::filesystem::create_directory(file() + ".tmp"));
  s.put(detail("b"));
  auto err = s.save();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("details.json.tmp"), std::string::npos) << err->message;
  EXPECT_EQ(read("details.json"), before);
  EXPECT_TRUE(s.get("b"));
}

TEST_F(DetailStoreTest, LoadKeepsTheNewestSixtyAndSkipsBadItems) {
  std::vector<LogDetail> onDisk;
  for (int i = 0; i < 100; ++i) onDisk.push_back(detail(idOf(i)));
  write("details.json", detailsFile(onDisk));
  detailStore s(file(), 100);
  s.load();
  auto held = ids(s.snapshot());
  ASSERT_EQ(held.size(), 60u);
  EXPECT_EQ(held.front(), idOf(40));
  EXPECT_EQ(held.back(), idOf(99));

  // A repeated identifier is one detail (the later content, the first place).
  write("details.json", R"({"items": [{"id": "x", "request_text": "1"}, null, {"id": ""},
                                       {"id": "y"}, {"id": "x", "request_text": "2"}]})");
  detailStore dup(file(), 100);
  dup.load();
  EXPECT_EQ(ids(dup.snapshot()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(dup.get("x")->RequestText, "2");

  for (const char* text : {"", "[]", "{\"items\": {}}", "{\"items\": ["}) {
    write("details.json", text);
    detailStore bad(file(), 100);
    bad.load();
    EXPECT_TRUE(bad.snapshot().empty()) << text;
  }
  // Without a path nothing is read.
  write("details.json", detailsFile(onDisk));
  detailStore off("", 0);
  off.load();
  EXPECT_TRUE(off.snapshot().empty());
}

// Two stores for the same file (as during a settings change) saving at once while details
// arrive: every save leaves one complete snapshot, never a mix of two writes.
TEST_F(DetailStoreTest, ConcurrentSavesOfOneFileNeverInterleave) {
  detailStore a(file(), 200), b(file(), 200);
  std::string big(20000, 'x');
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      detailStore& s = t % 2 ? a : b;
      for (int i = 0; i < 15; ++i) {
        s.put(detail("t" + std::to_string(t) + "-" + std::to_string(i), big));
        if (s.save()) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  // Each save merged the file it found, so the last one holds every detail.
  auto items = fileItems();
  EXPECT_EQ(items.size(), 60u);
  for (const auto& [id, text] : items) EXPECT_EQ(text.size(), big.size()) << id;
}

// Saves edit the text they last wrote instead of encoding every item again: the file
// must still be byte for byte what encoding the whole list would give.
TEST_F(DetailStoreTest, LaterSavesWriteWhatAFullEncodingWould) {
  std::vector<LogDetail> ds;
  for (int i = 0; i < 8; ++i) ds.push_back(detail(idOf(i), "line 1\nline \"" + std::to_string(i) + "\" <é>\t"));
  detailStore s(file(), 5);
  for (int i = 0; i < 7; ++i) s.put(ds[i]);
  ASSERT_FALSE(s.save());
  EXPECT_EQ(read("details.json"), detailsFile({ds[2], ds[3], ds[4], ds[5], ds[6]}));

  // One replaced in the middle, one new: the oldest leaves, the replaced keeps its place.
  ds[4].RequestText = "replaced\n";
  ds[4].Replacements = {privacy::Hit{"10.0.0.7", "10.200.0.1", "ipv4"}};
  s.put(ds[4]);
  s.put(ds[7]);
  ASSERT_FALSE(s.save());
  std::string want = detailsFile({ds[3], ds[4], ds[5], ds[6], ds[7]});
  EXPECT_EQ(read("details.json"), want);
  ASSERT_FALSE(s.save());
  EXPECT_EQ(read("details.json"), want);

  // A store whose file holds fewer details than it keeps in memory saves the same newest
  // ones again, not older details it already wrote and the file dropped.
  detailStore small(path("small.json"), 10);
  for (int i = 0; i < 80; ++i) small.put(detail(idOf(i)));
  ASSERT_FALSE(small.save());
  ASSERT_FALSE(small.save());
  small.put(detail(idOf(80)));
  ASSERT_FALSE(small.save());
  auto doc = common::parseJSON(read("small.json"));
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> got;
  for (const auto& item : doc->at("items").as_array()) got.push_back(std::string(item.at("id").as_string()));
  std::vector<std::string> newest;
  for (int i = 71; i <= 80; ++i) newest.push_back(idOf(i));
  EXPECT_EQ(got, newest);
}

// A file changed by anyone else since this store wrote it is read again before the next
// save, and every in-memory detail is merged into it.
TEST_F(DetailStoreTest, SaveReadsAgainAFileWrittenByOthers) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::vector<std::string> want;
  } cases[] = {
      // Same size, so only the file's identity or times tell the change.
      {"rewritten in place",
       [this] {
         std::string text = read("details.json");
         text.replace(text.find("\"id\": \"b\""), 9, "\"id\": \"x\"");
         std::ofstream(file(), std::ios::trunc) << text;
       },
       {"a", "x", "b", "c"}},
      {"replaced by another file",
       [this] { write("details.json", detailsFile({detail("x"), detail("a", "other")})); },
       {"x", "a", "b", "c"}},
      {"removed", [this] { std::filesystem::remove(file()); }, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    detailStore s(file(), 10);
    s.put(detail("a"));
    s.put(detail("b"));
    ASSERT_FALSE(s.save());
    c.edit();
    s.put(detail("c"));
    ASSERT_FALSE(s.save());
    std::vector<std::string> got;
    for (const auto& [id, text] : fileItems()) {
      got.push_back(id);
      if (id != "x") EXPECT_EQ(text, "req") << id;  // memory's content wins
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(mode("details.json"), 0600u);
  }
}

// A settings change replaces the store while the old one may still save: each save keeps
// what the other wrote in between.
TEST_F(DetailStoreTest, StoresTakingTurnsOnOneFileKeepEachOthersDetails) {
  detailStore old(file(), 10);
  old.put(detail("old-1"));
  ASSERT_FALSE(old.save());
  detailStore next(file(), 10);
  next.load();
  next.put(detail("next-1"));
  ASSERT_FALSE(next.save());
  old.put(detail("old-2"));
  ASSERT_FALSE(old.save());
  next.put(detail("next-2"));
  ASSERT_FALSE(next.save());
  std::vector<std::string> got;
  for (const auto& [id, text] : fileItems()) got.push_back(id);
  EXPECT_EQ(got, (std::vector<std::string>{"old-1", "next-1", "old-2", "next-2"}));
}

TEST(DetailsFilePath, BesideTheConfiguration) {
  EXPECT_EQ(detailsFilePath(""), "");
  EXPECT_EQ(detailsFilePath("/data/corvane/config.json"), "/data/corvane/details.json");
  EXPECT_EQ(detailsFilePath("config.json"), "./details.json");
}

}  // namespace
}  // namespace corvane::records
