// Byte-exact WAV files for tests: chunks with any declared size, pad bytes
// after odd-sized chunks, and headers that lie about the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlek::test {

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 24) & 0xff)};
}

inline std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// One chunk; declared_size defaults to the payload's size. An odd-sized
// payload gets its pad byte.
inline std::string wav_chunk(const std::string& id, const std::string& payload, int64_t declared_size = -1) {
  std::string c = id + le32(declared_size < 0 ? static_cast<uint32_t>(payload.size())
                                              : static_cast<uint32_t>(declared_size)) + payload;
  if (payload.size() % 2 == 1) c += '\0';
  return c;
}

inline std::string wav_fmt(uint32_t rate = 16000, uint16_t channels = 1, uint16_t bits = 16, uint16_t format = 1) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return wav_chunk("fmt ", le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}

// "RIFF", its size, "WAVE", then the chunks as given.
inline std::string wav_file(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) s += le16(static_cast<uint16_t>(v));
  return s;
}

// A plain 16 kHz mono s16 file with these sample bytes.
inline std::string wav_pcm(const std::string& pcm) { return wav_file(wav_fmt() + wav_chunk("data", pcm)); }

}  // namespace vorlek::test
