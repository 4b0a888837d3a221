/*
 * Saves the replay buffer's last N seconds as a library clip. save_clip throttles manual requests,
 * waits for the buffer to start and for any earlier save, then claims rec.saving and runs
 * run_save. run_save picks segments, copies them into a private work folder and tries one FFmpeg
 * pass from the copies while a thumbnail runs beside it. If that fails it joins the copies,
 * renders from the joined file and adds the result to the library. Afterwards save_clip reports
 * the clip, may register and start a share link, and refreshes presence. Shared state lives in
 * clip_save_state and in two installable functions behind g_starter_mu.
 */
#include "recorder/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "library/library.h"
#include "library/media.h"
#include "media/ff.h"
#include "platform/cue_sounds.h"
#include "recorder/buffer.h"
#include "recorder/render.h"
#include "recorder/segments.h"

namespace vorlek {
namespace fs = std::filesystem;
using Clock = ClipSaveState::Clock;
using namespace std::chrono_literals;

// A function-local static, built on first use with thread-safe initialisation. It is shared by
// every save.
ClipSaveState& clip_save_state() {
  static ClipSaveState state;
  return state;
}

// Reports whether this clip id still awaits its share link.
bool share_link_pending(const std::string& id) {
  ClipSaveState& st = clip_save_state();
  std::lock_guard<std::mutex> g(st.pending_share_links_mu);
  return st.pending_share_links.count(id) > 0;
}

namespace {

// Guards both g_share_link_starter and g_presence_refresher. The getters return copies, so callers
// invoke them unlocked.
std::mutex g_starter_mu;
ShareLinkStarter g_share_link_starter;

ShareLinkStarter share_link_starter() {
  std::lock_guard<std::mutex> g(g_starter_mu);
  return g_share_link_starter;
}

std::function<void()> g_presence_refresher;

std::function<void()> presence_refresher() {
  std::lock_guard<std::mutex> g(g_starter_mu);
  return g_presence_refresher;
}

// The file's size, or none when it cannot be examined.
std::optional<std::uintmax_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Uses the requested seconds when positive, otherwise the clipSeconds setting, then clamps to
// 5..3600. A request of 2 gives 5 and 7200 gives 3600.
double clip_length(const Recorder& rec, std::optional<double> seconds) {
  double s = seconds && *seconds > 0 ? *seconds : rec.settings->get_f64("clipSeconds", 30.0);
  return std::min(3600.0, std::max(5.0, s));
}

// A segment to copy, with its length on the buffer's time line when listed.
struct Piece {
  fs::path path;
  std::optional<double> duration;
};

// The newest segments that cover `seconds` + 2 s, oldest first, then the one
// being written; small or unreadable files are left out. The segments of
// `before` (a failed buffer of the same kind) precede the session's own.
std::vector<Piece> choose_pieces(const fs::path& session_dir, std::uint32_t wrap, double seconds,
                                 const fs::path& before) {
  std::vector<BufferSegment> listed;
  if (!before.empty()) listed = list_buffer_segments(before);
  for (auto& seg : list_buffer_segments(session_dir)) listed.push_back(std::move(seg));
  std::vector<Piece> chosen;
  double total = 0;
  // Walks from the newest segment back, inserting at the front and stopping once the pieces taken
  // reach seconds + 2. With 10 s segments and 30 s asked, it takes four, covering 40 s.
  for (std::size_t i = listed.size(); i-- > 0;) {
    chosen.insert(chosen.begin(), Piece{listed[i].path, listed[i].duration});
    if (i == 0) break;
    total += listed[i].duration;
    if (!(total < seconds + 2.0)) break;
  }
  if (auto current = current_segment_path(session_dir, wrap)) {
    // The segment being written is added only once it exceeds 64 KiB.
    if (auto n = size_of(*current); n && *n > 65536) chosen.push_back(Piece{*current, std::nullopt});
  }
  // Any piece that is unreadable or 4 KiB or smaller is dropped, listed or not.
  std::erase_if(chosen, [](const Piece& p) {
    auto n = size_of(p.path);
    return !n || *n <= 4096;
  });
  return chosen;
}

// The failed buffer's folder when its segments join the running buffer's
// into one clip: the same picture size, encoder, tracks and camera.
fs::path failed_session_to_join(const RecorderState& s) {
  // Joins only when picture size, encoder, tracks, mix and camera all match. An empty path means
  // no earlier buffer to choose_pieces.
  if (!s.failed_session) return {};
  const FailedSession& f = *s.failed_session;
  const bool same = f.width == s.width && f.height == s.height && f.encoder == s.encoder && f.tracks == s.tracks &&
                    f.mixed == s.mixed && f.camera_on == s.camera_on;
  return same ? f.dir : fs::path();
}

// False when the file could not be opened or written.
bool write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The work folder: <tmp>/vorlek-<ms>, made fresh and private.
Result<fs::path> make_work_folder() {
  // mkdtemp replaces XXXXXX and creates the folder with owner-only access. /tmp is used when no
  // temp directory is known.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / fmt::format("vorlek-{}-XXXXXX", now_ms())).string();
  if (!::mkdtemp(templ.data())) return Err{std::strerror(errno)};
  return fs::path(templ);
}

}  // namespace

// Reads the state under its lock, then lists files without holding it.
std::vector<fs::path> clip_pieces_now(Recorder& rec, double seconds) {
  fs::path session_dir, before;
  std::uint32_t wrap = 0;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    session_dir = rec.state.session_dir;
    before = failed_session_to_join(rec.state);
    wrap = rec.state.wrap;
  }
  std::vector<fs::path> out;
  for (auto& p : choose_pieces(session_dir, wrap, seconds, before)) out.push_back(std::move(p.path));
  return out;
}

void set_share_link_starter(ShareLinkStarter starter) {
  std::lock_guard<std::mutex> g(g_starter_mu);
  g_share_link_starter = std::move(starter);
}

void set_presence_refresher(std::function<void()> refresh) {
  std::lock_guard<std::mutex> g(g_starter_mu);
  g_presence_refresher = std::move(refresh);
}

// Five-second cooldown. After 1.2 s, ceil(3.8) gives 4 seconds left. No text when there is no
// earlier request, or at 5 s or more.
std::optional<std::string> clip_cooldown_text(std::optional<Clock::time_point> last, Clock::time_point now) {
  if (!last) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - *last).count();
  if (!(elapsed < 5.0)) return std::nullopt;
  const double left = std::ceil(5.0 - elapsed);
  const auto n = static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0));
  return fmt::format("Je kunt over {} {} weer clippen", n, n == 1 ? "seconde" : "seconden");
}

// The game name is sanitised, or "Clip" is used, plus the timestamp. unique_path picks the final
// name in the folder.
fs::path clip_file_path(const fs::path& folder, const std::optional<std::string>& game, const std::string& timestamp) {
  const std::string base = game ? sanitize_filename(*game) : std::string("Clip");
  return unique_path(folder, base + " " + timestamp, "mp4");
}

namespace {

// Everything from the moment the save owns `saving` until the clip is in the
// library. On failure: the error text; the work folder is gone and a
// Processing report is closed by then.
struct SaveOutcome {
  std::optional<json> clip;
  std::string error;
};

// The render with the key overlay when asked for, once more without it when
// that fails.
Result<RenderResult> render_with_overlay(Recorder& rec, const RenderSource& source, const fs::path& clip_path,
                                         double seconds, const std::vector<AudioTrack>& tracks, bool camera_on,
                                         std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                                         std::optional<double> start, Clock::time_point end_mark,
                                         const std::function<double()>& available) {
  {
    // rec.last_clip is the channel render_clip reads. It is set only when keyOverlay is true, with
    // length min(seconds, available()).
    std::optional<std::pair<Clock::time_point, double>> request;
    if (rec.settings->get("keyOverlay") == json(true)) request = std::make_pair(end_mark, std::min(seconds, available()));
    std::lock_guard<std::mutex> g(rec.last_clip_mu);
    rec.last_clip = request;
  }
  auto rendered = render_clip(rec, source, clip_path, seconds, tracks, camera_on, width, height, kbps, false, start);
  bool had_overlay = false;
  {
    std::lock_guard<std::mutex> g(rec.last_clip_mu);
    // Read and cleared under one lock, so the retry sees no request and renders without the
    // overlay.
    had_overlay = rec.last_clip.has_value();
    if (!rendered && had_overlay) rec.last_clip.reset();
  }
  if (!rendered && had_overlay) {
    log_warn("Clip met toetsenbord-overlay mislukt, opnieuw zonder");
    rendered = render_clip(rec, source, clip_path, seconds, tracks, camera_on, width, height, kbps, false, start);
  }
  {
    std::lock_guard<std::mutex> g(rec.last_clip_mu);
    // Always cleared afterwards, so a later render does not inherit the request.
    rec.last_clip.reset();
  }
  return rendered;
}

SaveOutcome run_save(Recorder& rec, double seconds, const std::optional<SaveLabel>& trigger) {
  // Taken first, as the moment the clip ends for the key overlay.
  const Clock::time_point end_mark = Clock::now();
  fs::path session_dir, before;
  std::uint32_t wrap = 0, width = 0, height = 0, kbps = 0;
  bool camera_on = false, mixed = false;
  std::optional<std::string> game;
  std::vector<AudioTrack> started_tracks;
  {
    // A snapshot of the recorder state, so the save works from consistent values without holding
    // the lock.
    std::lock_guard<std::mutex> g(rec.state_mu);
    session_dir = rec.state.session_dir;
    before = failed_session_to_join(rec.state);
    wrap = rec.state.wrap;
    camera_on = rec.state.camera_on;
    game = rec.state.game;
    width = rec.state.width;
    height = rec.state.height;
    kbps = rec.state.kbps;
    mixed = rec.state.mixed;
    started_tracks = rec.state.tracks;
  }

  const std::vector<Piece> pieces = choose_pieces(session_dir, wrap, seconds, before);
  if (pieces.empty()) return {std::nullopt, "Nog niets in de buffer, probeer het over een paar seconden opnieuw."};

  auto made = make_work_folder();
  if (!made) return {std::nullopt, made.error()};
  const fs::path work = *made;
  // Clips over 120 s are bracketed by Processing events. fail closes the bracket, and so does the
  // success path below.
  const bool long_clip = seconds > 120.0;
  if (long_clip) recorder_emit(rec, recorder_event::Processing{true});
  auto fail = [&](std::string error) {
    remove_tree(work);
    if (long_clip) recorder_emit(rec, recorder_event::Processing{false});
    return SaveOutcome{std::nullopt, std::move(error)};
  };

  // Copies only: the buffer may overwrite its segments at any moment.
  std::vector<ClipPiece> copies;  // the copies that worked
  // Copies are named p0000.mkv onward in segment order. A failed copy is left out, and each
  // surviving copy keeps its own listed length.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const fs::path copy = work / fmt::format("p{:04}.mkv", i);
    std::error_code ec;
    fs::copy_file(pieces[i].path, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) copies.push_back({copy, pieces[i].duration});
  }

  // Folder creation errors are ignored here; a missing folder makes the render fail.
  const fs::path folder = rec.settings->get_string("saveDir");
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  const fs::path clip_path = clip_file_path(folder, game, file_timestamp());

  std::vector<AudioTrack> tracks;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // Re-read after copying, then given the current volumes. started_tracks stays from the
    // snapshot for buffer_render_source's mix check.
    tracks = rec.state.tracks;
  }
  tracks = tracks_with_volumes(rec, tracks);

  // One FFmpeg run from the copies to the clip, its start and length known
  // from the copies' frames; the thumbnail is taken from the copies beside it.
  std::optional<OnePassPlan> plan = plan_one_pass(copies, seconds);
  // Retried without the last copy only when that copy is the unlisted one being written.
  if (!plan && copies.size() >= 2 && !copies.back().duration) {
    // The piece being written could not be read: the clip ends before it.
    plan = plan_one_pass(std::vector<ClipPiece>(copies.begin(), copies.end() - 1), seconds);
  }
  std::optional<Result<RenderResult>> rendered;
  std::optional<MediaProbe> known;
  std::optional<fs::path> thumbnail;
  // If the list cannot be written, the join path below is used instead.
  if (plan && write_text(work / "list.txt", plan->list)) {
    const fs::path thumb = work / "thumb.jpg";
    const double at = plan->start + thumbnail_seek(plan->length);
    // The thumbnail captures locals by reference. get() below waits for it before they go out of
    // scope, even when the render failed.
    auto thumb_run = std::async(std::launch::async, [&] {
      return run_ffmpeg({"-ss", fmt::format("{:.2f}", at), "-f", "concat", "-safe", "0", "-i",
                         path_to_string(work / "list.txt"), "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
                         path_to_string(thumb)},
                        30s);
    });
    rendered = render_with_overlay(rec, buffer_render_source(work / "list.txt", true, mixed, started_tracks, tracks),
                                   clip_path, seconds, tracks, camera_on, width, height, kbps, plan->start, end_mark,
                                   [&] { return plan->length; });
    const bool thumb_ok = static_cast<bool>(thumb_run.get());
    if (*rendered) {
      // Media facts come from the plan and the buffer's size, not from probing the clip.
      known = MediaProbe{plan->length, width, height, !tracks.empty()};
      if (thumb_ok) thumbnail = thumb;
    } else {
      log_warn("Clip in één keer mislukt, opnieuw via samenvoegen: {}",
               cut_at_char_boundary(rendered->error(), 200));
      // Clearing the result sends the save down the join path.
      rendered.reset();
    }
  }

  if (!rendered) {
    // Joined first, then rendered from the joined file.
    std::string list;
    for (const auto& c : copies) list += concat_list_line(c.path, c.duration);
    if (!write_text(work / "concat.txt", list)) return fail(std::strerror(errno));
    const fs::path joined = work / "joined.mkv";
    const fs::path frames = work / "frames.txt";
    // The same run writes frames.txt for frame_aligned_start.
    Result<void> join = join_clip_segments(work / "concat.txt", joined, seconds, frames);
    if (!join) {
      log_warn("Samenvoegen mislukt, opnieuw zonder laatste stuk: {}", cut_at_char_boundary(join.error(), 200));
      // The piece being written is the usual culprit: retry without the last one.
      if (copies.size() >= 2) {
        std::string shorter;
        for (std::size_t i = 0; i + 1 < copies.size(); ++i) shorter += concat_list_line(copies[i].path, copies[i].duration);
        write_text(work / "concat2.txt", shorter);
        join = join_clip_segments(work / "concat2.txt", joined, seconds, frames);
      }
    }
    // Copies are removed after the join whether it worked or not.
    for (const auto& c : copies) {
      std::error_code ec;
      fs::remove(c.path, ec);
    }
    if (!join) return fail(join.error());
    // From 0 in the joined file. When no frames are read, the start is none and the render takes
    // the file's last `seconds` instead.
    const std::optional<double> start = frame_aligned_start(read_text(frames), 0, seconds);
    rendered = render_with_overlay(rec, buffer_render_source(joined, false, mixed, started_tracks, tracks), clip_path,
                                   seconds, tracks, camera_on, width, height, kbps, start, end_mark,
                                   [&] { return probe_media(joined).duration; });
  }
  if (!*rendered) return fail(rendered->error());
  const RenderResult result = rendered->value();
  if (long_clip) recorder_emit(rec, recorder_event::Processing{false});

  // Without a library, the work folder is removed and the error returned.
  if (!rec.library) {
    remove_tree(work);
    return {std::nullopt, "De bibliotheek is niet geladen."};
  }
  NewClipOptions opts;
  opts.game = game;
  opts.kind = "clip";
  if (trigger) opts.title = trigger->title;
  for (const auto& t : tracks) opts.tracks.push_back(t.label);
  opts.camera_source = result.camera_file;
  opts.cam_rect = result.camera_rect;
  opts.cam_baked = result.camera_baked;
  opts.media = known;
  opts.thumbnail = thumbnail;
  auto record = add_clip_record(*rec.library, clip_path, opts);
  remove_tree(work);
  if (!record) return {std::nullopt, record.error()};
  return {*record, {}};
}

// Empty when the key is missing or not a string.
std::string json_text(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<json> save_clip(Recorder& rec, std::optional<double> seconds, std::optional<SaveLabel> trigger) {
  if (ignored_after_close(rec, "clip opslaan")) return std::nullopt;
  ClipSaveState& st = clip_save_state();
  // The cooldown applies only to manual saves. The stamp is set under the same lock as the check.
  if (!trigger) {
    std::lock_guard<std::mutex> g(st.last_clip_request_mu);
    if (auto wait = clip_cooldown_text(st.last_clip_request_at, Clock::now())) {
      show_toast("Even wachten", *wait, "warn");
      return std::nullopt;
    }
    st.last_clip_request_at = Clock::now();
  }

  const auto waited_from = Clock::now();
  while (recorder_state_name(rec) == "starting" && Clock::now() - waited_from < 10s) std::this_thread::sleep_for(150ms);

  // Waits up to 60 s for an earlier save without claiming the flag; the claim happens below.
  if (rec.saving.load()) {
    if (!trigger) show_toast("Even wachten…", "Vorige clip wordt nog opgeslagen, deze komt erachteraan", "busy");
    const auto queued_at = Clock::now();
    while (rec.saving.load() && Clock::now() - queued_at < 60s) std::this_thread::sleep_for(150ms);
  }

  if (recorder_state_name(rec) != "buffering") {
    if (!trigger) show_toast("Buffer staat uit", "Zet de replay-buffer aan om clips te maken.", "warn");
    return std::nullopt;
  }

  play_ui_sound("clip");
  const double length = clip_length(rec, seconds);
  if (!trigger) {
    show_toast("Clip wordt opgeslagen…", "Laatste " + format_duration_nl(length), "busy");
  } else {
    show_toast("⚡ " + trigger->label, "Automatisch geclipt", "busy");
  }

  // owns_saving is true only after this call has set rec.saving itself.
  auto failed = [&](const std::string& error, bool owns_saving) -> std::optional<json> {
    log_warn("Clip mislukt: {}", error);
    play_ui_sound("err");
    show_toast("Clip mislukt", utf8_prefix(error, 120), "err");
    if (owns_saving) rec.saving.store(false);
    return std::nullopt;
  };

  if (recorder_state_name(rec) != "buffering") return failed("De replay-buffer staat niet aan.", false);
  // The atomic exchange claims the flag. If it was already true, another save took it after the
  // wait.
  if (rec.saving.exchange(true)) return failed("Er wordt al een clip opgeslagen.", false);

  SaveOutcome outcome;
  // Any exception becomes an outcome, so rec.saving is still released through failed.
  try {
    outcome = run_save(rec, length, trigger);
  } catch (const std::exception& e) {
    outcome = {std::nullopt, e.what()};
  } catch (...) {
    outcome = {std::nullopt, "Onbekende fout"};
  }
  if (!outcome.clip) return failed(outcome.error, true);
  const json& clip = *outcome.clip;

  // The share link's id goes in before the clip is reported, so the automatic
  // upload (which skips ids waiting for a link) cannot upload it as well.
  std::optional<std::pair<std::string, std::string>> share;
  ShareLinkStarter starter;
  // Only for manual saves with linkAfterClip on, a non-empty token, a video clip and a size under
  // 4096 MiB.
  if (!trigger && rec.settings->get_bool("linkAfterClip") && !rec.settings->get_string("token").empty() &&
      clip.value("type", json()) == json("video") &&
      json_as_f64(clip.value("size", json(0)), 0) / 1048576.0 < 4096.0) {
    // Only when a starter is installed. The id is registered before ClipSaved is emitted.
    if ((starter = share_link_starter())) {
      share = std::make_pair(json_text(clip, "id"), json_text(clip, "path"));
      std::lock_guard<std::mutex> g(st.pending_share_links_mu);
      st.pending_share_links.insert(share->first);
    }
  }

  recorder_emit(rec, recorder_event::ClipSaved{clip});
  // Released only after the clip has been reported.
  rec.saving.store(false);

  const std::string title = json_text(clip, "title");
  if (!trigger) {
    show_toast("Clip opgeslagen", title, "ok");
  } else {
    show_toast("⚡ " + trigger->label + " opgeslagen", title, "ok");
  }

  ++st.clips_saved;
  {
    std::lock_guard<std::mutex> g(st.just_clipped_mu);
    st.just_clipped_at = Clock::now();
  }
  // Refreshes now and again after 62 s, unless the app stops first.
  if (auto refresh = presence_refresher()) {
    refresh();
    // It only ends the just-clipped line: quitting cuts its wait short.
    start_app_thread([refresh] {
      if (sleep_unless_stopped(std::chrono::seconds(62))) refresh();
    });
  }

  if (share) {
    // The starter runs on an app thread. If it throws, the id is taken out of the pending set.
    start_app_thread([starter, id = share->first, path = share->second] {
      try {
        starter(id, path);
      } catch (...) {
        // No link is coming: let the automatic upload have the clip again.
        ClipSaveState& state = clip_save_state();
        std::lock_guard<std::mutex> g(state.pending_share_links_mu);
        state.pending_share_links.erase(id);
      }
    });
  }
  return clip;
}

}  // namespace vorlek
