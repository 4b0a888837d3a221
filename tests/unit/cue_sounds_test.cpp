// The cue images: header, size, and the synthesis checked against an
// independent implementation of the same note table (SHA-256 of the bytes).
#include "platform/cue_sounds.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vorlek {
namespace {

// Reads a little-endian 32-bit value; the top byte is widened to unsigned first because shifting
// the promoted int by 24 could exceed its range.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Samples are 16-bit little-endian and start right after the 44-byte header.
std::int16_t sample(const std::vector<std::uint8_t>& b, std::size_t index) {
  return static_cast<std::int16_t>(u16(b, 44 + 2 * index));
}
// Hashes only the sample data and prints the first 8 digest bytes as 16 hex digits; the 17th char
// holds the terminator that each snprintf call writes.
std::string sha_prefix(const std::vector<std::uint8_t>& b) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(b.data() + 44, b.size() - 44, digest);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Each cue is 1.2 s of mono 16-bit PCM at 44100 Hz: 52920 samples × 2 = 105840 data bytes, plus
// the 44-byte header gives 105884, the RIFF size is that minus 8, and the byte rate is 44100 × 2 =
// 88200.
TEST(CueSounds, HeaderOfEveryCue) {
  for (const char* cue : {"ok", "err", "clip", "shot", "recStart", "recStop"}) {
    SCOPED_TRACE(cue);
    auto wav = cue_wav_bytes(cue, 1.0);
    ASSERT_TRUE(wav);
    const auto& b = *wav;
    ASSERT_EQ(b.size(), 105884u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32(b, 4), 105876u);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 44100u);
    EXPECT_EQ(u32(b, 28), 88200u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32(b, 40), 105840u);
  }
}

TEST(CueSounds, SamplesMatchAnIndependentSynthesis) {
  struct Case {
    const char* cue;
    double volume;
    const char* sha;
    std::int16_t at_1000;
    std::int16_t at_10000;
  };
  // A volume of 1.5 gives the same hash and samples as 1.0 for "clip", so gain stops at 1, while
  // 0.7 gives other bytes.
  const Case cases[] = {
      {"ok", 1.0, "8fe95656eb2d6d65", 1612, 41},
      {"err", 1.0, "c081b92ead03c6cb", -1712, -491},
      {"clip", 1.0, "31c7096561689e6f", -7181, 911},
      {"shot", 1.0, "334d4839e1a2483a", 36, -520},
      {"recStart", 1.0, "eb3dbbf37ceea6c2", 6524, -2693},
      {"recStop", 1.0, "555371de835002eb", -7181, -2983},
      {"clip", 1.5, "31c7096561689e6f", -7181, 911},  // the gain uses at most 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cue) + " " + std::to_string(c.volume));
    auto wav = cue_wav_bytes(c.cue, c.volume);
    ASSERT_TRUE(wav);
    EXPECT_EQ(sample(*wav, 1000), c.at_1000);
    EXPECT_EQ(sample(*wav, 10000), c.at_10000);
    EXPECT_EQ(sha_prefix(*wav), c.sha);
  }
  auto quieter = cue_wav_bytes("clip", 0.7);
  ASSERT_TRUE(quieter);
  EXPECT_EQ(sha_prefix(*quieter), "0448491018381e5f");
  // The first 10 ms are silent: every note starts 0.01 s in.
  for (std::size_t i = 0; i < 441; ++i) ASSERT_EQ(sample(*quieter, i), 0);
}

// Cue names must match exactly, case and spaces included, and a zero or negative volume gives no
// sound.
TEST(CueSounds, UnknownCuesAndNoVolumePlayNothing) {
  for (const char* cue : {"Clip", "warn", "", "ok "}) EXPECT_FALSE(cue_wav_bytes(cue, 1.0)) << cue;
  EXPECT_FALSE(cue_wav_bytes("clip", 0.0));
  EXPECT_FALSE(cue_wav_bytes("clip", -1.0));
}

}  // namespace
}  // namespace vorlek
