/*
 * Mixes lanes into a 32-bit accumulator indexed in samples, so a sum of several streams cannot
 * wrap before take clamps it back to 16 bits. push turns bytes into samples, add sums them at the
 * lane's cursor and moves the cursor on, and take emits the finished prefix, shifting acc_ and
 * every cursor down by the same amount.
 */
#include "mixer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vorlek::audio {

static_assert(std::endian::native == std::endian::little, "samples are handled as native s16le");

int Mixer::add_lane() {
  size_t lead = 0;
  for (const auto& l : lanes_) lead = std::max(lead, l.cursor);
  lanes_.push_back(Lane{next_id_, lead});
  return next_id_++;
}

void Mixer::remove_lane(int id) {
  std::erase_if(lanes_, [id](const Lane& l) { return l.id == id; });
}

Mixer::Lane* Mixer::find(int id) {
  for (auto& l : lanes_) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

void Mixer::add(Lane& lane, const int16_t* samples, size_t count) {
  // Grows acc_ with zeros so a lane ahead of the rest writes into silence; a null samples pointer
  // only advances the cursor, which is how holes are counted.
  if (acc_.size() < lane.cursor + count) acc_.resize(lane.cursor + count, 0);
  int32_t* dst = acc_.data() + lane.cursor;
  if (samples) {
    for (size_t i = 0; i < count; ++i) dst[i] += samples[i];
  }
  lane.cursor += count;
}

void Mixer::push(int id, const void* bytes, size_t n) {
  Lane* lane = find(id);
  if (!lane || n == 0) return;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // A byte left over from the previous push is joined with this call's first byte, so chunks split
  // mid-sample still decode as whole samples.
  if (lane->has_carry) {
    uint8_t pair[2] = {lane->carry, p[0]};
    int16_t s;
    std::memcpy(&s, pair, 2);
    add(*lane, &s, 1);
    lane->has_carry = false;
    ++p;
    --n;
  }
  const size_t count = n / 2;
  if (count) {
    if (reinterpret_cast<uintptr_t>(p) % alignof(int16_t) == 0) {
      add(*lane, reinterpret_cast<const int16_t*>(p), count);
    } else {
      std::vector<int16_t> tmp(count);
      std::memcpy(tmp.data(), p, count * 2);
      add(*lane, tmp.data(), count);
    }
  }
  if (n % 2) {
    lane->carry = p[n - 1];
    lane->has_carry = true;
  }
}

void Mixer::push_silence(int id, size_t n) {
  Lane* lane = find(id);
  if (!lane) return;
  add(*lane, nullptr, n / 2);
}

void Mixer::take(std::vector<uint8_t>& out) {
  size_t ready = acc_.size();
  if (!lanes_.empty()) {
    size_t low = std::numeric_limits<size_t>::max(), lead = 0;
    for (const auto& l : lanes_) {
      low = std::min(low, l.cursor);
      lead = std::max(lead, l.cursor);
    }
    // Cursors count samples and kStallFrames counts frames, hence the factor 2. With cursors 1000
    // and 20000, the slow lane alone would allow 1000, but 20000 - 4800 = 15200 wins, so a stalled
    // lane stops holding output back.
    ready = std::max(low, lead > kStallFrames * 2 ? lead - kStallFrames * 2 : size_t{0});
  }
  ready -= ready % 2;  // whole frames only
  if (ready == 0) return;
  const size_t at = out.size();
  out.resize(at + ready * 2);
  auto* dst = out.data() + at;
  for (size_t i = 0; i < ready; ++i) {
    const int16_t s = static_cast<int16_t>(std::clamp<int32_t>(acc_[i], -32768, 32767));
    std::memcpy(dst + i * 2, &s, 2);
  }
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(ready));
  // A lane cut back to 0 had not reached the emitted stretch; its next samples land at the new
  // start of acc_.
  for (auto& l : lanes_) l.cursor = l.cursor > ready ? l.cursor - ready : 0;
}

}  // namespace vorlek::audio
