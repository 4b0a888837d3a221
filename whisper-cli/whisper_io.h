// What vorlek-whisper reads and writes, as pure functions: the WAV chunk walk,
// the thread-count argument and the JSON segment lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek::whisper_cli {

inline uint32_t read_le32(std::string_view bytes, uint64_t at) {
  auto b = [&](uint64_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// The samples of the first "data" chunk, or nullopt when there is none. The
// header is not checked on purpose: the caller always writes 16 kHz mono s16,
// and a writer that streams may leave the sizes at 0xFFFFFFFF.
inline std::optional<std::vector<float>> wav_samples(std::string_view bytes) {
  const uint64_t size = bytes.size();
  uint64_t at = 12;
  while (at + 8 <= size) {
    const uint32_t chunk_size = read_le32(bytes, at + 4);
    if (bytes.substr(at, 4) == "data") {
      const uint64_t start = at + 8;
      uint64_t length = chunk_size;
      if (chunk_size == 0xFFFFFFFFu || start + length > size) length = size - start;
      std::vector<float> samples(length / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        const uint64_t p = start + 2 * i;
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<unsigned char>(bytes[p]) | (static_cast<unsigned char>(bytes[p + 1]) << 8)));
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return samples;
    }
    // 64-bit sum: a huge size jumps past the end and ends the walk.
    at += 8 + static_cast<uint64_t>(chunk_size) + (chunk_size & 1u);
  }
  return std::nullopt;
}

// The thread-count argument: its leading decimal digits (none = 0), or half
// the hardware threads without it; never fewer than 2.
inline int thread_count(const char* arg, unsigned hardware_threads) {
  int64_t n = 0;
  if (arg == nullptr) {
    n = hardware_threads / 2;
  } else {
    for (const char* p = arg; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + (*p - '0');
      if (n > std::numeric_limits<int>::max()) {
        n = std::numeric_limits<int>::max();
        break;
      }
    }
  }
  return n < 2 ? 2 : static_cast<int>(n);
}

// Segment text for a JSON string, byte by byte; UTF-8 passes unchanged.
inline std::string json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Units of 10 ms as seconds with two decimals ("%.2f" of t / 100), in integer
// arithmetic so that no locale can turn the point into a comma.
inline std::string seconds_text(int64_t centiseconds) {
  const bool negative = centiseconds < 0;
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(centiseconds) : static_cast<uint64_t>(centiseconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(v / 100),
                static_cast<unsigned long long>(v % 100));
  return buf;
}

// One output line: {"s":S,"e":E,"t":"TEXT"} and a line feed.
inline std::string segment_line(int64_t t0, int64_t t1, std::string_view text) {
  return "{\"s\":" + seconds_text(t0) + ",\"e\":" + seconds_text(t1) + ",\"t\":\"" + json_text(text) + "\"}\n";
}

}  // namespace vorlek::whisper_cli
