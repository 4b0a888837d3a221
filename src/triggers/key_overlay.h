// The key overlay: while it is on, the hotkey poller records every change of
// 28 gaming keys and the two mouse buttons; a saved clip then gets a small
// keyboard-and-mouse diagram whose keys light up exactly while they were
// held (FFmpeg drawbox/drawtext with time-switched highlights).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/x11_keys.h"

namespace vorlek {

struct KeyOverlayKey {
  const char* label;
  double x;  // key units from the diagram's top-left corner
  double y;
  std::uint32_t vk;
  double width;
};
inline constexpr std::size_t kKeyOverlayKeys = 28;
extern const KeyOverlayKey kKeyOverlayTable[kKeyOverlayKeys];

struct KeyPressEvent {
  std::chrono::steady_clock::time_point time;
  std::uint8_t key = 0;  // index into kKeyOverlayTable
  bool down = false;
};

// Switches the recording on or off; off also empties the log (every time).
void set_key_overlay_enabled(bool on);
bool key_overlay_enabled();

// The poller's recording step: appends the changes of the table's keys.
void record_key_overlay_step(const platform::KeyBits& state, std::chrono::steady_clock::time_point now);

// Appends one event to the log (trimming it); for the recording step and tests.
void key_press_log_append(const KeyPressEvent& event);
std::size_t key_press_log_size();

// The font the labels are drawn with (a bold sans from the system).
std::string key_overlay_font();

// The filter chain for a clip that ends at `origin` and lasts `length`
// seconds, drawn into a picture `height` pixels high, top-left when `top`
// (else bottom-left); it begins with `label` and ends with "[vk]". None when
// the overlay is off or the length is not in (0, 900].
std::optional<std::string> key_overlay_filter(const std::string& label, std::chrono::steady_clock::time_point origin,
                                              double length, std::uint32_t height, bool top);

// The same from a given event list, whatever the switch says (pure).
std::string key_overlay_filter_from(const std::deque<KeyPressEvent>& events, const std::string& label,
                                    std::chrono::steady_clock::time_point origin, double length,
                                    std::uint32_t height, bool top, const std::string& font);

}  // namespace vorlek
