/*
 * Turns an export's captions and subtitle lines into one ASS script and writes it, with a font
 * file, into a fresh temporary folder. write_ass_folder creates the folder, copy_caption_font puts
 * a font file in it and returns the family to name, and build_ass_script then derives the styles
 * from the output size and writes one Dialogue event per entry that overlaps the exported range.
 * Every entry's words pass through ass_words, so user text cannot open override blocks, escapes or
 * new lines. Captions are then upper-cased, and subtitles too unless their style is "classic".
 */
#include "edit/export_text.h"

#include <fmt/format.h>
#include <glib.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/paths.h"
#include "core/sys.h"
#include "edit/export_filter.h"
#include "library/media.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

std::string utf8_upper(const std::string& text) {
  // GLib maps case over whole UTF-8 characters, so letters beyond ASCII change too, and returns a
  // newly allocated string that is copied into a std::string before g_free releases it.
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

// Rounds half away from zero; every size, margin and outline in the styles is such a whole number.
long rnd(double v) { return std::lround(v); }

// Only the columns that differ between styles; style_line fills in the fixed colours, italic,
// scale and angle. Alignment uses the ASS numpad positions: 2 bottom centre, 5 middle, 8 top.
struct Style {
  std::string name;
  long size = 0;
  const char* back = "&H00000000";
  int bold = 0;
  int border_style = 1;
  long outline = 0;
  int shadow = 0;
  int alignment = 2;
  long margin_lr = 0;
  long margin_v = 0;
};

// Fields follow the order of the Format line in build_ass_script; margin_lr is written twice, as
// MarginL and MarginR.
std::string style_line(const Style& s, const std::string& family) {
  return fmt::format(
      "Style: {},{},{},&H00FFFFFF,&H00FFFFFF,&H00000000,{},{},0,0,0,100,100,0,0,{},{},{},{},{},{},{},1", s.name,
      family, s.size, s.back, s.bold, s.border_style, s.outline, s.shadow, s.alignment, s.margin_lr, s.margin_lr,
      s.margin_v);
}

// Gives a static null json for a non-object or a missing key, so chained lookups such as
// member(member(o, "subtitles"), "lines") need no checks between the steps.
const json& member(const json& object, const char* key) {
  static const json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool non_empty_array(const json& v) { return v.is_array() && !v.empty(); }

// An entry keeps its words under "t"; anything but a string counts as no words.
std::string text_of(const json& entry) {
  const json& t = member(entry, "t");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// Candidates are tried in order; one that exists but fails to copy lets the next be tried. Errors
// go to ec instead of being thrown.
bool copy_first(const CaptionFont& font, const fs::path& folder) {
  for (const fs::path& file : font.candidates) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    if (fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing, ec)) return true;
  }
  return false;
}

}  // namespace

// '{' and '}' are ASCII, and UTF-8 lead and continuation bytes never are, so multi-byte characters
// pass through intact.
std::string strip_braces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '{' && c != '}') out += c;
  }
  return out;
}

std::string ass_words(std::string_view text) {
  const std::string stripped = strip_braces(text);
  std::string out;
  out.reserve(stripped.size());
  for (char c : stripped) {
    // Compared unsigned so that UTF-8 bytes (0x80 and up) are kept instead of being read as
    // negative control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // A line break would end the event line and let the rest pose as a
      // line of the file of its own.
      out += ' ';
    } else if (c == '\\') {
      // "\N", "\n" and "\h" are escapes even outside braces: a word joiner
      // after the backslash keeps it an ordinary, visible character.
      out += "\\\u2060";
    } else {
      out += c;
    }
  }
  // Trimmed last, so a text of only braces and blanks ends up empty.
  return trim_unicode_space(out);
}

// Rounds to whole centiseconds first so the carries land correctly: 59.996 s becomes 6000 cs,
// "0:01:00.00"; 3725.5 s becomes 372550 cs, "1:02:05.50". NaN and infinity give 0.
std::string format_subtitle_time(double seconds) {
  double cs_f = std::round(std::max(seconds, 0.0) * 100.0);
  std::uint64_t cs = std::isfinite(cs_f) ? static_cast<std::uint64_t>(cs_f) : 0;
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
}

// Only the arrays are checked, not their entries, so true can still lead to a script without
// events.
bool export_has_texts(const json& options) {
  return non_empty_array(member(options, "texts")) || non_empty_array(member(member(options, "subtitles"), "lines"));
}

// The list order is the preference; the classic font comes last, so it is copied when neither
// Inter file can be.
std::vector<CaptionFont> caption_fonts() {
  return {
      {"Inter Black", {"/usr/share/fonts/opentype/inter/Inter-Black.otf", "/usr/share/fonts/truetype/inter/Inter-Black.ttf"}},
      {"Inter Extra Bold",
       {"/usr/share/fonts/opentype/inter/Inter-ExtraBold.otf", "/usr/share/fonts/truetype/inter/Inter-ExtraBold.ttf"}},
      classic_font(),
  };
}

CaptionFont classic_font() { return {kFallbackFamily, {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}}; }

// One font from caption_fonts is copied when any can be. With classic set, the family becomes the
// classic one, and its file is copied only when none of its candidates already lies in the folder,
// as happens when the bold search fell through to it.
std::string copy_caption_font(const fs::path& folder, bool classic) {
  std::string family = kFallbackFamily;
  for (const CaptionFont& font : caption_fonts()) {
    if (copy_first(font, folder)) {
      family = font.family;
      break;
    }
  }
  if (classic) {
    CaptionFont plain = classic_font();
    family = plain.family;
    std::error_code ec;
    bool there = false;
    for (const fs::path& file : plain.candidates) there = there || fs::exists(folder / file.filename(), ec);
    if (!there) (void)copy_first(plain, folder);
  }
  return family;
}

std::string build_ass_script(const json& options, double start, double length, std::uint32_t width,
                             std::uint32_t height, const std::string& family) {
  const bool vertical = member_true(options, "vertical");
  const json& subtitles = member(options, "subtitles");
  const json& style_value = member(subtitles, "style");
  const bool classic = style_value.is_string() && style_value.get<std::string>() == "classic";
  const double W = width, H = height;
  // Font sizes scale with the smaller of the height and the height a 9:16 picture of this width
  // would have, at least 360. For 1920x1080: min(3413, 1080) gives 1080; for 1080x1920: min(1920,
  // 1920) gives 1920. The product is taken in 64 bits.
  const double ref = std::max<double>(std::min<std::uint64_t>(static_cast<std::uint64_t>(width) * 16 / 9, height), 360);

  // W is the subtitle style: "classic" draws a box behind the text (BorderStyle 3 with the back
  // colour); the other look is outlined and shadowed and sits higher in vertical pictures. For
  // wide 1920x1080: size 76, outline 5, margin 130.
  Style w{"W"};
  w.margin_lr = rnd(0.07 * W);
  w.alignment = 2;
  if (classic) {
    w.size = rnd((vertical ? 0.034 : 0.05) * ref);
    w.back = "&H8C000000";
    w.bold = -1;
    w.border_style = 3;
    w.outline = std::max(rnd(0.006 * ref), 2L);
    w.shadow = 0;
    w.margin_v = rnd(0.06 * H);
  } else {
    w.size = rnd((vertical ? 0.052 : 0.07) * ref);
    w.outline = std::max(rnd(0.0045 * ref), 3L);
    w.shadow = 2;
    w.margin_v = rnd((vertical ? 0.3 : 0.12) * H);
  }

  const json& lines = member(subtitles, "lines");
  const bool has_subtitles = non_empty_array(lines);
  std::vector<Style> texts;
  // The three caption styles differ only in alignment; each entry picks one by its "pos".
  for (auto [name, align] : {std::pair{"T8", 8}, {"T5", 5}, {"T2", 2}}) {
    Style t{name};
    t.size = rnd((vertical ? 0.075 : 0.09) * ref);
    t.outline = std::max(rnd(0.007 * ref), 4L);
    t.shadow = 3;
    t.alignment = align;
    t.margin_lr = 40;
    // For wide 1920x1080 with outlined subtitles (margin 130, size 76, outline 5), T2's margin
    // becomes 130 + 2 * (76 + 10) = 302 instead of 130.
    t.margin_v = rnd(0.12 * H);
    // In a wide picture the subtitles sit where a bottom caption sits: the
    // caption goes up by two subtitle lines.
    if (!vertical && align == 2 && has_subtitles) t.margin_v = w.margin_v + 2 * (w.size + 2 * w.outline);
    texts.push_back(t);
  }

  std::string out;
  out += "[Script Info]\nScriptType: v4.00+\n";
  // PlayRes equals the output size, so every size and margin above is in output pixels.
  out += fmt::format("PlayResX: {}\nPlayResY: {}\n", width, height);
  out += "WrapStyle: 0\nScaledBorderAndShadow: yes\n\n";
  out += "[V4+ Styles]\n";
  out += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
         "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
         "MarginR, MarginV, Encoding\n";
  out += style_line(w, family) + "\n";
  for (const Style& t : texts) out += style_line(t, family) + "\n";
  out += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  // The entry's start and end in the output, or false when it lies outside.
  auto span = [&](const json& entry, std::string& from, std::string& to) {
    // Entry times move from the clip's clock to the output's by subtracting start; a missing "s"
    // or "e" counts as 0 before that.
    double s = member_number(entry, "s", 0) - start;
    double e = member_number(entry, "e", 0) - start;
    // Kept only when it overlaps (0, length): with start 10 and length 5, s 8 and e 12 become
    // 0:00:00.00 to 0:00:05.00; s 15 is dropped because 5 >= 5.
    if (!entry.is_object() || s >= length || e <= 0) return false;
    from = format_subtitle_time(std::max(s, 0.0));
    to = format_subtitle_time(std::min(e, length));
    return true;
  };
  const json& caption_list = member(options, "texts");
  if (caption_list.is_array()) {
    for (const json& entry : caption_list) {
      std::string from, to;
      if (!span(entry, from, to)) continue;
      // Cleaned before upper-casing, so braces never reach the event; a caption whose words come
      // out empty writes no event.
      std::string words = utf8_upper(ass_words(text_of(entry)));
      if (words.empty()) continue;
      const json& pos = member(entry, "pos");
      std::string p = pos.is_string() ? pos.get<std::string>() : std::string();
      // Any "pos" other than "top" or "middle", including none, uses the bottom style.
      const char* style = p == "top" ? "T8" : p == "middle" ? "T5" : "T2";
      // Layer 1 draws captions above subtitles (layer 0) where they overlap; the only override
      // block is this fixed one, fading 120 ms in and out.
      out += fmt::format("Dialogue: 1,{},{},{},,0,0,0,,{{\\fad(120,120)}}{}\n", from, to, style, words);
    }
  }
  if (lines.is_array()) {
    for (const json& entry : lines) {
      std::string from, to;
      if (!span(entry, from, to)) continue;
      std::string words = ass_words(text_of(entry));
      // Subtitles keep their case only in the classic style. Unlike captions, a subtitle with
      // empty words still writes an event.
      if (!classic) words = utf8_upper(words);
      out += fmt::format("Dialogue: 0,{},{},W,,0,0,0,,{}\n", from, to, words);
    }
  }
  return out;
}

Result<fs::path> write_ass_folder(const json& options, double start, double length, std::uint32_t width,
                                  std::uint32_t height) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A private, unpredictable folder in the shared temporary folder.
  std::string pattern = path_to_string(tmp / fmt::format("vorlek-ass-{}-XXXXXX", now_ms()));
  // mkdtemp replaces the XXXXXX in place and creates the folder for its owner only; on failure
  // errno holds the reason.
  if (!mkdtemp(pattern.data())) return Err{std::generic_category().message(errno)};
  fs::path folder = pattern;
  const json& style = member(member(options, "subtitles"), "style");
  const bool classic = style.is_string() && style.get<std::string>() == "classic";
  // The font is copied first because the styles must name the family whose file actually landed in
  // the folder.
  std::string family = copy_caption_font(folder, classic);
  std::string script = build_ass_script(options, start, length, width, height, family);
  std::ofstream out(folder / "subs.ass", std::ios::binary | std::ios::trunc);
  out << script;
  out.close();
  // Checked after close so a failure of the final flush is caught as well as one of the write.
  if (!out) {
    // A stream failure need not set errno; then EIO's text is reported.
    std::string why = std::generic_category().message(errno ? errno : EIO);
    fs::remove_all(folder, ec);
    return Err{why};
  }
  return folder;
}

}  // namespace vorlek
