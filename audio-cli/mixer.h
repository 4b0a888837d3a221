// Sums several s16le stereo streams into one with saturation. Each lane (one
// captured stream) writes at its own cursor; a stretch goes out once every
// lane has delivered it, or once the leading lane is kStallFrames ahead, so
// a lane that stops delivering cannot hold the others back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek::audio {

class Mixer {
 public:
  static constexpr size_t kStallFrames = 2400;  // 50 ms

  // A new lane starts level with the lane furthest ahead.
  int add_lane();
  // What the lane already delivered stays in the mix.
  void remove_lane(int id);
  void push(int id, const void* bytes, size_t n);
  void push_silence(int id, size_t n);
  // Appends the finished stretch to out as s16le stereo frames.
  void take(std::vector<uint8_t>& out);

 private:
  struct Lane {
    int id = 0;
    size_t cursor = 0;  // in samples from the start of acc_
    bool has_carry = false;
    uint8_t carry = 0;  // the first byte of a split sample
  };
  Lane* find(int id);
  void add(Lane& lane, const int16_t* samples, size_t count);

  std::vector<int32_t> acc_;
  std::vector<Lane> lanes_;
  int next_id_ = 1;
};

}  // namespace vorlek::audio
