/*
 * Grabs one frame of the chosen display with its own short FFmpeg x11grab run, names the PNG after
 * the current game, then enters it in the library as a "screenshot" and tells the user by a sound
 * and a toast.
 */
#include "recorder/screenshot.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/store.h"
#include "core/sys.h"
#include "core/toast.h"
#include "library/library.h"
#include "library/media.h"
#include "media/ff.h"
#include "platform/cue_sounds.h"
#include "recorder/capture_services.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> screenshot_args(const platform::DisplayOutput& d, const std::string& x11_display,
                                         const fs::path& png) {
  // Width and height are raised to at least 2 pixels; the input is the X display plus the output's
  // offset, so ":0" with an output at x 1920, y 0 gives ":0+1920,0".
  return {"-f",
          "x11grab",
          "-video_size",
          fmt::format("{}x{}", std::max(d.width, 2), std::max(d.height, 2)),
          "-i",
          fmt::format("{}+{},{}", x11_display, d.x, d.y),
          "-frames:v",
          "1",
          png.string()};
}

fs::path screenshot_file_path(const fs::path& folder, const std::optional<std::string>& game,
                              const std::string& timestamp) {
  const std::string base = game ? sanitize_filename(*game) : std::string("Screenshot");
  return unique_path(folder, base + " " + timestamp, "png");
}

std::optional<json> take_screenshot(Recorder& rec) {
  if (ignored_after_close(rec, "screenshot")) return std::nullopt;
  auto failed = [](const std::string& error) -> std::optional<json> {
    // The error text is cut with utf8_prefix to 120 so the toast stays short.
    show_toast("Screenshot mislukt", utf8_prefix(error, 120), "err");
    return std::nullopt;
  };
  const fs::path folder = rec.settings->get_string("saveDir");
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up as FFmpeg's failure to write
  // the PNG.
  fs::create_directories(folder, ec);
  std::optional<std::string> game;
  {
    // The game is copied under state_mu so the lock is not held during the FFmpeg run.
    std::lock_guard<std::mutex> g(rec.state_mu);
    game = rec.state.game;
  }
  const fs::path png = screenshot_file_path(folder, game, file_timestamp());
  const platform::DisplayOutput display = rec.services->find_display(rec.settings->get("monitorId"));
  // An unset or empty DISPLAY falls back to ":0".
  const char* x = std::getenv("DISPLAY");
  auto ran = run_ffmpeg(screenshot_args(display, x && *x ? x : ":0", png), 15s);
  if (!ran) return failed(ran.error());
  // The record is only added once FFmpeg has written the file.
  if (!rec.library) return failed("De bibliotheek is niet geladen.");
  NewClipOptions opts;
  opts.game = game;
  opts.kind = "screenshot";
  auto clip = add_clip_record(*rec.library, png, opts);
  if (!clip) return failed(clip.error());
  play_ui_sound("shot");
  // The toast names the clip only when the record is an object with a text "title"; otherwise its
  // body is empty.
  auto title = clip->is_object() ? clip->find("title") : clip->end();
  show_toast("Screenshot opgeslagen",
             clip->is_object() && title != clip->end() && title->is_string() ? title->get<std::string>() : "", "ok");
  return *clip;
}

}  // namespace vorlek
