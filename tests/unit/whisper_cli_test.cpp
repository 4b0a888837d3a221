/*
 * Checks the input and output routines of the whisper command-line helper: reading 16-bit PCM
 * samples from WAV bytes by walking their chunks, choosing a thread count from an argument and the
 * hardware count, escaping text for JSON, and printing centisecond times as seconds. The
 * wav_fixture helpers build each WAV case, so it differs from a plain file in a single way.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../../whisper-cli/whisper_io.h"
#include "support/wav_fixture.h"

namespace {

using vorlek::whisper_cli::json_text;
using vorlek::whisper_cli::seconds_text;
using vorlek::whisper_cli::segment_line;
using vorlek::whisper_cli::thread_count;
using vorlek::whisper_cli::wav_samples;
using namespace vorlek::test;
using namespace std::string_literals;

const std::string kPcm = pcm16({0, 1, -1, 32767, -32768, 16384});
// Each sample is divided by 32768: 32767 becomes just under 1, -32768 becomes exactly -1, and
// 16384 becomes 0.5.
const std::vector<float> kSamples = {0.0f, 1 / 32768.0f, -1 / 32768.0f, 32767 / 32768.0f, -1.0f, 0.5f};

struct WavCase {
  const char* name;
  std::string bytes;
  // No value means the file is rejected.
  std::optional<std::vector<float>> samples;
};

TEST(WhisperWav, ChunkWalk) {
  const std::string fmt = wav_fmt();
  // A data size beyond the file is clamped to the bytes present, and a smaller size stops early (4
  // bytes give 2 samples). A trailing odd byte is dropped, and the fmt contents are not checked. A
  // non-data chunk that reaches past the end rejects the file, and a size of 0xFFFFFFFE must not
  // wrap the position.
  const std::vector<WavCase> cases = {
      {"plain", wav_pcm(kPcm), kSamples},
      {"LIST before data", wav_file(fmt + wav_chunk("LIST", "INFOISFT\x04\0\0\0abcd"s) + wav_chunk("data", kPcm)),
       kSamples},
      // Without skipping the pad byte the walk would land one byte short of "data".
      {"odd chunk and its pad byte", wav_file(fmt + wav_chunk("junk", "abc") + wav_chunk("data", kPcm)), kSamples},
      {"data size 0xFFFFFFFF", wav_file(fmt + wav_chunk("data", kPcm, 0xFFFFFFFF)), kSamples},
      {"data size past the end", wav_file(fmt + wav_chunk("data", kPcm, 1000)), kSamples},
      {"data shorter than the file", wav_file(fmt + wav_chunk("data", kPcm, 4) + "trailing"),
       std::vector<float>(kSamples.begin(), kSamples.begin() + 2)},
      {"odd trailing byte ignored", wav_file(fmt + "data" + le32(0xFFFFFFFF) + kPcm + "\x7f"), kSamples},
      {"header not examined", wav_file(wav_fmt(44100, 2, 8, 3) + wav_chunk("data", kPcm)), kSamples},
      {"empty data", wav_file(fmt + wav_chunk("data", "")), std::vector<float>{}},
      {"first data chunk wins", wav_file(wav_chunk("data", pcm16({16384})) + wav_chunk("data", kPcm)),
       std::vector<float>{0.5f}},
      {"chunk past the end before data", wav_file(fmt + wav_chunk("LIST", "ab", 5000) + wav_chunk("data", kPcm)),
       std::nullopt},
      {"huge even size does not wrap", wav_file(fmt + wav_chunk("LIST", "ab", 0xFFFFFFFE) + wav_chunk("data", kPcm)),
       std::nullopt},
      {"no data chunk", wav_file(fmt), std::nullopt},
      {"empty file", "", std::nullopt},
      {"shorter than 20 bytes", wav_file(fmt).substr(0, 19), std::nullopt},
      {"RIFF header only", "RIFF\0\0\0\0WAVE"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wav_samples(c.bytes), c.samples);
  }
}

TEST(WhisperArgs, ThreadCount) {
  struct Case {
    const char* arg;
    unsigned hardware;
    int threads;
  } cases[] = {
      {nullptr, 8, 4}, {nullptr, 16, 8}, {nullptr, 5, 2}, {nullptr, 3, 2}, {nullptr, 0, 2},
      {"0", 8, 2},     {"1", 8, 2},      {"2", 8, 2},     {"3", 8, 3},     {"12", 1, 12},
      {"12abc", 8, 12}, {"abc", 8, 2},   {"", 8, 2},      {" 4", 8, 2},    {"-4", 8, 2},
      {"+4", 8, 2},    {"99999999999999999999", 8, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg ? c.arg : "(absent)");
    EXPECT_EQ(thread_count(c.arg, c.hardware), c.threads);
  }
}

TEST(WhisperOutput, TextEscaping) {
  // Quote, backslash and newline are escaped. Other bytes below 0x20 become a space, while DEL and
  // UTF-8 bytes pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"one\ntwo", "one\\ntwo"},
      {"tab\there", "tab here"},
      {"cr\rlf", "cr lf"},
      {std::string("nul\x01\x1f", 5), "nul  "},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_text(in), out) << in;
}

TEST(WhisperOutput, SegmentLineIsValidJson) {
  // Times are in centiseconds: 123 prints as 1.23 and 4567 as 45.67. Parsing the line shows the
  // escaping yields valid JSON.
  const std::string line = segment_line(123, 4567, "He said \"go\\stop\"\n\tnow \xc3\xa9");
  EXPECT_EQ(line, "{\"s\":1.23,\"e\":45.67,\"t\":\"He said \\\"go\\\\stop\\\"\\n now \xc3\xa9\"}\n");
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["s"], 1.23);
  EXPECT_EQ(j["e"], 45.67);
  EXPECT_EQ(j["t"], "He said \"go\\stop\"\n now \xc3\xa9");
}

// The integer formatter must print what "%.2f" of t / 100 prints in the C locale.
TEST(WhisperOutput, SecondsMatchPrintfInCLocale) {
  EXPECT_EQ(seconds_text(0), "0.00");
  EXPECT_EQ(seconds_text(7), "0.07");
  // The sign is kept even when the whole-number part is zero.
  EXPECT_EQ(seconds_text(-7), "-0.07");
  EXPECT_EQ(seconds_text(360000), "3600.00");
  std::vector<int64_t> values;
  for (int64_t t = -1000; t <= 200000; ++t) values.push_back(t);
  // The growing sequence reaches past 2^49, which is still below 2^53, so the double that snprintf
  // formats holds t exactly.
  for (int64_t t = 1; t < (int64_t{1} << 50); t = t * 3 + 7) values.push_back(t);
  char buf[64];
  for (int64_t t : values) {
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(t) / 100.0);
    ASSERT_EQ(seconds_text(t), buf) << t;
  }
}

}  // namespace
