/*
 * Drives the library's IPC channels through the program's own context, built from a settings file
 * that points the save folder at the fixture. Each Channels value registers the channels into its
 * own table and seeds clips a, b and c with real files. It sends calls through dispatch_ipc_call,
 * which answers a Result<json> whose errors are the Dutch texts the pages show. Toasts meant for
 * the pages are collected by events and read back with toasts().
 */
#include "library/channels.h"

#include <gtest/gtest.h>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "library/folders.h"
#include "library/library.h"
#include "support/library_fixture.h"
#include "support/page_events.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;

// The program's own context (settings, library, hooks) over the fixture's
// save folder; toasts and events are collected where the pages would get them.
struct Channels {
  LibraryFixture f;
  std::shared_ptr<AppCtx> ctx;
  ChannelTable table;
  test::PageEvents events;

  Channels() {
    test::write_file(f.root / "program-settings.json", json{{"saveDir", f.dir.string()}, {"storageLimitGB", 0}}.dump());
    AppCtxOptions options;
    options.settings_file = f.root / "program-settings.json";
    ctx = build_app_ctx(options);
    // The fixture's library is replaced by the context's one, so put, in_memory and on_disk act on
    // what the channels see.
    f.lib = ctx->library;
    register_library_channels(table);
    for (const char* id : {"a", "b", "c"}) {
      f.file(std::string(id) + ".png");
      // createdAt comes from the id's letter, so c is the newest and lib:list answers it first.
      f.put({{"id", id}, {"file", std::string(id) + ".png"}, {"folder", nullptr}, {"createdAt", id[0]}});
    }
  }

  Result<json> call(const std::string& ch, json args = json::array()) {
    return dispatch_ipc_call(*ctx, table, ch, args);
  }
  std::vector<json> toasts() { return test::toasts_in(events.take()); }
  // The ids currently in memory, for comparing what a delete left.
  std::set<std::string> ids() {
    std::set<std::string> out;
    json clips = f.in_memory();
    for (const auto& [id, r] : clips.items()) out.insert(id);
    return out;
  }
};

TEST(LibraryChannels, ListUpdateAndScan) {
  Channels c;
  auto list = c.call("lib:list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "c");
  // lib:update answers the updated view. An unknown id is an error rather than null.
  auto up = c.call("lib:update", {"b", {{"title", "Nieuw"}}});
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["title"], "Nieuw");
  auto missing = c.call("lib:update", {"zz", {{"title", "x"}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Clip niet gevonden");
  c.f.file("d.png");
  // A file added on disk after setup shows up as a fourth clip once scanned.
  auto scanned = c.call("lib:scan");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->size(), 4u);
}

// lib:delete takes a list, skipping non-string entries, or a single id. Null or a number deletes
// nothing, and each of these forms succeeds, even with no argument at all.
TEST(LibraryChannels, DeleteTakesAListOrOneId) {
  struct Case {
    json arg;
    std::set<std::string> left;
  } cases[] = {
      {json::array({"a", 5, "b"}), {"c"}},
      {"a", {"b", "c"}},
      {nullptr, {"a", "b", "c"}},
      {7, {"a", "b", "c"}},
  };
  for (const auto& k : cases) {
    Channels c;
    auto r = c.call("lib:delete", json::array({k.arg}));
    ASSERT_TRUE(r) << k.arg;
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(c.ids(), k.left) << k.arg;
  }
  Channels none;
  EXPECT_TRUE(none.call("lib:delete"));
}

TEST(LibraryChannels, DeleteAnswersTheFilesThatStay) {
  Channels c;
  // A non-empty folder named a.png cannot be removed, so delete answers its path and keeps record
  // a while b goes.
  fs::remove(c.f.dir / "a.png");
  fs::create_directories(c.f.dir / "a.png" / "x");  // cannot be removed
  auto r = c.call("lib:delete", json::array({json::array({"a", "b"})}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({(c.f.dir / "a.png").string()}));
  EXPECT_EQ(c.ids(), (std::set<std::string>{"a", "c"}));
}

TEST(LibraryChannels, DeleteReportsAFailedSave) {
  Channels c;
  // A folder in place of index.json makes the save fail after the records are already gone from
  // memory.
  fs::create_directories(c.f.meta() / "index.json" / "x");
  auto r = c.call("lib:delete", json::array({json::array({"a", "b"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Bibliotheek opslaan mislukt", 0), 0u);
  EXPECT_EQ(c.ids(), (std::set<std::string>{"c"}));  // every id was still tried
}

TEST(LibraryChannels, FoldersAndMove) {
  Channels c;
  // Names are trimmed and compared without regard to case, so "CLIPS" clashes with "  Clips ". A
  // missing name is its own error.
  auto made = c.call("lib:folderCreate", {"  Clips ", "#123456"});
  ASSERT_TRUE(made);
  std::string id = (*made)["id"];
  EXPECT_EQ(c.call("lib:folderCreate", {"CLIPS", nullptr}).error(), "Er bestaat al een map met deze naam.");
  EXPECT_EQ(c.call("lib:folderCreate").error(), "Geef de map een naam.");
  EXPECT_EQ(c.call("lib:folderRename", {"nope", "x"}).error(), "Map niet gevonden");
  auto renamed = c.call("lib:folderRename", {id, "Beste"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["name"], "Beste");

  ASSERT_TRUE(c.call("lib:move", {"a", id}));
  // lib:move also takes a list and skips the non-string 3, which puts a, b and c in the folder.
  ASSERT_TRUE(c.call("lib:move", json::array({json::array({"b", 3, "c"}), id})));
  EXPECT_EQ((*c.call("lib:folders"))[0]["count"], 3);
  EXPECT_EQ(c.call("lib:move", {"a", "nope"}).error(), "Map niet gevonden");
  EXPECT_EQ(c.f.on_disk()["a"]["folder"], id);
  // "" or null or another type: out of any folder.
  for (json target : {json(""), json(nullptr), json(5)}) {
    ASSERT_TRUE(c.call("lib:move", {"a", target}));
    EXPECT_EQ(c.f.on_disk()["a"]["folder"], nullptr) << target;
    ASSERT_TRUE(c.call("lib:move", {"a", id}));
  }
  // Deleting a folder answers null and puts its clips back outside any folder.
  auto del = c.call("lib:folderDelete", {id});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, nullptr);
  EXPECT_EQ(*c.call("lib:folders"), json::array());
  EXPECT_EQ(c.f.on_disk()["b"]["folder"], nullptr);
}

// A folder's colour goes into a style on the page: only "#" and six
// hexadecimal digits pass; another kind than text means no colour.
TEST(LibraryChannels, FolderColoursAreHexOrNothing) {
  Channels c;
  struct Case {
    json colour;
    std::optional<json> stored;  // none: refused
  };
  const Case cases[] = {
      {"#7c5cff", json("#7c5cff")},
      {"#A0b1C2", json("#A0b1C2")},
      {nullptr, json(nullptr)},
      {5, json(nullptr)},
      {json::object(), json(nullptr)},
      {"red", std::nullopt},
      {"#fff", std::nullopt},
      {"#7c5cff;background:url(http://x.example/a)", std::nullopt},
      {"#7c5cfg", std::nullopt},
      {" #7c5cff", std::nullopt},
      {"#7c5cff ", std::nullopt},
      {"", std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.colour.dump());
    const std::string name = "Map " + std::to_string(++n);
    auto made = c.call("lib:folderCreate", {name, k.colour});
    ASSERT_EQ(made.ok(), k.stored.has_value());
    if (made) {
      // Accepted colours are stored exactly as written, letter case included.
      EXPECT_EQ((*made)["color"], *k.stored);
    } else {
      EXPECT_EQ(made.error(), "Ongeldige kleur voor de map.");
    }
  }
  // Folder names are numbered even when the colour is refused. The final list holds only the five
  // accepted folders, so a refused colour creates no folder.
  const json folders = c.call("lib:folders").value();
  json names = json::array();
  for (const auto& f : folders) names.push_back(f["name"]);
  EXPECT_EQ(names, json({"Map 1", "Map 2", "Map 3", "Map 4", "Map 5"}));
}

// No main loop runs the clipboard here, so it takes nothing: the copy is
// reported as failed, never as done.
TEST(LibraryChannels, ACopyTheClipboardDidNotTakeIsAFailure) {
  Channels c;
  EXPECT_EQ(*c.call("lib:drag", {"zz"}), nullptr);
  EXPECT_EQ(*c.call("lib:copyFile", {"zz"}), nullptr);
  EXPECT_TRUE(c.toasts().empty());
  // For an unknown id, drag and copyFile answer null without a toast. For a real clip, copyFile
  // returns the error to its caller, while drag also fails and raises an err toast with the same
  // text.
  auto copied = c.call("lib:copyFile", {"a"});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Het bestand kon niet op het klembord worden gezet.");
  EXPECT_TRUE(c.toasts().empty());  // the page shows the error
  auto dragged = c.call("lib:drag", {"a"});
  ASSERT_FALSE(dragged);
  EXPECT_EQ(c.toasts(), std::vector<json>{test::toast("Kopiëren mislukt",
                                                      "Het bestand kon niet op het klembord worden gezet.", "err")});
  EXPECT_EQ(*c.call("lib:show", {"zz"}), nullptr);
}

}  // namespace
}  // namespace vorlek
