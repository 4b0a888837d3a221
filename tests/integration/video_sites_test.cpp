// YouTube's resumable upload and TikTok's content posting API, spoken by the
// program's uploads against the local doubles of both sites: what the sites
// receive (headers, bodies, bytes), their refusals, and the privacy sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "online/video_sites.h"
#include "support/test_util.h"
#include "support/video_site_double.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
// One MiB in bytes.
constexpr std::uint64_t MiB = 1048576;

// A file of `size` bytes that are not all alike, so a misplaced chunk shows.
fs::path make_file(const TempDir& dir, const std::string& name, std::uint64_t size) {
  // An xorshift generator with a fixed seed fills each 64 KiB block; its state carries across
  // blocks, so no two blocks match. The last write is cut to the bytes still owed, and a size of 0
  // writes nothing and leaves an empty file.
  const fs::path p = dir / name;
  std::ofstream out(p, std::ios::binary);
  std::string block(64 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (std::uint64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return p;
}

// Shared across tests; record() empties it and returns a callback that appends each reported
// fraction, so only the latest upload's fractions are kept.
std::vector<double> fractions;
UploadFraction record() {
  fractions.clear();
  return [](double f) { fractions.push_back(f); };
}

// Keeps the logged requests whose path begins with path_prefix; rfind at 0 is a prefix test.
json requests_to(const json& log, const std::string& path_prefix) {
  json out = json::array();
  for (const auto& r : log) {
    if (r["path"].get<std::string>().rfind(path_prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

TEST(YouTubeUpload, SessionThenOneStreamedPutWithoutTheToken) {
  TempDir dir;
  VideoSiteDouble yt(VideoSiteDouble::Site::youtube);
  // 3 MiB + 17 bytes, so the size is not a whole number of blocks.
  const fs::path file = make_file(dir, "clip.mp4", 3 * MiB + 17);
  auto r = upload_youtube(yt.url(), file.string(), "at-1", "Mooie clip", "", "unlisted", record());
  ASSERT_TRUE(r.ok()) << r.error();
  const json ups = yt.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ((*r)["id"], ups[0]["video_id"]);
  EXPECT_EQ((*r)["url"], "https://www.youtube.com/shorts/" + ups[0]["video_id"].get<std::string>());
  EXPECT_TRUE(ups[0]["complete"].get<bool>());
  EXPECT_EQ(read_file(ups[0]["file"].get<std::string>()), read_file(file));
  // The token goes only with the session POST; the double records whether the PUT carried one, and
  // it must not.
  EXPECT_TRUE(ups[0]["put_authorization"].is_null()) << "the access token went along with the file";
  const json& meta = ups[0]["metadata"];
  EXPECT_EQ(meta["status"]["privacyStatus"], "unlisted");
  EXPECT_EQ(meta["snippet"]["title"], "Mooie clip");
  // An empty description still gets the blank lines and the fixed hashtags.
  EXPECT_EQ(meta["snippet"]["description"], "\n\n#Shorts #gaming #vorlek");
  EXPECT_EQ(meta["snippet"]["categoryId"], "20");

  const json log = yt.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer at-1");
  // The session announces the file's exact size and type before any byte is sent.
  EXPECT_EQ(log[0]["headers"]["x-upload-content-length"], std::to_string(3 * MiB + 17));
  EXPECT_EQ(log[0]["headers"]["x-upload-content-type"], "video/mp4");
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["headers"]["content-type"], "video/mp4");
  EXPECT_EQ(log[1]["headers"]["content-length"], std::to_string(3 * MiB + 17));
  // The log shows the same thing from the double's side: the single PUT has no authorization
  // header.
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  // Fractions never fall and end at exactly 1.0.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_LE(fractions[i - 1], fractions[i]);
}

TEST(YouTubeUpload, RefusalsAndUnsafeAddresses) {
  TempDir dir;
  const fs::path file = make_file(dir, "clip.mp4", 1000);
  struct Case {
    const char* name;
    json faults;
    std::string want;
  };
  // A 201 is refused although it is 2xx; a 403 passes on Google's own message; a plain-http
  // location on another host is refused before anything is sent; a failed PUT reports the double's
  // error text.
  const std::vector<Case> cases = {
      {"session 201 is not the answer asked for", {{"session_status", 201}}, "YouTube weigerde de upload: HTTP 201"},
      {"session 403 with Google's message",
       {{"session_status", 403}, {"session_message", "The user has exceeded the number of videos they may upload."}},
       "YouTube weigerde de upload: The user has exceeded the number of videos they may upload."},
      {"upload address on another host over plain http",
       {{"session_location", "http://example.org/upload?upload_id=1"}},
       "YouTube gaf een onveilig uploadadres"},
      {"the PUT refused", {{"put_status", 500}}, "YouTube-upload mislukt: Backend Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSiteDouble yt(VideoSiteDouble::Site::youtube);
    yt.faults(c.faults);
    auto r = upload_youtube(yt.url(), file.string(), "at-1", "t", "", "public", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    // For every case, including the unsafe address, no request reached the upload path.
    for (const auto& req : yt.log()) EXPECT_NE(req["path"], "/upload") << "a file went to the unsafe address";
  }
  VideoSiteDouble yt(VideoSiteDouble::Site::youtube);
  // A missing file fails before any request reaches the double.
  auto missing = upload_youtube(yt.url(), (dir / "weg.mp4").string(), "at-1", "t", "", "public", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(yt.log().empty());
}

TEST(YouTubeUpload, EmptyFileReportsWholeProgress) {
  TempDir dir;
  VideoSiteDouble yt(VideoSiteDouble::Site::youtube);
  const fs::path file = make_file(dir, "leeg.mp4", 0);
  auto r = upload_youtube(yt.url(), file.string(), "at-1", "", "", "private", record());
  ASSERT_TRUE(r.ok()) << r.error();
  // An empty title is sent as "Vorlek clip".
  EXPECT_EQ(yt.uploads()[0]["metadata"]["snippet"]["title"], "Vorlek clip");
  ASSERT_FALSE(fractions.empty());
  // The range check also fails on NaN, which would appear if progress were computed as 0 bytes
  // divided by a size of 0.
  for (double f : fractions) EXPECT_TRUE(f >= 0 && f <= 1) << f;
}

TEST(TikTokUpload, DirectPostInChunksWithTheChosenPrivacy) {
  TempDir dir;
  VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
  // 25 MiB + 5 bytes at 10 MiB chunks makes 2 chunks, not 3: the last one absorbs the remainder,
  // so chunk 2 runs from 10 MiB to the end, 15 MiB + 5 bytes.
  const std::uint64_t size = 25 * MiB + 5;
  const fs::path file = make_file(dir, "clip.mp4", size);
  auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "Mijn clip", true, "public", record());
  ASSERT_TRUE(r.ok()) << r.error();
  const json ups = tt.uploads();
  ASSERT_EQ(ups.size(), 1u);
  const json& up = ups[0];
  EXPECT_EQ((*r)["id"], up["publish_id"]);
  // A direct post is not an inbox upload, and its url is the site's front page.
  EXPECT_EQ((*r)["inbox"], false);
  EXPECT_EQ((*r)["url"], "https://www.tiktok.com/");
  EXPECT_EQ(up["post_info"]["privacy_level"], "PUBLIC_TO_EVERYONE");
  EXPECT_EQ(up["post_info"]["title"], "Mijn clip");
  EXPECT_EQ(up["source_info"], json({{"source", "FILE_UPLOAD"},
                                     {"video_size", size},
                                     {"chunk_size", 10 * MiB},
                                     {"total_chunk_count", 2}}));
  ASSERT_EQ(up["chunks"].size(), 2u);
  EXPECT_EQ(up["chunks"][1]["first"], 10 * MiB);
  EXPECT_EQ(up["chunks"][1]["last"], size - 1);
  // The double records whether each chunk request carried the token, and none may.
  for (const auto& c : up["chunks"]) EXPECT_FALSE(c["authorization"].get<bool>()) << "token sent with a chunk";
  EXPECT_TRUE(up["complete"].get<bool>());
  EXPECT_EQ(read_file(up["file"].get<std::string>()), read_file(file));
  const json puts = requests_to(tt.log(), "/upload/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["headers"]["content-range"], fmt::format("bytes 0-{}/{}", 10 * MiB - 1, size));
  EXPECT_EQ(puts[1]["headers"]["content-range"], fmt::format("bytes {}-{}/{}", 10 * MiB, size - 1, size));
  // The second chunk's length is the whole remainder, size − 10 MiB.
  EXPECT_EQ(puts[1]["headers"]["content-length"], std::to_string(size - 10 * MiB));
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST(TikTokUpload, PrivacyLevelNeverWiderThanTheUsersChoice) {
  TempDir dir;
  const fs::path file = make_file(dir, "clip.mp4", 2 * MiB);
  struct Case {
    const char* name;
    std::string privacy;
    json faults;
    std::string want;
  };
  // In every case, including a refused creator-info request, the level falls to SELF_ONLY while
  // the upload itself still succeeds.
  const std::vector<Case> cases = {
      {"private although public is offered", "private", json::object(), "SELF_ONLY"},
      {"hidden has no TikTok form", "unlisted", json::object(), "SELF_ONLY"},
      {"public not offered", "public",
       {{"privacy_level_options", {"MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "SELF_ONLY"}}}, "SELF_ONLY"},
      {"creator info refused: the post stays private", "public", {{"creator_status", 401}}, "SELF_ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
    tt.faults(c.faults);
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "t", true, c.privacy, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(tt.uploads()[0]["post_info"]["privacy_level"], c.want);
  }
}

TEST(TikTokUpload, ChunkRuleHoldsAcrossSizes) {
  TempDir dir;
  VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
  // Between 5 and 10 MiB a chunk larger than the file breaks TikTok's rule.
  for (std::uint64_t size : {std::uint64_t(1), 5 * MiB, 5 * MiB + 1, 10 * MiB - 1, 20 * MiB - 1}) {
    // Covers a 1-byte file, both sides of 5 MiB, just under 10 MiB and just under 20 MiB; the
    // double refuses any init that breaks its chunk rule.
    SCOPED_TRACE(size);
    const fs::path file = make_file(dir, "c.mp4", size);
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", false, "private", {});
    ASSERT_TRUE(r.ok()) << r.error();
    // Without a direct post the clip goes to the inbox: no url and no post_info.
    EXPECT_EQ((*r)["inbox"], true);
    EXPECT_TRUE((*r)["url"].is_null());
  }
  for (const auto& up : tt.uploads()) {
    EXPECT_EQ(up["mode"], "inbox");
    EXPECT_TRUE(up["post_info"].is_null());
    EXPECT_TRUE(up["complete"].get<bool>());
  }
}

TEST(TikTokUpload, RefusalsStopTheUpload) {
  TempDir dir;
  // 30 MiB makes 3 chunks of 10 MiB.
  const fs::path file = make_file(dir, "clip.mp4", 30 * MiB);
  {
    VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
    // Chunk 2 answers 413; the error names it as 2/3, and only two chunk requests were made.
    tt.faults({{"chunk_status", {{"2", 413}}}});
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", true, "public", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TikTok-upload mislukt bij stuk 2/3 (HTTP 413)");
    EXPECT_EQ(requests_to(tt.log(), "/upload/").size(), 2u) << "the third chunk went out";
  }
  {
    VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
    // An init error's code and message are both quoted in the error text.
    tt.faults({{"init_status", 400}, {"init_error", {{"code", "spam_risk_too_many_posts"}, {"message", "te veel"}}}});
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", false, "public", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), R"(TikTok weigerde de upload ("spam_risk_too_many_posts": "te veel"))");
  }
  {
    // An error answer that still names an address is no accepted upload.
    VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
    tt.faults({{"init_status", 500}, {"upload_url", "http://127.0.0.1:1/x"}});
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", false, "public", {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("TikTok weigerde de upload"), std::string::npos) << r.error();
  }
  {
    VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
    // A plain-http upload address on another host is refused before any chunk is sent.
    tt.faults({{"upload_url", "http://example.org/upload/?upload_id=1"}});
    auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", false, "public", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TikTok gaf een onveilig uploadadres");
  }
}


// A site that stops answering halfway: the upload ends with the client's
// stall error (no answer for its read stall, 120 s in the program and 5 s
// here: the client is made in this test's own process), the clip file is
// left as it was, and no further chunk goes out.
TEST(TikTokUpload, StallMidUploadEndsInAnErrorAndLeavesTheClip) {
  // Sets the read stall of the client, made in this process, to 5 s instead of 120 s.
  ScopedEnv stall("VORLEK_TEST_HTTP_READ_STALL_S", "5");
  TempDir dir;
  const fs::path file = make_file(dir, "clip.mp4", 30 * MiB);
  const std::string before = read_file(file);
  const auto mtime = fs::last_write_time(file);
  VideoSiteDouble tt(VideoSiteDouble::Site::tiktok);
  // The double stops answering at chunk 2.
  tt.faults({{"stall_answer_chunk", 2}});
  auto r = upload_tiktok(tt.url(), file.string(), "tt-1", "", false, "private", {});
  // Releases the double's stalled answer once the upload has already given up.
  tt.release();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("niets ontvangen in 5 s"), std::string::npos) << r.error();
  // Chunks 1 and 2 went out; chunk 3 never did.
  EXPECT_EQ(requests_to(tt.log(), "/upload/").size(), 2u);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  // Compared with == inside EXPECT_TRUE so that a failure does not print both 30 MiB strings.
  EXPECT_TRUE(read_file(file) == before);
}

}  // namespace
}  // namespace vorlek::test
