// The upload decisions that need no network: privacy, chunk plans, the
// YouTube texts and the storage-full rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "online/upload_rules.h"

using namespace vorlek;

namespace {
// 2^20 bytes.
constexpr std::uint64_t MiB = 1048576;
}

TEST(UploadRules, PrivacyIsTheUsersChoiceAndNeverWiderByDefault) {
  struct Case {
    json in;
    std::string want;  // empty: refused
  };
  // Only the three lowercase names pass, and null or an empty string means private. Any other
  // case, word, number or array is refused with an error message.
  const std::vector<Case> cases = {
      {"public", "public"}, {"unlisted", "unlisted"}, {"private", "private"},
      {nullptr, "private"}, {"", "private"},           {"Public", ""},
      {"openbaar", ""},     {42, ""},                  {json::array({"public"}), ""},
  };
  for (const auto& c : cases) {
    auto r = chosen_privacy(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in.dump();
      EXPECT_NE(r.error().find("Onbekende zichtbaarheid"), std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << c.in.dump();
      EXPECT_EQ(*r, c.want) << c.in.dump();
    }
  }
}

TEST(UploadRules, CloudChunkPlanTable) {
  struct Case {
    std::uint64_t size;
    json chunk_size;
    std::uint64_t chunk, count, last_length;
  };
  // An unusable chunk size (null, 0, 1, negative or non-numeric) falls back to 4 MiB, while " 3 "
  // is read as 3. With 3, 10 bytes give 4 chunks and the last has 1 byte. The count is the size
  // over the chunk, rounded up and at least 1.
  const std::vector<Case> cases = {
      {0, 1000, 1000, 1, 0},  // an empty file still sends chunk 0, empty
      {1, 1000, 1000, 1, 1},
      {999, 1000, 1000, 1, 999},
      {1000, 1000, 1000, 1, 1000},
      {1001, 1000, 1000, 2, 1},
      {2000, 1000, 1000, 2, 1000},
      {2001, 1000, 1000, 3, 1},
      {10, json(), 4 * MiB, 1, 10},
      {10, 0, 4 * MiB, 1, 10},
      {10, 1, 4 * MiB, 1, 10},
      {10, -5, 4 * MiB, 1, 10},
      {10, "abc", 4 * MiB, 1, 10},
      {10, " 3 ", 3, 4, 1},
      {9 * MiB, 4 * MiB, 4 * MiB, 3, MiB},
      // The service cannot make one request carry a whole large file.
      {300 * MiB, 1e12, 64 * MiB, 5, 44 * MiB},
      {300 * MiB, 1e300, 64 * MiB, 5, 44 * MiB},
  };
  for (const auto& c : cases) {
    auto p = cloud_chunk_plan(c.size, c.chunk_size);
    SCOPED_TRACE(std::to_string(c.size) + " / " + c.chunk_size.dump());
    EXPECT_EQ(p.chunk, c.chunk);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.length(p.count - 1), c.last_length);
    // Offsets must be running sums of the lengths, and the total must equal the size, so the
    // chunks cover the file with no gap or overlap.
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < p.count; ++i) {
      EXPECT_EQ(p.offset(i), sum);
      sum += p.length(i);
    }
    EXPECT_EQ(sum, c.size);
  }
}

TEST(UploadRules, TikTokChunkPlanKeepsThePublishedRule) {
  struct Case {
    std::uint64_t size, chunk, count;
  };
  // Up to 10 MiB, the file is one chunk of its own size. Above that, chunks are 10 MiB, counted by
  // dividing and rounding down, so 20 MiB - 1 is still one chunk.
  const std::vector<Case> cases = {
      {1, 1, 1},
      {5 * MiB, 5 * MiB, 1},
      {5 * MiB + 1, 5 * MiB + 1, 1},  // between 5 and 10 MiB: whole, never a chunk larger than the file
      {10 * MiB - 1, 10 * MiB - 1, 1},
      {10 * MiB, 10 * MiB, 1},
      {20 * MiB - 1, 10 * MiB, 1},
      {25 * MiB, 10 * MiB, 2},
      {200 * MiB + 3, 10 * MiB, 20},
  };
  for (const auto& c : cases) {
    auto p = tiktok_chunk_plan(c.size);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(p.chunk, c.chunk);
    EXPECT_EQ(p.count, c.count);
    // TikTok's own arithmetic: the count is the size over the chunk, rounded down.
    EXPECT_EQ(p.count, c.size / p.chunk);
    EXPECT_LE(p.chunk, c.size);
    // Chunks are numbered from 1.
    EXPECT_EQ(p.first(1), 0u);
    EXPECT_EQ(p.end(p.count), c.size);
    // Because the count rounds down, the last chunk takes the remainder and can grow almost to
    // twice the chunk size.
    EXPECT_LT(p.end(p.count) - p.first(p.count), 2 * std::max(p.chunk, 10 * MiB));
  }
  auto p = tiktok_chunk_plan(25 * MiB);
  // At 25 MiB, chunk 2 starts at 10 MiB and ends at 25, so it holds 15 MiB.
  EXPECT_EQ(p.first(2), 10 * MiB);
  EXPECT_EQ(p.end(2), 25 * MiB);
}

TEST(UploadRules, TikTokLevelNeverWiderThanChosen) {
  const std::vector<std::string> all = {"PUBLIC_TO_EVERYONE", "MUTUAL_FOLLOW_FRIENDS", "SELF_ONLY"};
  const std::vector<std::string> no_public = {"MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "SELF_ONLY"};
  // Public maps to PUBLIC_TO_EVERYONE only when that level is offered. Every other case, including
  // an empty list, unlisted and private, falls to SELF_ONLY.
  EXPECT_EQ(tiktok_privacy_level("public", all), "PUBLIC_TO_EVERYONE");
  EXPECT_EQ(tiktok_privacy_level("public", no_public), "SELF_ONLY");
  EXPECT_EQ(tiktok_privacy_level("public", {}), "SELF_ONLY");
  EXPECT_EQ(tiktok_privacy_level("private", all), "SELF_ONLY");
  EXPECT_EQ(tiktok_privacy_level("unlisted", all), "SELF_ONLY");
}

TEST(UploadRules, YouTubeTitleAndDescription) {
  EXPECT_EQ(youtube_title(""), "Vorlek clip");
  const std::string long_title = std::string(94, 'a') + "é" + "xyz #shorts";
  // 94 'a' plus "é" are 95 code points but 96 bytes, so the cut counts characters.
  EXPECT_EQ(youtube_title(long_title), std::string(94, 'a') + "é");  // characters, not bytes
  struct Case {
    std::string title, description, want;
  };
  const std::string tags = "\n\n#Shorts #gaming #vorlek";
  // The tag line is added unless title and description, joined directly, already contain "#shorts"
  // in any case, as the "#short" + "s" row shows.
  const std::vector<Case> cases = {
      {"Ace", "", tags},
      {"Ace #SHORTS", "", ""},
      {"Ace", "kijk #Shorts", "kijk #Shorts"},
      {"Ace #short", "s", "s"},  // title and description join without a separator
      {youtube_title(long_title), "x", "x" + tags},
  };
  for (const auto& c : cases) EXPECT_EQ(youtube_description(c.title, c.description), c.want) << c.title;
  const std::string longer(5000, 'd');
  // A long description is cut to 4900 characters, and no tag line survives the cut.
  EXPECT_EQ(youtube_description("t", longer), std::string(4900, 'd'));
}

TEST(UploadRules, StorageFullOnStatusOrCodeOnly) {
  // Status 413 or 507 alone counts as full. Otherwise only the error codes storage_full and
  // quota_exceeded do, whatever the status.
  EXPECT_TRUE(storage_full(413, ""));
  EXPECT_TRUE(storage_full(507, ""));
  EXPECT_TRUE(storage_full(400, "storage_full"));
  EXPECT_TRUE(storage_full(403, "quota_exceeded"));
  EXPECT_FALSE(storage_full(500, ""));
  EXPECT_FALSE(storage_full(0, ""));  // no answer at all
  EXPECT_FALSE(storage_full(400, "bad_request"));
}
