/*
 * Tests the folder functions against a LibraryFixture, whose library keeps the folder list in
 * memory as JSON guarded by folders_mu and saves it to folders.json under the fixture's meta
 * directory. Each test calls the functions, then checks both the returned JSON and the file, and
 * for clip moves the fixture's clip records through on_disk(). Names are trimmed, required and
 * unique without regard to case, and only creation checks uniqueness. Counts appear in
 * list_folders output only and are never saved. A final test runs creates on many threads to show
 * that the check for duplicate names and the insert happen as one step.
 */
#include "library/folders.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/library_fixture.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::read_file;
using test::write_file;

json folders_on_disk(const LibraryFixture& f) { return json::parse(read_file(f.meta() / "folders.json")); }

TEST(Folders, CreateNamesAndErrors) {
  LibraryFixture f;
  struct Case {
    std::string name;
    json color;
    // Trimming comes before the 40-character cut, so a space that lands at the cut stays, as in
    // the 39 b's plus " c" case.
    std::string stored_name;  // "" when an error is expected
    std::string error;
  } cases[] = {
      {"   ", nullptr, "", "Geef de map een naam."},
      {"", nullptr, "", "Geef de map een naam."},
      {"  Clips\t", "#ff8800", "Clips", ""},
      {"clips", nullptr, "", "Er bestaat al een map met deze naam."},
      {std::string(50, 'a'), 5, std::string(40, 'a'), ""},
      {std::string(39, 'b') + " c", json::object(), std::string(39, 'b') + " ", ""},
      {"\xC3\x89t\xC3\xA9", "any text", "", "Ongeldige kleur voor de map."},
      {"\xC3\x89t\xC3\xA9", "red;background:url(x)", "", "Ongeldige kleur voor de map."},
      {"\xC3\x89t\xC3\xA9", "#A0b1C2", "\xC3\x89t\xC3\xA9", ""},
      {"\xC3\xA9T\xC3\x89", nullptr, "", "Er bestaat al een map met deze naam."},
  };
  for (const auto& c : cases) {
    auto r = create_folder(*f.lib, c.name, c.color);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["name"], c.stored_name);
    // A color that is not a string, such as 5 or an object, is stored as null. A string must pass
    // the check or creation fails.
    EXPECT_EQ((*r)["color"], c.color.is_string() ? c.color : json(nullptr));
    std::string id = (*r)["id"];
    EXPECT_EQ(id.size(), 10u);
    EXPECT_TRUE((*r)["createdAt"].is_number_unsigned());
  }
  json disk = folders_on_disk(f);
  // Only the four cases without an expected error left a folder.
  ASSERT_EQ(disk.size(), 4u);
  EXPECT_EQ(disk[0]["name"], "Clips");  // creation order
  // Pretty layout, sorted keys, no "count" on disk.
  std::string text = read_file(f.meta() / "folders.json");
  EXPECT_EQ(text.rfind("[\n  {\n    \"color\": \"#ff8800\",\n    \"createdAt\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text.find("count"), std::string::npos);
}

TEST(Folders, EmptyListIsWrittenAsEmptyArray) {
  LibraryFixture f;
  // Deleting an unknown id still succeeds, writes the now empty list and raises the fixture's
  // change count by one.
  ASSERT_TRUE(delete_folder(*f.lib, "nothing"));
  EXPECT_EQ(read_file(f.meta() / "folders.json"), "[]");
  EXPECT_EQ(f.changes, 1);
}

TEST(Folders, RenameListCountDeleteAndMove) {
  LibraryFixture f;
  auto a = create_folder(*f.lib, "Clips", nullptr);
  auto b = create_folder(*f.lib, "Other", "#00ff00");
  ASSERT_TRUE(a && b);
  std::string ida = (*a)["id"], idb = (*b)["id"];
  f.put({{"id", "c1"}, {"folder", nullptr}});
  f.put({{"id", "c2"}, {"folder", nullptr}});
  f.put({{"id", "c3"}, {"folder", nullptr}});

  // Rename: no uniqueness check, errors for empty names and unknown ids.
  auto r = rename_folder(*f.lib, idb, "  Clips ");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["name"], "Clips");
  EXPECT_FALSE(r->contains("count"));
  EXPECT_EQ(rename_folder(*f.lib, "nope", "x").error(), "Map niet gevonden");
  EXPECT_EQ(rename_folder(*f.lib, ida, " ").error(), "Geef de map een naam.");
  EXPECT_EQ(folders_on_disk(f)[1]["name"], "Clips");

  // Move: a text id, out of folders with none, unknown folder changes nothing.
  ASSERT_TRUE(move_clips(*f.lib, {"c1", "c2", "ghost"}, ida));
  ASSERT_TRUE(move_clips(*f.lib, {"c3"}, idb));
  // The failed move must leave c1 in folder a, as the next check shows.
  auto bad = move_clips(*f.lib, {"c1"}, std::string("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Map niet gevonden");
  EXPECT_EQ(f.on_disk()["c1"]["folder"], ida);
  // An unknown clip id is skipped, and no record is made for it.
  EXPECT_FALSE(f.on_disk().contains("ghost"));

  json list = list_folders(*f.lib);
  ASSERT_EQ(list.size(), 2u);
  // Folder a holds c1 and c2 and folder b holds c3, in list order.
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[1]["count"], 1);
  EXPECT_EQ(list[1]["color"], "#00ff00");

  ASSERT_TRUE(move_clips(*f.lib, {"c2"}, std::nullopt));
  EXPECT_EQ(f.on_disk()["c2"]["folder"], nullptr);

  // Delete: the folder goes, its clips stay with folder null.
  ASSERT_TRUE(delete_folder(*f.lib, ida));
  json after = list_folders(*f.lib);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], idb);
  EXPECT_EQ(f.on_disk()["c1"]["folder"], nullptr);
  EXPECT_EQ(f.on_disk()["c3"]["folder"], idb);
  EXPECT_EQ(folders_on_disk(f).size(), 1u);
}

TEST(Folders, EmptyFolderCountsZeroAndJunkIsSkipped) {
  LibraryFixture f;
  {
    // The folder list is only changed while holding folders_mu, which is also what the folder
    // functions rely on.
    std::lock_guard<std::mutex> g(f.lib->folders_mu);
    f.lib->folders = json::parse(R"([{"name": "no id"}, 5, {"id": "x", "name": "X"}])");
  }
  f.put({{"id", "c"}, {"folder", ""}});
  json list = list_folders(*f.lib);
  ASSERT_EQ(list.size(), 2u);
  // The second entry, 5, is not an object and is left out of the list.
  EXPECT_EQ(list[0]["count"], 1);  // no "id" counts clips whose folder is ""
  EXPECT_EQ(list[1]["count"], 0);
  // The junk element is kept in the file as it was.
  ASSERT_TRUE(save_folders(*f.lib));
  EXPECT_EQ(folders_on_disk(f)[1], 5);
}

TEST(Folders, ConcurrentCreatesOfOneNameGiveOneFolder) {
  LibraryFixture f;
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // "Same" and "sAME" are one name without case, so only one of the 16 tries can succeed.
      if (create_folder(*f.lib, i % 2 ? "Same" : "sAME", nullptr)) ++made;
      (void)create_folder(*f.lib, "own " + std::to_string(i), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 1);
  json list = list_folders(*f.lib);
  // The one shared name plus the 16 "own" folders.
  EXPECT_EQ(list.size(), 17u);
  // Holding the lock keeps the in-memory list still while it is compared with the file.
  std::lock_guard<std::mutex> g(f.lib->folders_mu);
  EXPECT_EQ(folders_on_disk(f), f.lib->folders);
}

}  // namespace
}  // namespace vorlek
