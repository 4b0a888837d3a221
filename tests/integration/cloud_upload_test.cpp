// The cloud upload against the cloud double, with the context built as
// set-up builds it: files at chunk edges arrive whole, a service-chosen id
// is encoded into the query, refusals come before any request, "storage
// full" is told by status and code, and a clip that went online is no
// failure when its record cannot be written any more.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "library/library.h"
#include "online/cloud_upload.h"
#include "support/cloud_double.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh data home, a double with user speler and session tok-1, and a settings
// file that points the app at the double.
class CloudUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.add_user("speler", "geheim");
    // The token written to settings below is already a valid session, so uploads are signed in
    // without a login request.
    cloud.patch_state({{"sessions", {{"tok-1", "speler"}}}});
    fs::create_directories(save);
    // The settings file has to exist before build_app_ctx reads it.
    std::ofstream(settings) << json{{"serverUrl", cloud.url()}, {"token", "tok-1"}, {"saveDir", save.string()},
                                    {"autoStart", false}}
                                   .dump();
    AppCtxOptions opts;
    opts.settings_file = settings;
    ctx = build_app_ctx(opts);
    // upload_clip_to_cloud is called without a context, so these tests rely on the one published
    // here.
    publish_app_ctx(ctx);
  }

  // A clip in the library whose file holds `size` bytes that differ.
  std::string clip_of(std::uint64_t size, const std::string& name) {
    std::string bytes(size, '\0');
    // Byte i is (i*131+7) % 251, e.g. 7, 138, 18; the pattern repeats every 251 bytes, which 1000
    // does not divide, so a shifted or swapped chunk changes the file.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    write_file(save / name, bytes);
    auto added = add_clip_record(*ctx->library, save / name, NewClipOptions{});
    EXPECT_TRUE(added.ok()) << added.error();
    // On a failed add the expectation is already recorded and an empty id is returned.
    return added.ok() ? (*added)["id"].get<std::string>() : std::string();
  }

  // Fields are set up in declaration order, so home must come before save and settings, which
  // derive from its root.
  DataHome home;
  fs::path save = home.root() / "save";
  fs::path settings = home.root() / "settings.json";
  CloudDouble cloud;
  std::shared_ptr<AppCtx> ctx;
};

TEST_F(CloudUpload, FilesAtChunkEdgesArriveWholeWithTheirIdEncoded) {
  // An id that would change the query if it went in as it is.
  cloud.patch_state({{"extra", {{"upload_id_prefix", "a&index=9 #"}, {"upload_chunk_size", 1000}}}});
  struct Case {
    std::uint64_t size, chunks;
  };
  // Sizes at the chunk edges: 0 bytes still takes one chunk, 1000 fits one, 1001 needs two, 3500
  // needs four.
  for (const Case c : std::vector<Case>{{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {3500, 4}}) {
    SCOPED_TRACE(c.size);
    const std::string id = clip_of(c.size, "c" + std::to_string(c.size) + ".mp4");
    auto r = upload_clip_to_cloud(id, json{{"privacy", "private"}}, true);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string slug = (*r)["slug"];
    EXPECT_EQ(cloud.blob("uploads/" + slug), read_file(save / ("c" + std::to_string(c.size) + ".mp4")));
    auto rec = get_clip(*ctx->library, id);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["upload"]["slug"], slug);
    EXPECT_EQ((*rec)["upload"]["privacy"], "private");
  }
  int chunk_posts = 0;
  for (const auto& r : cloud.log()) {
    if (r["path"] != "/api/upload/chunk") continue;
    ++chunk_posts;
    // Form-style encoding is expected: & as %26, = as %3D, space as +, # as %23.
    EXPECT_NE(r["target"].get<std::string>().find("?id=a%26index%3D9+%23"), std::string::npos) << r["target"];
    EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/octet-stream");
  }
  // Chunk counts of all six cases summed: 10 posts.
  EXPECT_EQ(chunk_posts, 1 + 1 + 1 + 1 + 2 + 4);
}

TEST_F(CloudUpload, RefusedBeforeAnyRequest) {
  const std::string id = clip_of(10, "c.mp4");
  struct Case {
    const char* name;
    std::string clip;
    json options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown clip", "nope", json::object(), "Clip niet gevonden"},
      {"privacy the user cannot have chosen", id, {{"privacy", "Openbaar"}}, "Onbekende zichtbaarheid: Openbaar"},
  };
  for (const auto& c : cases) {
    auto r = upload_clip_to_cloud(c.clip, c.options, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Clearing the stored token makes the next upload refuse for not being signed in.
  ctx->store->set("token", nullptr);
  auto r = upload_clip_to_cloud(id, json::object(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Log eerst in om te uploaden.");
  // The empty log shows that none of the three refusals sent any request.
  EXPECT_TRUE(cloud.log().empty());
}

TEST_F(CloudUpload, NoPrivacyMeansPrivateAndFailuresCarryStatusAndCode) {
  const std::string id = clip_of(10, "c.mp4");
  // No privacy option given; the result reports private and keeps the given title.
  auto r = upload_clip_to_cloud(id, json{{"title", "Eigen titel"}}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["privacy"], "private");
  EXPECT_EQ((*r)["title"], "Eigen titel");

  // The path is an anchored pattern, and times 1 limits the 413 answer to this one init.
  cloud.fault({{"path", "^/api/upload/init$"}, {"times", 1}, {"status", 413},
               {"json", {{"error", "Je opslag is op"}, {"code", "storage_full"}}}});
  // The detailed variant exposes status and code next to the text, which a storage-full case is
  // told apart by.
  CloudUploadOutcome full = upload_clip_to_cloud_detailed(id, json::object(), true);
  ASSERT_FALSE(full.ok);
  EXPECT_EQ(full.failure.text, "Je opslag is op");
  EXPECT_EQ(full.failure.status, 413);
  EXPECT_EQ(full.failure.code, "storage_full");
}

TEST_F(CloudUpload, OnlineClipIsNoFailureWhenItsRecordIsGone) {
  const std::string id = clip_of(5000, "weg.mp4");
  cloud.fault({{"path", "^/api/upload/finish$"}, {"times", 1}, {"stall", true}});
  auto running = std::async(std::launch::async, [&] { return upload_clip_to_cloud(id, json::object(), true); });
  // Waits up to 60 s for the held finish request, so the delete below happens while the upload is
  // still in flight.
  ASSERT_EQ(cloud.wait_for("POST", "/api/upload/finish", 1, 60s).size(), 1u);
  // With the record deleted, the write after finish finds no clip, yet the upload must still count
  // as a success.
  ASSERT_TRUE(delete_clip(*ctx->library, id).ok());
  cloud.release();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)["slug"].is_string());
}

}  // namespace
}  // namespace vorlek::test
