/*
 * Exercises the clip library from index file to listing: how index.json and folders.json are
 * written, loaded, set aside when unreadable and recovered from temporaries. It also covers how
 * records are added, updated and deleted with their side files, and how the public views and
 * cached list texts follow each change. LibraryFixture supplies a save folder (dir) whose metadata
 * lives under meta(), puts records straight into memory, reads them back from memory or disk, and
 * counts change announcements in changes. Several tests make writes fail by placing a folder where
 * a file must go.
 */
#include "library/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/dispatch.h"
#include "library/files.h"
#include "library/folders.h"
#include "library/scan.h"
#include "support/library_fixture.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::read_file;
using test::write_file;

// The layout index.json is written in: keys sorted, two spaces, floats kept
// as floats, no line feed at the end.
const char* const kIndexText = R"({
  "0a1b2c3d4e5f": {
    "camBaked": false,
    "camRect": null,
    "camera": false,
    "createdAt": 1714590249000,
    "duration": 60.0,
    "favorite": true,
    "file": "Clip 2024-05-01 21-04-09.mp4",
    "folder": null,
    "game": null,
    "height": 720,
    "id": "0a1b2c3d4e5f",
    "kind": "clip",
    "parent": null,
    "size": 1048576,
    "title": "NEW",
    "tracks": [
      "Game",
      "Mic"
    ],
    "type": "video",
    "upload": {},
    "width": 1280
  },
  "ffeeddccbbaa": {
    "camBaked": true,
    "camRect": {
      "h": 270,
      "w": 480,
      "x": 1416,
      "y": 786
    },
    "camera": true,
    "createdAt": 1714590300000,
    "duration": 0.0,
    "favorite": false,
    "file": "Screenshot 2024-05-01 21-05-00.png",
    "folder": "12345abcde",
    "game": "Valorant",
    "height": 0,
    "id": "ffeeddccbbaa",
    "kind": "screenshot",
    "marks": [
      12.5,
      40
    ],
    "parent": "0a1b2c3d4e5f",
    "size": 2048,
    "title": "Screenshot 2024-05-01 21-05-00",
    "tracks": null,
    "type": "screenshot",
    "upload": null,
    "width": 0
  }
})";

// The compact, unsorted dump differs from kIndexText only in layout and one title. A single update
// must therefore rewrite the file exactly as kIndexText, floats 60.0 and 0.0 included, and
// announce one change.
TEST(LibraryIndex, SavedIndexIsByteExact) {
  LibraryFixture f;
  fs::create_directories(f.meta());
  // Loaded from a compact, unsorted text; written back in the pretty layout.
  json doc = json::parse(kIndexText);
  doc["0a1b2c3d4e5f"]["title"] = "old";
  write_file(f.meta() / "index.json", doc.dump());
  load_library(*f.lib);
  ASSERT_TRUE(update_clip(*f.lib, "0a1b2c3d4e5f", {{"title", "NEW"}}));
  EXPECT_EQ(read_file(f.meta() / "index.json"), kIndexText);
  EXPECT_EQ(f.changes, 1);
}

// Views add path as save folder + / + file. A video's thumb is thumbs/<id>.jpg under the metadata
// folder, while a picture's thumb is its own path. camPath is cam/<id>.mkv only when camera is
// true.
TEST(LibraryIndex, ViewsAddPathThumbAndCamPath) {
  LibraryFixture f;
  f.put(json::parse(kIndexText)["0a1b2c3d4e5f"]);
  f.put(json::parse(kIndexText)["ffeeddccbbaa"]);
  std::string dir = path_to_string(f.dir);
  auto video = get_clip(*f.lib, "0a1b2c3d4e5f");
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["path"], dir + "/Clip 2024-05-01 21-04-09.mp4");
  EXPECT_EQ((*video)["thumb"], dir + "/.vorlek/thumbs/0a1b2c3d4e5f.jpg");
  EXPECT_EQ((*video)["camPath"], nullptr);
  EXPECT_EQ((*video)["tracks"], json({"Game", "Mic"}));
  auto shot = get_clip(*f.lib, "ffeeddccbbaa");
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["thumb"], (*shot)["path"]);
  EXPECT_EQ((*shot)["camPath"], dir + "/.vorlek/cam/ffeeddccbbaa.mkv");
  EXPECT_EQ((*shot)["marks"], json({12.5, 40}));
  EXPECT_FALSE(get_clip(*f.lib, "nope"));
  // A record without "file" or "id" still gets a view.
  json bare = clip_public_view(*f.lib, json{{"type", "video"}});
  // With neither field the joins still happen: the path ends in the bare separator and the
  // thumbnail is named .jpg.
  EXPECT_EQ(bare["path"], dir + "/");
  EXPECT_EQ(bare["thumb"], dir + "/.vorlek/thumbs/.jpg");
}

TEST(LibraryIndex, AddPictureRecord) {
  LibraryFixture f;
  // The title is the file name without its extension, size is the byte count of "12345", and a
  // picture gets no separate thumbnail file.
  fs::path shot = f.file("SHOT.PNG", "12345");
  auto view = add_clip_record(*f.lib, shot, {});
  ASSERT_TRUE(view) << view.error();
  const json& v = *view;
  EXPECT_EQ(v["type"], "screenshot");
  EXPECT_EQ(v["kind"], "screenshot");
  EXPECT_EQ(v["title"], "SHOT");
  EXPECT_EQ(v["file"], "SHOT.PNG");
  EXPECT_EQ(v["size"], 5);
  EXPECT_EQ(v["thumb"], v["path"]);
  EXPECT_TRUE(v["duration"].is_number_float());
  EXPECT_EQ(v["duration"], 0.0);
  EXPECT_EQ(v["width"], 0);
  EXPECT_EQ(v["favorite"], false);
  EXPECT_EQ(v["upload"], nullptr);
  EXPECT_EQ(v["folder"], nullptr);
  EXPECT_EQ(v["tracks"], nullptr);
  EXPECT_EQ(v["camera"], false);
  EXPECT_FALSE(v.contains("marks"));
  EXPECT_FALSE(v.contains(kScannedKey));
  std::string id = v["id"];
  // Ids are twelve lowercase hexadecimal characters.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::uint64_t created = v["createdAt"];
  EXPECT_GT(created, 1600000000000u);
  EXPECT_FALSE(fs::exists(f.meta() / "thumbs" / (id + ".jpg")));
  // Saved and announced.
  EXPECT_EQ(f.on_disk()[id]["file"], "SHOT.PNG");
  EXPECT_EQ(f.changes, 1);

  // A GIF of the GIF export: a picture with the caller's kind and title.
  NewClipOptions gif;
  // Options override kind, title, tracks, camera rectangle, camBaked and game, while type still
  // follows the file and stays screenshot for a GIF.
  gif.kind = "gif";
  gif.title = "Mijn gif";
  gif.tracks = {"Game"};
  gif.cam_rect = json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}};
  gif.cam_baked = true;
  gif.game = "Valorant";
  auto g = add_clip_record(*f.lib, f.file("x.gif"), gif);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["kind"], "gif");
  EXPECT_EQ((*g)["type"], "screenshot");
  EXPECT_EQ((*g)["title"], "Mijn gif");
  EXPECT_EQ((*g)["tracks"], json({"Game"}));
  EXPECT_EQ((*g)["camRect"]["w"], 3);
  EXPECT_EQ((*g)["camBaked"], true);
  EXPECT_EQ((*g)["game"], "Valorant");

  // Missing file: the system's error, nothing stored.
  auto missing = add_clip_record(*f.lib, f.dir / "gone.png", {});
  ASSERT_FALSE(missing);
  // The error text is the operating system's message, and the two earlier records are all that
  // memory holds.
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(f.in_memory().size(), 2u);
}

TEST(LibraryIndex, CameraTrackIsMovedIntoTheLibrary) {
  LibraryFixture f;
  fs::path cam = f.file("a.cam.tmp.mkv", "camera");
  NewClipOptions opts;
  // The temporary camera file is moved, not copied, to cam/<id>.mkv, and camera becomes true.
  opts.camera_source = cam;
  auto v = add_clip_record(*f.lib, f.file("a.png"), opts);
  ASSERT_TRUE(v);
  std::string id = (*v)["id"];
  EXPECT_EQ((*v)["camera"], true);
  EXPECT_EQ((*v)["camPath"], path_to_string(f.meta() / "cam" / (id + ".mkv")));
  EXPECT_EQ(read_file(f.meta() / "cam" / (id + ".mkv")), "camera");
  EXPECT_FALSE(fs::exists(cam));

  // A camera source that does not exist still lets the record be added, just without camera.
  opts.camera_source = f.dir / "missing.mkv";
  auto w = add_clip_record(*f.lib, f.file("b.png"), opts);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["camera"], false);
  EXPECT_EQ((*w)["camPath"], nullptr);
}

TEST(LibraryIndex, FolderOfANewClip) {
  LibraryFixture f;
  f.put({{"id", "parentinfold"}, {"folder", "f1"}});
  f.put({{"id", "parentnofold"}});
  f.put({{"id", "parentnumber"}, {"folder", 7}});
  // With no folder option, the parent's folder is copied whatever its type, and an unknown parent
  // or none gives null. An explicit empty folder option means no folder even under a parent that
  // has one, and an explicit name overrides the parent. The parent id is stored as given, known or
  // not.
  struct Case {
    std::optional<std::string> parent;
    std::optional<std::optional<std::string>> folder;
    json expect;
  } cases[] = {
      {"parentinfold", std::nullopt, "f1"},
      {"parentnumber", std::nullopt, 7},
      {"parentnofold", std::nullopt, nullptr},
      {"unknownparnt", std::nullopt, nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {"parentinfold", std::optional<std::string>(), nullptr},
      {"parentinfold", std::optional<std::string>("other"), "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    NewClipOptions opts;
    opts.parent = c.parent;
    opts.folder = c.folder;
    auto v = add_clip_record(*f.lib, f.file("c" + std::to_string(n++) + ".png"), opts);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["folder"], c.expect) << n;
    EXPECT_EQ((*v)["parent"], c.parent ? json(*c.parent) : json(nullptr));
  }
}

// Newest createdAt comes first and equal times go by ascending id (a before b at 100). Records
// without createdAt come last, and the text "200" sorts as 200.
TEST(LibraryIndex, ListNewestFirstTiesInIdOrder) {
  LibraryFixture f;
  f.put({{"id", "b"}, {"createdAt", 100}});
  f.put({{"id", "a"}, {"createdAt", 100}});
  f.put({{"id", "c"}, {"createdAt", 300}});
  f.put({{"id", "d"}});
  f.put({{"id", "e"}, {"createdAt", "200"}});  // a numeric text counts as its number
  {
    // Editing clips directly needs clips_mu, and note_clip_changed tells the library the entry
    // changed. The non-object value is then left out of the listing, which holds five ids.
    std::lock_guard<std::mutex> g(f.lib->clips_mu);
    f.lib->clips["junk"] = 5;  // hand-edited: not a record
    note_clip_changed(*f.lib, "junk");
  }
  json list = list_clips(*f.lib);
  std::vector<std::string> ids;
  for (const json& v : list) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
  EXPECT_TRUE(list[0].contains("path"));
}

// The index file and the listing are put together from texts kept per
// record: after every kind of change both must equal a full write of the
// clips (test builds also stop at once when a saved index differs).
TEST(LibraryTexts, KeptTextsFollowEveryChange) {
  LibraryFixture f;
  fs::create_directories(f.meta());
  write_file(f.meta() / "index.json", kIndexText);
  f.file("Clip 2024-05-01 21-04-09.mp4");
  load_library(*f.lib);
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Each step compares the cached listing, parsed, with a fresh list_clips, and the saved index
    // with a full write of memory.
    EXPECT_EQ(json::parse(*list_clips_text(*f.lib)), list_clips(*f.lib));
    if (fs::exists(f.meta() / "index.json")) {
      EXPECT_EQ(read_file(f.meta() / "index.json"), library_file_text(f.in_memory()));
    }
  };
  check("loaded");
  const auto before = list_clips_text(*f.lib);
  EXPECT_EQ(list_clips_text(*f.lib), before) << "kept while nothing changes";

  // A title with a line feed and quotes, plus a float mark, exercises escaping in both texts.
  ASSERT_TRUE(update_clip(*f.lib, "0a1b2c3d4e5f", {{"title", "Regel\nmet \"tekens\""}, {"marks", {1, 2.5}}}));
  check("updated");
  EXPECT_NE(list_clips_text(*f.lib), before);
  auto folder = create_folder(*f.lib, "Hoogtepunten", "#ff0000");
  ASSERT_TRUE(folder);
  const std::string folder_id = (*folder)["id"];
  ASSERT_TRUE(move_clips(*f.lib, {"0a1b2c3d4e5f", "ffeeddccbbaa"}, folder_id));
  check("moved into a folder");
  ASSERT_TRUE(delete_folder(*f.lib, folder_id));
  check("folder gone");
  f.put({{"id", "000000000001"}, {"file", "x.mp4"}, {"createdAt", 5}, {"title", "Ä"}});
  ASSERT_TRUE(save_index(*f.lib));
  check("put and saved");
  ASSERT_TRUE(add_clip_record(*f.lib, f.file("Nieuw.png"), {}));
  check("added");
  (void)scan_library(*f.lib);  // the screenshot and x.mp4 have no file
  check("scanned");
  ASSERT_TRUE(delete_clip(*f.lib, "0a1b2c3d4e5f"));
  check("deleted");
  // Scan dropped the screenshot and x.mp4, and the delete took 0a1b2c3d4e5f, leaving only
  // Nieuw.png in the index.
  EXPECT_EQ(json::parse(read_file(f.meta() / "index.json")).size(), 1u);

  // Views follow the save folder.
  f.store->set("saveDir", (f.root / "elders").string());
  // Changing saveDir alters every view's path without touching any record, so the cached listing
  // has to match the new paths.
  check("other save folder");
}

TEST(CallAnswer, RawTextIsWrittenAsItIsAndParsedBackInside) {
  // A raw_json value is placed into the answer verbatim instead of being serialized again.
  // Ordinary values come out with sorted keys and non-ASCII as UTF-8, and an error becomes an
  // error text with ok false.
  EXPECT_EQ(call_answer_text(raw_json(R"([{"a":1}])")), R"({"ok":true,"value":[{"a":1}]})");
  EXPECT_EQ(call_answer_text(json{{"b", 2}, {"a", "\u00e9"}}), R"({"ok":true,"value":{"a":"é","b":2}})");
  EXPECT_EQ(call_answer_text(Result<json>(Err{"Clip niet gevonden"})), R"({"error":"Clip niet gevonden","ok":false})");
  EXPECT_EQ(resolve_raw_json(raw_json("[1,2]")), json({1, 2}));
  // Neither a binary value nor an object shaped like a serialized binary is taken for raw text.
  EXPECT_FALSE(raw_json_text(json::parse(R"({"bytes":[91,93],"subtype":1246973774})")));
  EXPECT_FALSE(raw_json_text(json::binary({91, 93})));
}

TEST(LibraryIndex, UpdateTakesOnlyKnownKeysAndAlwaysSaves) {
  LibraryFixture f;
  f.put({{"id", "abc"}, {"file", "a.mp4"}, {"title", "t"}});
  // Known keys are copied without type checks, so favorite can be the text yes, and the unknown
  // kind key is dropped.
  auto v = update_clip(*f.lib, "abc", {{"favorite", "yes"}, {"marks", {12.5, 40}}, {"kind", "x"}});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["favorite"], "yes");
  EXPECT_EQ((*v)["marks"], json({12.5, 40}));
  EXPECT_FALSE(v->contains("kind"));
  EXPECT_EQ(f.on_disk()["abc"]["marks"], json({12.5, 40}));

  int before = f.changes;
  // id and file are ignored, yet the record is still saved and the change announced.
  auto same = update_clip(*f.lib, "abc", {{"id", "x"}, {"file", "y"}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["id"], "abc");
  EXPECT_EQ((*same)["file"], "a.mp4");
  EXPECT_EQ(f.changes, before + 1);
  ASSERT_TRUE(update_clip(*f.lib, "abc", json::array({1, 2})));  // not an object: no change
  // Null values and nested objects are stored as given.
  ASSERT_TRUE(update_clip(*f.lib, "abc", {{"game", nullptr}, {"upload", {{"slug", "s"}}}}));
  EXPECT_EQ(f.on_disk()["abc"]["upload"]["slug"], "s");

  auto missing = update_clip(*f.lib, "zzz", {{"title", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Clip niet gevonden");
}

TEST(LibraryIndex, FailedSaveIsAnErrorNotSuccess) {
  LibraryFixture f;
  f.put({{"id", "abc"}, {"file", "a.mp4"}});
  // A folder where index.json should be: the rename over it fails.
  fs::create_directories(f.meta() / "index.json" / "x");
  int before = f.changes;
  auto v = update_clip(*f.lib, "abc", {{"title", "x"}});
  ASSERT_FALSE(v);
  // The error carries the save failure's detail after this fixed prefix.
  EXPECT_EQ(v.error().rfind("Bibliotheek opslaan mislukt: ", 0), 0u) << v.error();
  EXPECT_EQ(f.changes, before + 1);  // still announced
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(f.meta())) EXPECT_EQ(e.path().filename(), "index.json");
}

// The delete removes the media file, the thumbnail, the camera track and previews named <id>-
// followed by anything. It leaves preview/<id>.jpg and abd-frame.jpg, whose name only shares the
// first letters.
TEST(LibraryIndex, DeleteRemovesFileThumbCameraAndPreviews) {
  LibraryFixture f;
  fs::create_directories(f.meta() / "thumbs");
  fs::create_directories(f.meta() / "cam");
  fs::create_directories(f.meta() / "preview");
  write_file(f.dir / "a.mp4", "v");
  write_file(f.meta() / "thumbs" / "abc.jpg", "t");
  write_file(f.meta() / "cam" / "abc.mkv", "c");
  write_file(f.meta() / "preview" / "abc-frame.jpg", "p");
  write_file(f.meta() / "preview" / "abc-tracks-1.wav", "p");
  write_file(f.meta() / "preview" / "abc.jpg", "keep");
  write_file(f.meta() / "preview" / "abd-frame.jpg", "keep");
  f.put({{"id", "abc"}, {"file", "a.mp4"}});
  f.put({{"id", "other"}, {"file", "b.mp4"}});
  ASSERT_TRUE(delete_clip(*f.lib, "abc"));
  EXPECT_FALSE(fs::exists(f.dir / "a.mp4"));
  EXPECT_FALSE(fs::exists(f.meta() / "thumbs" / "abc.jpg"));
  EXPECT_FALSE(fs::exists(f.meta() / "cam" / "abc.mkv"));
  EXPECT_FALSE(fs::exists(f.meta() / "preview" / "abc-frame.jpg"));
  EXPECT_FALSE(fs::exists(f.meta() / "preview" / "abc-tracks-1.wav"));
  EXPECT_TRUE(fs::exists(f.meta() / "preview" / "abc.jpg"));
  EXPECT_TRUE(fs::exists(f.meta() / "preview" / "abd-frame.jpg"));
  EXPECT_FALSE(f.on_disk().contains("abc"));
  EXPECT_TRUE(f.on_disk().contains("other"));
  EXPECT_EQ(f.changes, 1);

  // Unknown id: nothing saved or announced.
  ASSERT_TRUE(delete_clip(*f.lib, "abc"));
  EXPECT_EQ(f.changes, 1);

  // A missing media file does not keep the record.
  ASSERT_TRUE(delete_clip(*f.lib, "other"));
  EXPECT_EQ(f.on_disk(), json::object());
}

TEST(LibraryIndex, DeleteAnswersTheFilesThatStay) {
  LibraryFixture f;
  // A folder with something in it stands in for a file that cannot be removed.
  fs::create_directories(f.dir / "kept.mp4" / "x");
  write_file(f.dir / "b.mp4", "v");
  fs::create_directories(f.meta() / "thumbs" / "bbb.jpg" / "x");
  f.put({{"id", "aaa"}, {"file", "kept.mp4"}});
  f.put({{"id", "bbb"}, {"file", "b.mp4"}});

  // The clip itself stays: so does its record.
  auto a = delete_clip(*f.lib, "aaa");
  ASSERT_TRUE(a) << a.error();
  // The answer lists the paths that stayed, here only the media file.
  EXPECT_EQ(*a, std::vector<fs::path>{f.dir / "kept.mp4"});
  EXPECT_TRUE(f.in_memory().contains("aaa"));

  // Only its thumbnail stays: the clip is gone and the thumbnail is named.
  auto b = delete_clip(*f.lib, "bbb");
  ASSERT_TRUE(b) << b.error();
  // When only the thumbnail resists, the record is still removed from disk.
  EXPECT_EQ(*b, std::vector<fs::path>{f.meta() / "thumbs" / "bbb.jpg"});
  EXPECT_FALSE(fs::exists(f.dir / "b.mp4"));
  EXPECT_FALSE(f.on_disk().contains("bbb"));
}

// Records whose file or id would reach outside the save folder, or whose file is empty, are
// dropped without touching precious.mp4 or removing the save folder itself.
TEST(LibraryIndex, DeleteNeverLeavesTheLibraryFolders) {
  LibraryFixture f;
  fs::path outside = f.root / "precious.mp4";
  write_file(outside, "mine");
  f.put({{"id", "x1"}, {"file", "../precious.mp4"}});
  f.put({{"id", "x2"}, {"file", ""}});
  f.put({{"id", "../../precious"}, {"file", "n.mp4"}});
  fs::create_directories(f.meta() / "thumbs");
  for (const char* id : {"x1", "x2", "../../precious"}) ASSERT_TRUE(delete_clip(*f.lib, id));
  EXPECT_EQ(read_file(outside), "mine");
  EXPECT_TRUE(fs::is_directory(f.dir));
  EXPECT_EQ(f.in_memory(), json::object());
}

TEST(LibraryLoad, GoodFilesAndMissingFiles) {
  LibraryFixture f;
  load_library(*f.lib);  // nothing there yet: empty, no warning, nothing written
  EXPECT_EQ(f.in_memory(), json::object());
  EXPECT_FALSE(fs::exists(f.meta()));
  EXPECT_FALSE(f.lib->index_untrusted);
  EXPECT_EQ(f.changes, 0);

  fs::create_directories(f.meta());
  // Whitespace around the JSON is accepted, and entries that are not records, like n: 5 and the
  // bare 3, are loaded as they are.
  write_file(f.meta() / "index.json", " \n\t{\"k\": {\"id\": \"k\"}, \"n\": 5}\r\n ");
  write_file(f.meta() / "folders.json", "[{\"id\": \"f\"}, 3]");
  load_library(*f.lib);
  EXPECT_EQ(f.in_memory(), json::parse(R"({"k": {"id": "k"}, "n": 5})"));
  std::lock_guard<std::mutex> g(f.lib->folders_mu);
  EXPECT_EQ(f.lib->folders, json::parse(R"([{"id": "f"}, 3])"));
}

TEST(LibraryLoad, BadFilesAreSetAsideAndNotOverwritten) {
  struct Case {
    const char* name;
    const char* index;
    const char* folders;
  } cases[] = {
      {"wrong type", "[1, 2]", "{\"a\": 1}"},
      {"truncated", "{\n  \"abc\": {\n    \"id\": \"ab", "[\n  {\n    \"color\": nu"},
      {"trailing", "{} x", "[]]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Each unreadable file (wrong top-level type, cut short, followed by extra text, or empty) is
    // set aside under a .bad- name with its content unchanged, and index.json no longer exists
    // afterwards. Memory stays empty and both untrusted flags are set.
    LibraryFixture f;
    fs::create_directories(f.meta());
    write_file(f.meta() / "index.json", c.index);
    write_file(f.meta() / "folders.json", c.folders);
    load_library(*f.lib);
    EXPECT_EQ(f.in_memory(), json::object()) << c.name;
    EXPECT_TRUE(f.lib->index_untrusted) << c.name;
    EXPECT_TRUE(f.lib->folders_untrusted) << c.name;
    int bad = 0;
    for (auto& e : fs::directory_iterator(f.meta())) {
      std::string n = e.path().filename();
      if (n.rfind("index.json.bad-", 0) == 0 || n.rfind("folders.json.bad-", 0) == 0) {
        ++bad;
        EXPECT_EQ(read_file(e.path()), n[0] == 'i' ? c.index : c.folders) << c.name;
      }
    }
    EXPECT_EQ(bad, 2) << c.name;
    EXPECT_FALSE(fs::exists(f.meta() / "index.json")) << c.name;
    // The next good save lifts the hold on the storage limit.
    ASSERT_TRUE(save_index(*f.lib));
    EXPECT_FALSE(f.lib->index_untrusted);
  }
}

// The index is unreadable, so loading falls back to a temporary file. The younger one is cut
// short, so the older, complete one supplies the records.
TEST(LibraryLoad, CompleteTemporaryFileStandsInForABadIndex) {
  LibraryFixture f;
  fs::create_directories(f.meta());
  write_file(f.meta() / "index.json", "{\"broken\": ");
  write_file(f.meta() / "index.json.tmp-aaaaaaaaaaaa", "{\"half\": ");  // cut short
  write_file(f.meta() / "index.json.tmp-bbbbbbbbbbbb", R"({"abc": {"id": "abc", "favorite": true}})");
  LibraryFixture::set_age(f.meta() / "index.json.tmp-bbbbbbbbbbbb", 10);
  LibraryFixture::set_age(f.meta() / "index.json.tmp-aaaaaaaaaaaa", 5);  // newer, but incomplete
  load_library(*f.lib);
  EXPECT_EQ(f.in_memory()["abc"]["favorite"], true);
  // Leftover temporaries are cleared once the load is done.
  for (auto& e : fs::directory_iterator(f.meta())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(LibraryConcurrency, SixteenWritersEndWithDiskEqualToMemory) {
  LibraryFixture f;
  constexpr int kThreads = 16;
  constexpr int kRounds = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Sixteen threads add, update, delete and save at once, and a failing call is counted instead of
  // stopping the thread.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto v = add_clip_record(*f.lib, f.file("t" + std::to_string(t) + "-" + std::to_string(r) + ".png"), {});
        if (!v) {
          ++failures;
          continue;
        }
        std::string id = (*v)["id"];
        if (!update_clip(*f.lib, id, {{"title", "u" + std::to_string(r)}, {"favorite", r % 2 == 0}})) ++failures;
        if (r % 3 == 0 && !delete_clip(*f.lib, id)) ++failures;
        if (r % 4 == 0 && !save_index(*f.lib)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  json memory = f.in_memory();
  // Each thread deletes in rounds 0, 3, 6 and 9, so 12 − 4 = 8 clips per thread remain: 16 × 8 =
  // 128.
  EXPECT_EQ(memory.size(), static_cast<std::size_t>(kThreads * (kRounds - kRounds / 3)));
  EXPECT_EQ(f.on_disk(), memory);
  // The file must also be byte-exact, not only equal as JSON, and no temporary file may survive.
  EXPECT_EQ(read_file(f.meta() / "index.json"), library_file_text(memory));
  for (auto& e : fs::directory_iterator(f.meta())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// find_file_with_prefix advances the shared iterator and yields names starting with the prefix and
// a dash, so id1.jpg and id10-b.wav are passed over. It returns none once the listing is
// exhausted, which ends the loop.
TEST(FindFileWithPrefix, WalksTheListing) {
  test::TempDir d;
  for (const char* n : {"id1-a.jpg", "id1.jpg", "id10-b.wav", "id1-c.wav", "x"}) write_file(d / n, "");
  fs::directory_iterator it(d.path());
  std::set<std::string> found;
  while (auto p = find_file_with_prefix(it, "id1")) found.insert(p->filename());
  EXPECT_EQ(found, (std::set<std::string>{"id1-a.jpg", "id1-c.wav"}));
}

}  // namespace
}  // namespace vorlek
