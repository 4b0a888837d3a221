/*
 * Tests the library scanner and the storage limit against a LibraryFixture, which provides a media
 * folder, record insertion, and views of the clips in memory and in the index on disk. The scan
 * tests check which file names count as media, that settled files are adopted and records of
 * vanished files are dropped, and that concurrent scans create one record per file. The limit
 * tests fill the folder with large sparse files and check which clips enforce_storage_limit
 * deletes, oldest first, skipping protected ones.
 */
#include "library/scan.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/log.h"
#include "library/folders.h"
#include "support/library_fixture.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::read_file;
using test::write_file;

// A binary gigabyte; the limit tests expect storage_limit_bytes(25) to equal 25 of these.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Builds the settings object the fixture takes, so the limit can be given as a number, as text or
// as any other JSON type.
json limit_gb(json value) { return json{{"storageLimitGB", std::move(value)}}; }

// Records without a file field are counted under the empty name.
std::set<std::string> files_in(const json& clips) {
  std::set<std::string> out;
  for (const auto& r : clips) out.insert(r.value("file", ""));
  return out;
}

// The cases show that extensions match in any case and that a bare extension such as ".mp4" has no
// stem and is skipped. Names with a tmp or part segment are skipped in any case, while a temp
// segment is still scanned.
TEST(ScanNames, RecognisedMediaAndOwnTemporaries) {
  struct Case {
    const char* name;
    bool scanned;
  } cases[] = {
      {"Clip.MP4", true},          {"a.mkv", true},         {"a.mov", true},         {"a.webm", true},
      {"a.png", true},             {"a.JPG", true},         {"a.jpeg", true},        {"a.gif", true},
      {"a.avi", false},            {"a.txt", false},        {"mp4", false},          {".mp4", false},
      {"Clip 1.cam.tmp.mkv", false}, {"x.part.mp4", false},  {"x.TMP.mp4", false},    {"x.mp4.tmp-abc", false},
      {"x.temp.mp4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scannable_media_name(c.name), c.scanned) << c.name;
}

TEST(Scan, AdoptsSettledFilesAndDropsVanishedOnes) {
  LibraryFixture f;
  f.file("old.png");
  f.file("PIC.JPEG");
  f.file("fresh.png", "x", 2);     // still being written
  f.file("future.png", "x", -60);  // a clock ahead of ours is no reason to wait
  f.file("film.avi");
  f.file("Clip.cam.tmp.mkv");
  fs::create_directories(f.dir / "sub");
  write_file(f.dir / "sub" / "inner.png", "x");
  fs::create_directories(f.meta() / "thumbs");
  write_file(f.meta() / "thumbs" / "goneid.jpg", "t");
  f.put({{"id", "goneid"}, {"file", "gone.mp4"}});
  f.put({{"id", "nofile"}});  // "" names the folder itself: never gone

  // Four records are expected: old.png, PIC.JPEG, future.png and nofile. The young file, the avi,
  // the camera temporary and sub/inner.png are all left out, so files in subfolders are not
  // adopted.
  json list = scan_library(*f.lib);
  json disk = f.on_disk();
  EXPECT_EQ(disk.size(), 4u);
  EXPECT_FALSE(disk.contains("goneid"));
  EXPECT_TRUE(disk.contains("nofile"));
  // Dropping a record leaves its thumbnail file in place.
  EXPECT_TRUE(fs::exists(f.meta() / "thumbs" / "goneid.jpg"));  // left on disk
  EXPECT_EQ(files_in(f.in_memory()).count("fresh.png"), 0u);
  EXPECT_EQ(list.size(), 4u);
  for (const auto& [id, r] : disk.items()) {
    if (id == "nofile") continue;
    EXPECT_EQ(r["kind"], "screenshot");
    // Every adopted file here is an image, so each record gets the screenshot kind, no folder, and
    // the scanned mark.
    EXPECT_EQ(r["folder"], nullptr);
    EXPECT_EQ(r[kScannedKey], true);
  }
  std::set<std::string> titles;
  for (const auto& r : disk) titles.insert(r.value("title", ""));
  // The title is the file name without its extension, with its case kept.
  EXPECT_TRUE(titles.count("PIC"));

  // Later the fresh file has settled; nothing else changes.
  LibraryFixture::set_age(f.dir / "fresh.png", 25);
  // f.changes counts the fixture's change notifications. Adopting the settled file must add
  // exactly one.
  int before = f.changes;
  scan_library(*f.lib);
  EXPECT_EQ(files_in(f.on_disk()).count("fresh.png"), 1u);
  EXPECT_EQ(f.changes, before + 1);
  // A scan with nothing new neither saves nor announces.
  scan_library(*f.lib);
  EXPECT_EQ(f.changes, before + 1);
}

TEST(Scan, OverlappingScansEnterEachFileOnce) {
  LibraryFixture f;
  for (int i = 0; i < 40; ++i) f.file("p" + std::to_string(i) + ".png");
  std::vector<std::thread> scans;
  // Four scans run at once over the same forty files; any race in adoption would show up as extra
  // or duplicated records.
  for (int i = 0; i < 4; ++i) scans.emplace_back([&] { scan_library(*f.lib); });
  for (auto& t : scans) t.join();
  json memory = f.in_memory();
  EXPECT_EQ(memory.size(), 40u);
  EXPECT_EQ(files_in(memory).size(), 40u);
  // The saved index must match memory after the scans overlap.
  EXPECT_EQ(f.on_disk(), memory);
}

// Three clips of 10 GiB (sparse files), oldest first.
void three_big_clips(LibraryFixture& f) {
  const char* ids[] = {"aaa", "bbb", "ccc"};
  for (int i = 0; i < 3; ++i) {
    std::string file = std::string(ids[i]) + ".mp4";
    write_file(f.dir / file, "");
    fs::resize_file(f.dir / file, 10 * kGiB);
    // The createdAt values 1000, 1001 and 1002 set the age order, with aaa the oldest.
    f.put({{"id", ids[i]}, {"file", file}, {"createdAt", 1000 + i}, {"favorite", false}, {"folder", nullptr}});
  }
}

std::set<std::string> ids_left(const LibraryFixture& f) {
  std::set<std::string> out;
  json clips = f.in_memory();
  for (const auto& [id, r] : clips.items()) out.insert(id);
  return out;
}

// Three clips of 10 GiB make 30 GiB against a 25 GiB limit. Removing aaa leaves 20 GiB, so exactly
// one clip goes.
TEST(StorageLimit, DeletesTheOldestUnprotectedClip) {
  test::DataHome home;
  LibraryFixture f(limit_gb(25));
  three_big_clips(f);
  // The empty string passes no protected id.
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f), (std::set<std::string>{"bbb", "ccc"}));
  EXPECT_FALSE(fs::exists(f.dir / "aaa.mp4"));
  EXPECT_FALSE(f.on_disk().contains("aaa"));
  EXPECT_NE(read_file(log_path()).find("Opslaglimiet 25 GB: 1 oude clip(s) verwijderd"), std::string::npos);
}

// Each case protects aaa in some way, so the next oldest clip, bbb, is deleted instead. A
// favourite must be the boolean true, while any non-null folder value, even 0, protects the clip.
TEST(StorageLimit, ProtectedClipsStay) {
  struct Case {
    const char* name;
    json patch;             // applied to the oldest clip
    std::string protect;    // protected id given to the limit
    std::set<std::string> left;
  } cases[] = {
      {"favourite", {{"favorite", true}}, "", {"aaa", "ccc"}},
      {"in a folder", {{"folder", "f1"}}, "", {"aaa", "ccc"}},
      {"folder of another type", {{"folder", 0}}, "", {"aaa", "ccc"}},
      {"just added", json::object(), "aaa", {"aaa", "ccc"}},
      {"found by the scan", {{kScannedKey, true}}, "", {"aaa", "ccc"}},
      {"favourite text is no favourite", {{"favorite", "yes"}}, "", {"bbb", "ccc"}},
  };
  for (const auto& c : cases) {
    LibraryFixture f(limit_gb(25));
    three_big_clips(f);
    {
      // The patch writes the clips map directly, so it takes the same clips_mu the library uses.
      std::lock_guard<std::mutex> g(f.lib->clips_mu);
      f.lib->clips["aaa"].update(c.patch);
    }
    enforce_storage_limit(*f.lib, c.protect);
    EXPECT_EQ(ids_left(f), c.left) << c.name;
  }
}

// With every clip protected, enforce_storage_limit stops with all three clips in place, though 30
// GiB is far over a 1 GiB limit.
TEST(StorageLimit, EveryClipProtectedEndsWithoutReachingTheLimit) {
  LibraryFixture f(limit_gb(1));
  three_big_clips(f);
  for (const char* id : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(update_clip(*f.lib, id, {{"favorite", true}}));
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f).size(), 3u);
}

TEST(StorageLimit, OffValues) {
  // Zero, a negative number, non-numeric text, null and an array all turn the limit off.
  for (json value : {json(0), json(-5), json("abc"), json(nullptr), json::array()}) {
    LibraryFixture f(limit_gb(value));
    three_big_clips(f);
    enforce_storage_limit(*f.lib, "");
    EXPECT_EQ(ids_left(f).size(), 3u) << value;
  }
  EXPECT_EQ(storage_limit_bytes(25), 25 * kGiB);
  // An enormous limit saturates at the largest uint64 instead of overflowing.
  EXPECT_EQ(storage_limit_bytes(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(storage_limit_bytes(0), std::nullopt);
}

// 10 GiB plus 10.5 GiB is exactly 20.5 GiB, and the first call deletes nothing, so a total equal
// to the limit fits. The camera file of clip b adds a few bytes, which tips the total over; the
// oldest clip, a, goes, and 10.5 GiB remains.
TEST(StorageLimit, NumericTextAndCameraTrackCount) {
  // 20.5 GiB of media under a "20.5" GB limit fits; the camera track tips it.
  LibraryFixture f(limit_gb("20.5"));
  write_file(f.dir / "a.mp4", "");
  fs::resize_file(f.dir / "a.mp4", 10 * kGiB);
  write_file(f.dir / "b.mp4", "");
  fs::resize_file(f.dir / "b.mp4", 10 * kGiB + kGiB / 2);
  f.put({{"id", "a"}, {"file", "a.mp4"}, {"createdAt", 1}});
  f.put({{"id", "b"}, {"file", "b.mp4"}, {"createdAt", 2}});
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f).size(), 2u);
  fs::create_directories(f.meta() / "cam");
  write_file(f.meta() / "cam" / "b.mkv", "camera");
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f), (std::set<std::string>{"b"}));
}

TEST(StorageLimit, HeldBackAfterABadIndexUntilAGoodSave) {
  LibraryFixture f(limit_gb(25));
  fs::create_directories(f.meta());
  // A truncated index makes load_library fail to parse it, which holds the limit back.
  write_file(f.meta() / "index.json", "{\"aaa\": {\"favorite\": tr");
  load_library(*f.lib);
  three_big_clips(f);
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f).size(), 3u);
  // A successful save_index lifts the hold, and the 30 GiB over 25 GiB case then deletes one clip.
  ASSERT_TRUE(save_index(*f.lib));
  enforce_storage_limit(*f.lib, "");
  EXPECT_EQ(ids_left(f).size(), 2u);
}

// Here 30 GiB of old clips plus a new 20 GiB file face a 15 GiB limit. add_clip_record runs the
// limit with the new clip protected, so all three old clips are deleted and the new one is kept.
TEST(StorageLimit, NewClipIsProtectedAndAddRunsTheLimit) {
  LibraryFixture f(limit_gb(15));
  three_big_clips(f);
  write_file(f.dir / "new.png", "");
  fs::resize_file(f.dir / "new.png", 20 * kGiB);
  auto v = add_clip_record(*f.lib, f.dir / "new.png", {});
  ASSERT_TRUE(v);
  // Everything older goes; the new clip stays even though the limit is not met.
  EXPECT_EQ(ids_left(f), (std::set<std::string>{(*v)["id"].get<std::string>()}));
}

}  // namespace
}  // namespace vorlek
