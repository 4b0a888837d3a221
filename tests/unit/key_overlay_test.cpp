// The key overlay's filter chain: the Part's geometry and interval examples
// as exact pieces, one whole chain against a golden file, the switch and the
// log's limits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "triggers/key_overlay.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The font path is written verbatim into every drawtext piece, so the expected strings below are
// built from this same constant.
const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Checks that the input label leads the chain and the [vk] output label ends it, strips both, then
// splits the filter list so tests can index its pieces by position.
std::vector<std::string> pieces(const std::string& chain, const std::string& label) {
  EXPECT_TRUE(chain.starts_with(label)) << chain.substr(0, 40);
  EXPECT_TRUE(chain.ends_with("[vk]"));
  std::string body = chain.substr(label.size(), chain.size() - label.size() - 4);
  std::vector<std::string> out;
  // Commas inside between(t\,a\,b) are escaped; split on the others.
  std::string cur;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == ',' && (i == 0 || body[i - 1] != '\\')) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += body[i];
    }
  }
  out.push_back(cur);
  return out;
}

std::string find_piece(const std::vector<std::string>& all, const std::string& start) {
  for (const auto& p : all) {
    if (p.starts_with(start)) return p;
  }
  return {};
}

// Pieces are indexed by position: the mouse body comes first, then each key's box directly
// followed by its label.
TEST(KeyOverlayFilter, GeometryAt1080BottomLeft) {
  const Clock::time_point origin{std::chrono::seconds(5000)};
  const auto all = pieces(key_overlay_filter_from({}, "[0:v:0]", origin, 30, 1080, false, kFont), "[0:v:0]");
  // u = 32, m = 27, y0 = 1080 - 27 - 172.8 = 880.2: the mouse body first, then Esc at (27, 880).
  EXPECT_EQ(all[0], "drawbox=x=283:y=951:w=67:h=67:color=black@0.55:t=fill");
  // The keyboard is 5.4 units tall (5.4 × 32 = 172.8), and 880.2 rounds to 880.
  EXPECT_EQ(all[1], "drawbox=x=27:y=880:w=32:h=32:color=black@0.55:t=fill");
  EXPECT_EQ(all[2], "drawtext=fontfile='" + kFont +
                        "':text='Esc':fontsize=10:fontcolor=white:x=27+(32-text_w)/2:y=880+(32-text_h)/2");
  EXPECT_EQ(find_piece(all, "drawtext=fontfile='" + kFont + "':text='W'"),
            "drawtext=fontfile='" + kFont + "':text='W':fontsize=13:fontcolor=white:x=113+(32-text_w)/2:y=915+(32-text_h)/2");
  EXPECT_NE(find_piece(all, "drawtext=fontfile='" + kFont + "':text='Shift':fontsize=10"), "");
  // The space bar has a box and no label: 28 boxes, 27 labels, one body, no highlight.
  EXPECT_EQ(all.size(), 1u + 28u + 27u);
  EXPECT_EQ(find_piece(all, "drawbox=x=120:y=1021:w=122:h=32"), "drawbox=x=120:y=1021:w=122:h=32:color=black@0.55:t=fill");
}

TEST(KeyOverlayFilter, SmallPicturesAndTheCameraAtBottomLeft) {
  const Clock::time_point origin{std::chrono::seconds(5000)};
  // H = 480: u = 18 (the minimum), m = 12; top placement puts Esc at (12, 12).
  const auto top = pieces(key_overlay_filter_from({}, "[vc]", origin, 10, 480, true, kFont), "[vc]");
  EXPECT_EQ(top[1], "drawbox=x=12:y=12:w=18:h=18:color=black@0.55:t=fill");
  // 97.2 is 5.4 × 18, the same keyboard height as at 1080. Since 370.8 becomes 371, positions
  // round to the nearest pixel rather than down.
  const auto bottom = pieces(key_overlay_filter_from({}, "[vc]", origin, 10, 480, false, kFont), "[vc]");
  EXPECT_EQ(bottom[1], "drawbox=x=12:y=371:w=18:h=18:color=black@0.55:t=fill");  // 480 - 12 - 97.2 = 370.8
}

// One key's press history for an interval case, with the highlight enable text it must produce.
struct IntervalCase {
  const char* name;
  std::vector<std::pair<double, bool>> events;  // (seconds before the save, down) of W
  const char* enable;                          // "" = no highlight
};

// The clip is the 30 s ending at the save, so an event s seconds before it lands at t = 30 − s:
// 10.2 s before gives 19.80. Intervals start no earlier than 0 and end no later than 30. A tap
// shorter than 0.06 s is widened to that length, and several presses are joined with +.
TEST(KeyOverlayFilter, HighlightIntervals) {
  const Clock::time_point origin{std::chrono::seconds(5000)};
  const IntervalCase cases[] = {
      {"pressed 10.2 s and released 9.0 s before the save", {{10.2, true}, {9.0, false}}, "between(t\\,19.80\\,21.00)"},
      {"a 16 ms tap lasts 0.06 s", {{10.0, true}, {9.984, false}}, "between(t\\,20.00\\,20.06)"},
      {"held since before the clip, released 2 s in", {{40.0, true}, {28.0, false}}, "between(t\\,0.00\\,2.00)"},
      {"still held at the save", {{3.0, true}}, "between(t\\,27.00\\,30.00)"},
      {"released before the clip", {{50.0, true}, {31.0, false}}, ""},
      {"two presses", {{20.0, true}, {19.0, false}, {5.0, true}, {4.5, false}},
       "between(t\\,10.00\\,11.00)+between(t\\,25.00\\,25.50)"},
      {"an up without a down", {{5.0, false}}, ""},
      {"a press after the save counts at its end", {{-1.0, true}}, "between(t\\,30.00\\,30.00)"},
  };
  for (const auto& c : cases) {
    std::deque<KeyPressEvent> log;
    // Every event is for key 8, whose box sits at (113, 915), where the W label is drawn.
    for (auto [before, down] : c.events) {
      log.push_back({origin - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(before)), 8,
                     down});
    }
    const auto all = pieces(key_overlay_filter_from(log, "[0:v:0]", origin, 30, 1080, false, kFont), "[0:v:0]");
    // Only highlight boxes use this colour, so the prefix picks out this key's highlight and no
    // plain key box.
    const std::string hl = find_piece(all, "drawbox=x=113:y=915:w=32:h=32:color=0x7c4dff@0.95");
    if (std::string(c.enable).empty()) {
      EXPECT_EQ(hl, "") << c.name;
    } else {
      EXPECT_EQ(hl, std::string("drawbox=x=113:y=915:w=32:h=32:color=0x7c4dff@0.95:t=fill:enable='") + c.enable + "'")
          << c.name;
    }
  }
}

// Press i comes 800 − 2i seconds before the save and lasts 1 s. In a 900 s clip that is t = 100 +
// 2i, so the 400 presses run from 100 to 899 and only the newest 300 of them appear.
TEST(KeyOverlayFilter, OnlyTheLast300IntervalsOfAKey) {
  const Clock::time_point origin{std::chrono::seconds(5000)};
  std::deque<KeyPressEvent> log;
  for (int i = 0; i < 400; ++i) {
    log.push_back({origin - std::chrono::milliseconds(800000 - i * 2000), 0, true});
    log.push_back({origin - std::chrono::milliseconds(800000 - i * 2000 - 1000), 0, false});
  }
  const auto all = pieces(key_overlay_filter_from(log, "[0:v:0]", origin, 900, 1080, false, kFont), "[0:v:0]");
  const std::string hl = find_piece(all, "drawbox=x=27:y=880:w=32:h=32:color=0x7c4dff");
  std::size_t n = 0;
  for (std::size_t at = hl.find("between"); at != std::string::npos; at = hl.find("between", at + 1)) ++n;
  EXPECT_EQ(n, 300u);
  EXPECT_NE(hl.find("between(t\\,898.00\\,899.00)'"), std::string::npos);  // the newest is kept
}

// A 720-line, top-placed chain with presses of several keys, two of them still held at the save,
// is compared whole against a stored file.
TEST(KeyOverlayFilter, GoldenChain) {
  const Clock::time_point origin{std::chrono::seconds(5000)};
  std::deque<KeyPressEvent> log = {{origin - 12s, 8, true},  {origin - 11s, 8, false}, {origin - 9s, 18, true},
                                   {origin - 8s, 25, true},  {origin - 7s, 25, false}, {origin - 2s, 26, true},
                                   {origin - 1s, 26, false}, {origin - 1s, 27, true}};
  const std::string chain = key_overlay_filter_from(log, "[vc]", origin, 20, 720, true, kFont);
  std::ifstream in(std::string(VORLEK_SOURCE_DIR) + "/tests/unit/golden/key_overlay_720_top.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  // Trailing line feeds in the stored file are dropped, since the chain itself ends without one.
  std::string expected = golden.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(chain, expected);
}

// The enable switch and the press log are shared program state, so this test sets the switch
// itself. Lengths of 0 and 901 s get no chain, while 30 and 900 s do.
TEST(KeyOverlay, SwitchLengthsAndLog) {
  const Clock::time_point now = Clock::now();
  set_key_overlay_enabled(false);
  EXPECT_EQ(key_overlay_filter("[0:v:0]", now, 30, 1080, false), std::nullopt);  // off
  set_key_overlay_enabled(true);
  EXPECT_TRUE(key_overlay_filter("[0:v:0]", now, 30, 1080, false).has_value());
  EXPECT_TRUE(key_overlay_filter("[0:v:0]", now, 900, 1080, false).has_value());
  EXPECT_EQ(key_overlay_filter("[0:v:0]", now, 901, 1080, false), std::nullopt);
  EXPECT_EQ(key_overlay_filter("[0:v:0]", now, 0, 1080, false), std::nullopt);

  platform::KeyBits w;
  w.set(0x57);
  record_key_overlay_step(w, now);
  record_key_overlay_step(w, now + 16ms);  // no change, nothing new
  record_key_overlay_step({}, now + 32ms);
  // Two events: the down at now and the up at 32 ms.
  EXPECT_EQ(key_press_log_size(), 2u);
  // Older than 3700 s (relative to the newest) goes; exactly 3700 s stays.
  key_press_log_append({now + 3700s, 1, true});
  EXPECT_EQ(key_press_log_size(), 3u);
  // At 3700 s 17 ms the event at now is 3700.017 s old and goes. The up at 32 ms is 3699.985 s old
  // and stays, so the count remains 3.
  key_press_log_append({now + 3700s + 17ms, 1, false});
  EXPECT_EQ(key_press_log_size(), 3u);
  // Switching off empties the log.
  set_key_overlay_enabled(false);
  EXPECT_EQ(key_press_log_size(), 0u);
  record_key_overlay_step(w, now);  // off: not recorded
  EXPECT_EQ(key_press_log_size(), 0u);
}

TEST(KeyOverlay, LogKeepsAtMost200000Events) {
  const Clock::time_point now = Clock::now();
  set_key_overlay_enabled(true);
  // Of the 200005 appends only 200000 remain; switching off at the end empties the shared log for
  // the tests that follow.
  for (int i = 0; i < 200005; ++i) key_press_log_append({now, 0, (i % 2) == 0});
  EXPECT_EQ(key_press_log_size(), 200000u);
  set_key_overlay_enabled(false);
}

}  // namespace
}  // namespace vorlek
