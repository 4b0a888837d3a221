/*
 * Records press and release changes of a fixed set of keys into a shared, bounded event log, and
 * turns that log into an FFmpeg filter chain that draws a small key diagram on a clip. On each
 * tick the poller calls record_key_overlay_step, which compares every key with g_last and appends
 * only changes through key_press_log_append under g_log_mu. When a clip is saved,
 * key_overlay_filter copies the log under the same mutex and hands it to key_overlay_filter_from.
 * That function pairs downs with ups into per-key time spans and emits a box per key plus a
 * highlight box switched on by those spans.
 */
#include "triggers/key_overlay.h"

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vorlek {

// Positions and widths are in key units that key_overlay_filter_from scales by u. A row's index is
// the key stored in each KeyPressEvent, so reordering rows changes what logged events mean.
const KeyOverlayKey kKeyOverlayTable[kKeyOverlayKeys] = {
    {"Esc", 0.0, 0.0, 0x1B, 1.0},   {"1", 1.1, 0.0, 0x31, 1.0},     {"2", 2.2, 0.0, 0x32, 1.0},
    {"3", 3.3, 0.0, 0x33, 1.0},     {"4", 4.4, 0.0, 0x34, 1.0},     {"5", 5.5, 0.0, 0x35, 1.0},
    {"Tab", 0.0, 1.1, 0x09, 1.5},   {"Q", 1.6, 1.1, 0x51, 1.0},     {"W", 2.7, 1.1, 0x57, 1.0},
    {"E", 3.8, 1.1, 0x45, 1.0},     {"R", 4.9, 1.1, 0x52, 1.0},     {"T", 6.0, 1.1, 0x54, 1.0},
    {"Caps", 0.0, 2.2, 0x14, 1.8},  {"A", 1.9, 2.2, 0x41, 1.0},     {"S", 3.0, 2.2, 0x53, 1.0},
    {"D", 4.1, 2.2, 0x44, 1.0},     {"F", 5.2, 2.2, 0x46, 1.0},     {"G", 6.3, 2.2, 0x47, 1.0},
    {"Shift", 0.0, 3.3, 0x10, 2.3}, {"Z", 2.4, 3.3, 0x5A, 1.0},     {"X", 3.5, 3.3, 0x58, 1.0},
    {"C", 4.6, 3.3, 0x43, 1.0},     {"V", 5.7, 3.3, 0x56, 1.0},     {"Ctrl", 0.0, 4.4, 0x11, 1.5},
    {"Alt", 1.6, 4.4, 0x12, 1.2},   {"", 2.9, 4.4, 0x20, 3.8},      {"L", 8.0, 1.1, 0x01, 1.0},
    {"R", 9.1, 1.1, 0x02, 1.0},
};

namespace {

using Clock = std::chrono::steady_clock;
// The log keeps at most this many events and also drops any event older than kMaxAge measured from
// the newest one.
constexpr std::size_t kMaxEvents = 200000;
constexpr auto kMaxAge = std::chrono::seconds(3700);
// Only the last this many spans of a key go into its enable expression, which keeps the filter
// text bounded for keys pressed very often.
constexpr std::size_t kMaxIntervals = 300;

std::atomic<bool> g_enabled{false};
std::mutex g_log_mu;
std::deque<KeyPressEvent> g_log;
// The poller's last known state of each row (survives while the flag is off).
std::array<bool, kKeyOverlayKeys> g_last{};

long long px(double v) { return static_cast<long long>(std::round(v)); }  // halves away from zero

}  // namespace

// g_last is not reset here, so after switching on again only keys whose state differs from their
// last recorded state produce events.
void set_key_overlay_enabled(bool on) {
  g_enabled.store(on);
  if (!on) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
  }
}

bool key_overlay_enabled() { return g_enabled.load(); }

void key_press_log_append(const KeyPressEvent& event) {
  std::lock_guard<std::mutex> g(g_log_mu);
  // Count trimming comes first, then age trimming against the appended event's time: with events
  // at 0 s and 3701 s, appending the second removes the first.
  g_log.push_back(event);
  while (g_log.size() > kMaxEvents) g_log.pop_front();
  while (!g_log.empty() && event.time - g_log.front().time > kMaxAge) g_log.pop_front();
}

std::size_t key_press_log_size() {
  std::lock_guard<std::mutex> g(g_log_mu);
  return g_log.size();
}

void record_key_overlay_step(const platform::KeyBits& state, Clock::time_point now) {
  if (!g_enabled.load()) return;
  for (std::size_t i = 0; i < kKeyOverlayKeys; ++i) {
    // Only a change from g_last is logged, so a key held across many steps yields one down event
    // and one up event.
    const bool down = state.test(kKeyOverlayTable[i].vk);
    if (down == g_last[i]) continue;
    g_last[i] = down;
    key_press_log_append({now, static_cast<std::uint8_t>(i), down});
  }
}

// Returns the first listed font that exists, and an error from exists counts as missing. When none
// exists, the first path is returned anyway.
std::string key_overlay_font() {
  for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                        "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                        "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"}) {
    std::error_code ec;
    if (std::filesystem::exists(f, ec)) return f;
  }
  return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
}

std::string key_overlay_filter_from(const std::deque<KeyPressEvent>& events, const std::string& label,
                                    Clock::time_point origin, double length, std::uint32_t height, bool top,
                                    const std::string& font) {
  // Intervals (seconds into the clip) per key.
  std::array<std::vector<std::pair<double, double>>, kKeyOverlayKeys> spans;
  std::array<std::optional<double>, kKeyOverlayKeys> open;
  for (const auto& e : events) {
    if (e.key >= kKeyOverlayKeys) continue;
    // An event at or before origin lands at length minus its age: with length 30 and an event 10 s
    // before origin, pos is 20. An event after origin sits at the clip's end, and an event older
    // than the clip gets a negative pos.
    double pos = length;
    if (e.time <= origin) pos = length - std::chrono::duration<double>(origin - e.time).count();
    if (e.down) {
      open[e.key] = pos;
    } else if (auto start = std::exchange(open[e.key], std::nullopt); start && pos > 0) {
      spans[e.key].emplace_back(std::max(*start, 0.0), std::max(pos, *start + 0.06));
    }
  }
  // Keys still down at the end of the log stay lit until the clip ends.
  for (std::size_t k = 0; k < kKeyOverlayKeys; ++k) {
    if (open[k]) spans[k].emplace_back(std::max(*open[k], 0.0), length);
  }

  const double H = height;
  // Sizes scale with the picture height, and a key unit is at least 18 px. At height 1080, u is
  // 32, m is 27, the bottom-placed y0 is 880.2, f is 13 and small_f is 10.
  const double u = std::max(static_cast<double>(px(0.03 * H)), 18.0);
  const double m = static_cast<double>(px(0.025 * H));
  // 5.4 units is the diagram's full height (last row at 4.4 plus one unit), so bottom placement
  // leaves margin m below it.
  const double y0 = top ? m : H - m - 5.4 * u;
  const long long f = px(0.42 * u);
  const long long small_f = px(0.8 * static_cast<double>(f));

  std::vector<std::string> pieces;
  const long long body = px(2.1 * u);
  // A shared square drawn below the rows at x 8.0 and 9.1. At height 1080 it is 67 px wide and
  // placed at (283, 951).
  pieces.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=black@0.55:t=fill", px(8 * u + m), px(2.2 * u + y0),
                               body, body));
  for (std::size_t k = 0; k < kKeyOverlayKeys; ++k) {
    const auto& row = kKeyOverlayTable[k];
    const long long x = px(row.x * u + m), y = px(row.y * u + y0), w = px(row.width * u), h = px(u);
    pieces.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=black@0.55:t=fill", x, y, w, h));
    const auto& list = spans[k];
    if (!list.empty()) {
      std::string enable;
      // Keeps the most recent kMaxIntervals spans: with 350 spans, from is 50.
      const std::size_t from = list.size() > kMaxIntervals ? list.size() - kMaxIntervals : 0;
      for (std::size_t i = from; i < list.size(); ++i) {
        if (!enable.empty()) enable += "+";
        // Commas inside between() are escaped because bare commas separate filters in the chain.
        // Joining the terms with + lights the box whenever any span covers t.
        enable += fmt::format("between(t\\,{:.2f}\\,{:.2f})", list[i].first, list[i].second);
      }
      pieces.push_back(
          fmt::format("drawbox=x={}:y={}:w={}:h={}:color=0x7c4dff@0.95:t=fill:enable='{}'", x, y, w, h, enable));
    }
    const std::string text = row.label;
    // Labels of three or more characters use the smaller size, and the row with an empty label
    // gets a box but no text. The text is centred in its key using FFmpeg's text_w and text_h.
    if (!text.empty()) {
      pieces.push_back(fmt::format("drawtext=fontfile='{}':text='{}':fontsize={}:fontcolor=white:x={}+({}-text_w)/2:"
                                   "y={}+({}-text_h)/2",
                                   font, text, text.size() >= 3 ? small_f : f, x, w, y, h));
    }
  }
  std::string joined;
  // Filters are comma-separated in one chain that reads from label and writes to the [vk] pad.
  for (const auto& p : pieces) joined += (joined.empty() ? "" : ",") + p;
  return label + joined + "[vk]";
}

std::optional<std::string> key_overlay_filter(const std::string& label, Clock::time_point origin, double length,
                                              std::uint32_t height, bool top) {
  // !(length > 0) also rejects NaN.
  if (!(length > 0) || length > 900 || !g_enabled.load()) return std::nullopt;
  // The log is copied under the mutex, so the filter string is built without holding it and the
  // poller is not blocked meanwhile.
  std::deque<KeyPressEvent> copy;
  {
    std::lock_guard<std::mutex> g(g_log_mu);
    copy = g_log;
  }
  return key_overlay_filter_from(copy, label, origin, length, height, top, key_overlay_font());
}

}  // namespace vorlek
