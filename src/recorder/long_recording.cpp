/*
 * Runs a long recording on top of the replay buffer. A start notes the moment on the buffer's time
 * line and makes a folder under saveDir/.vorlek/recordings. collect_recording_segments then copies
 * each buffer segment that overlaps the recording into that folder as numbered pieces. A stop
 * waits for the last segment, takes the state out of the recorder, and finish_long_recording joins
 * the pieces, renders them into one mp4 and adds it to the library. Recorder::state_mu guards the
 * recorder state read here and the recording's seen and copied lists, while a FinishingMark counts
 * each taken recording until its finish ends, so wait_for_long_recordings can hold quitting back.
 */
#include "recorder/long_recording.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/toast.h"
#include "library/library.h"
#include "library/media.h"
#include "platform/cue_sounds.h"
#include "recorder/buffer.h"
#include "recorder/render.h"
#include "recorder/segments.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Null for a recording this module did not start (nothing to copy or join).
std::shared_ptr<LongRecordingState> as_state(const std::shared_ptr<LongRecording>& r) {
  // dynamic_pointer_cast gives null for any other LongRecording subtype, and every caller here
  // treats that as no recording.
  return std::dynamic_pointer_cast<LongRecordingState>(r);
}

// True only when the stream is still good after the flush; on false the caller reports
// strerror(errno).
bool write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string concat_list(const std::vector<fs::path>& pieces) {
  std::string list;
  for (const auto& p : pieces) list += concat_list_line(p);
  return list;
}

// Converts epoch milliseconds to local time; the pattern separates the parts with hyphens and a
// space only, so the text can go into a file name.
std::string local_time_name(std::uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  return buf;
}

// Empty unless v is an object holding a string at key.
std::string text_member(const json& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  return v.is_object() && it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool copy_segment(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// Returns no clip when no recording runs, or when another caller already took the state, in which
// case take_long_recording gives null.
Result<std::optional<json>> stop_recording(Recorder& rec) {
  if (!is_long_recording(rec)) return std::optional<json>();
  // The moment of the stop on the buffer's time line: the recording holds
  // everything up to it.
  double stop_at = 0;
  fs::path session_dir;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // stop_at is measured in seconds since the buffer started, the same time line as segment end
    // times and the recording's offset.
    stop_at = std::chrono::duration<double>(Clock::now() - rec.state.started).count();
    session_dir = rec.state.session_dir;
  }
  // FFmpeg completes the segment it is writing. An encoder that lags behind
  // on a busy machine can take longer than the usual wait: then the wait goes
  // on, a while at most, until a finished segment reaches the stop, so the
  // last seconds are not lost.
  std::this_thread::sleep_for(2300ms);
  // After the fixed 2.3 s, the list is polled every 200 ms for at most 8 s more, only while the
  // buffer is still running, so the stop waits about 10.3 s at most.
  const auto give_up = Clock::now() + 8s;
  while (Clock::now() < give_up && recorder_state_name(rec) == "buffering") {
    double listed = 0;
    for (const auto& e : read_segment_list(session_dir)) listed = std::max(listed, e.end);
    if (listed >= stop_at) break;
    std::this_thread::sleep_for(200ms);
  }
  // final = true skips the generation check and also copies the segment currently being written.
  collect_recording_segments(rec, true);
  auto state = take_long_recording(rec);
  // The status event is sent even when the state was already taken, so the page always learns that
  // the recording ended.
  recorder_emit(rec, recorder_event::StatusChanged{});
  if (!state) return std::optional<json>();
  auto clip = finish_long_recording(rec, std::move(state));
  if (!clip) return Err{clip.error()};
  return std::optional<json>(*clip);
}

// When the buffer is not running, it is started and polled every 200 ms; the start fails when the
// state turns "off" or 15 s pass. started_buffer lets the finish stop that buffer again in manual
// mode.
Result<std::optional<json>> start_recording(Recorder& rec) {
  bool started_buffer = false;
  if (recorder_state_name(rec) != "buffering") {
    start_recorder(rec);
    const auto from = Clock::now();
    for (;;) {
      const std::string st = recorder_state_name(rec);
      if (st == "buffering") {
        started_buffer = true;
        break;
      }
      if (st == "off" || Clock::now() - from > 15s) return Err{"Opname kon niet starten."};
      std::this_thread::sleep_for(200ms);
    }
  }
  auto recording = std::make_shared<LongRecordingState>();
  recording->started_ms = now_ms();
  recording->dir = fs::path(rec.settings->get_string("saveDir")) / ".vorlek" / "recordings" /
                   fmt::format("rec-{}", recording->started_ms);
  std::error_code ec;
  fs::create_directories(recording->dir, ec);
  if (ec) return Err{ec.message()};
  recording->started_buffer = started_buffer;
  bool closed = false;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    recording->tracks = rec.state.tracks;
    recording->mixed = rec.state.mixed;
    recording->game = rec.state.game;
    // offset is the number of seconds into the buffer at which the recording begins; segments
    // ending at or before it are skipped when copying.
    recording->offset = std::chrono::duration<double>(Clock::now() - rec.state.started).count();
    // Kept so that non-final collection copies only from the buffer run this recording began on.
    recording->generation = rec.generation.load();
    // Quitting began meanwhile: no one would finish this one.
    closed = rec.closed.load();
    if (!closed) rec.state.long_recording = recording;
  }
  // The recording was never stored, so its empty folder is removed and the start ends quietly,
  // with no status event.
  if (closed) {
    fs::remove_all(recording->dir, ec);
    return std::optional<json>();
  }
  recorder_emit(rec, recorder_event::StatusChanged{});
  return std::optional<json>();
}

}  // namespace

// Stopping plays the stop cue and shows a busy toast first, because the finish can take long; a
// null result, nothing saved, shows no further toast.
void toggle_long_recording(Recorder& rec) {
  const bool stopping = is_long_recording(rec);
  if (!stopping && ignored_after_close(rec, "opname starten")) return;
  play_ui_sound(stopping ? "recStop" : "recStart");
  if (stopping) {
    show_toast("Opname wordt verwerkt…", "Even geduld", "busy");
    auto r = start_or_stop_recording(rec);
    if (!r) {
      show_toast("Opname mislukt", r.error(), "err");
    } else if (*r) {
      show_toast("Opname opgeslagen", text_member(**r, "title"), "ok");
    }
    return;
  }
  auto r = start_or_stop_recording(rec);
  if (rec.closed.load()) return;  // quitting began during the start: it was dropped
  if (!r) {
    show_toast("Opname mislukt", r.error(), "err");
  } else {
    show_toast("Opname gestart", "Stoppen met " + rec.settings->get_string("hotkeyRecord"), "rec");
  }
}

// The same call starts a recording, or stops the one running, so one hotkey toggles.
Result<std::optional<json>> start_or_stop_recording(Recorder& rec) {
  if (is_long_recording(rec)) return stop_recording(rec);
  if (ignored_after_close(rec, "opname starten")) return std::optional<json>();
  return start_recording(rec);
}

// The segment list is read with the lock released; the copies are then made under the lock.
void collect_recording_segments(Recorder& rec, bool final) {
  fs::path session_dir;
  std::uint32_t wrap = 0;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    if (!rec.state.long_recording) return;
    session_dir = rec.state.session_dir;
    wrap = rec.state.wrap;
  }
  const std::vector<SegmentListEntry> entries = read_segment_list(session_dir);
  {
    // Held over the copies, so a stop cannot take the recording out midway.
    std::lock_guard<std::mutex> g(rec.state_mu);
    auto r = as_state(rec.state.long_recording);
    // A non-final call copies nothing once the buffer's generation differs from the one stored at
    // the start; the final call copies anyway.
    if (!r || (!final && r->generation != rec.generation.load())) return;
    for (const auto& e : entries) {
      if (r->offset >= e.end) continue;  // ended before the recording began
      // The key joins the path and the start time to three decimals, so the same file name seen
      // again with a different start counts as a new segment.
      std::string key = fmt::format("{}@{:.3f}", e.path.string(), e.start);
      if (r->seen.count(key)) continue;
      // Pieces are numbered by how many were copied: p00000.mkv, then p00001.mkv, so their names
      // give the join order. A failed copy is not marked seen, so a later call retries it under
      // the same name.
      const fs::path to = r->dir / fmt::format("p{:05}.mkv", r->copied.size());
      if (copy_segment(e.path, to)) {
        r->seen.insert(std::move(key));
        r->copied.push_back(to);
      }
    }
  }
  if (!final) return;
  // The current segment is copied last, with no seen or offset check.
  const auto current = current_segment_path(session_dir, wrap);
  if (!current) return;
  std::lock_guard<std::mutex> g(rec.state_mu);
  auto r = as_state(rec.state.long_recording);
  if (!r) return;
  const fs::path to = r->dir / fmt::format("p{:05}.mkv", r->copied.size());
  if (copy_segment(*current, to)) r->copied.push_back(to);
}

// A piece is kept only when it is larger than 16384 bytes and starts with the four expected header
// bytes; a file that cannot be opened or read counts as bad. Each dropped piece is logged.
std::vector<fs::path> check_segments(const std::vector<fs::path>& paths) {
  std::vector<fs::path> valid;
  for (const auto& p : paths) {
    bool ok = false;
    std::ifstream in(p, std::ios::binary);
    unsigned char magic[4] = {};
    if (in && in.read(reinterpret_cast<char*>(magic), 4)) {
      std::error_code ec;
      const auto size = fs::file_size(p, ec);
      ok = !ec && size > 16384 && magic[0] == 0x1A && magic[1] == 0x45 && magic[2] == 0xDF && magic[3] == 0xA3;
    }
    if (ok) {
      valid.push_back(p);
    } else {
      log_warn("Opname: stuk overgeslagen (leeg of beschadigd): {}", p.string());
    }
  }
  return valid;
}

std::vector<fs::path> segments_named_in_error(const std::vector<fs::path>& paths, std::string_view error) {
  std::vector<fs::path> named;
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    if (!name.empty() && error.find(name) != std::string_view::npos) named.push_back(p);
  }
  return named;
}

fs::path recording_file_path(const fs::path& folder, const std::optional<std::string>& game,
                             std::uint64_t started_ms) {
  // The sanitized game name, or "Opname" when there is none, then the local start time and "
  // (opname)", handed to unique_path with the mp4 extension.
  const std::string base = game ? sanitize_filename(*game) : std::string("Opname");
  return unique_path(folder, base + " " + local_time_name(started_ms) + " (opname)", "mp4");
}

// Counts up under the shared mutex; the destructor counts down and wakes the waiters.
FinishingMark::FinishingMark(std::shared_ptr<FinishingRecordings> counts) : counts_(std::move(counts)) {
  std::lock_guard<std::mutex> g(counts_->mu);
  ++counts_->count;
}

FinishingMark::~FinishingMark() {
  {
    std::lock_guard<std::mutex> g(counts_->mu);
    if (counts_->count > 0) --counts_->count;
  }
  // Notified after the lock is released; wait_for_long_recordings checks count == 0 again when it
  // wakes.
  counts_->cv.notify_all();
}

std::shared_ptr<LongRecordingState> take_long_recording(Recorder& rec) {
  std::lock_guard<std::mutex> g(rec.state_mu);
  std::shared_ptr<LongRecording> taken = std::move(rec.state.long_recording);
  rec.state.long_recording.reset();
  // A state of another type is still taken out, but it gets no mark and null is returned.
  auto state = as_state(taken);
  // Counted under the lock that takes it out: quitting, which looks at the
  // count after its own stop, never sees the recording in neither place.
  if (state) state->finishing = std::make_unique<FinishingMark>(rec.finishing);
  return state;
}

Result<json> finish_long_recording(Recorder& rec, std::shared_ptr<LongRecordingState> r) {
  // Counted down however the finish ends, so quitting never waits for it in
  // vain, whoever else still holds the state.
  struct Done {
    LongRecordingState& r;
    ~Done() { r.finishing.reset(); }
  } done{*r};
  // Processing true here and false near the end surround both success and failure.
  recorder_emit(rec, recorder_event::Processing{true});
  bool empty = false;
  auto run = [&]() -> Result<json> {
    const std::vector<fs::path> valid = check_segments(r->copied);
    // empty is set before any other step can fail, so an empty recording still has its folder
    // removed below.
    empty = valid.empty();
    if (empty) return Err{"De opname is leeg."};
    const fs::path list = r->dir / "concat.txt";
    const fs::path joined = r->dir / "joined.mkv";
    if (!write_text(list, concat_list(valid))) return Err{std::strerror(errno)};
    Result<void> join = join_recording_segments(list, joined);
    if (!join) {
      const auto named = segments_named_in_error(valid, join.error());
      // Retried once, only when the error names some but not all pieces. Example: four valid
      // pieces and an error naming p00002.mkv lead to a second join of the other three; no named
      // piece, or all four named, keeps the first error.
      if (named.empty() || named.size() == valid.size()) return Err{join.error()};
      log_warn("Opname: beschadigd stuk weggelaten, opnieuw samenvoegen");
      std::vector<fs::path> rest;
      for (const auto& p : valid) {
        if (std::find(named.begin(), named.end(), p) == named.end()) rest.push_back(p);
      }
      if (!write_text(list, concat_list(rest))) return Err{std::strerror(errno)};
      join = join_recording_segments(list, joined);
      if (!join) return Err{join.error()};
    }
    const fs::path folder = rec.settings->get_string("saveDir");
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = recording_file_path(folder, r->game, r->started_ms);
    // Size and bit rate come from the buffer's state at finish time, read under the lock.
    std::uint32_t width = 0, height = 0, kbps = 0;
    {
      std::lock_guard<std::mutex> g(rec.state_mu);
      width = rec.state.width;
      height = rec.state.height;
      kbps = rec.state.kbps;
    }
    const std::vector<AudioTrack> tracks = tracks_with_volumes(rec, r->tracks);
    auto rendered = render_clip(rec, buffer_render_source(joined, false, r->mixed, r->tracks, tracks), file,
                                std::nullopt, tracks, false, width, height, kbps, true);
    if (!rendered) return Err{rendered.error()};
    if (!rec.library) return Err{"De bibliotheek is niet geladen."};
    NewClipOptions opts;
    opts.game = r->game;
    opts.kind = "recording";
    for (const auto& t : tracks) opts.tracks.push_back(t.label);
    auto clip = add_clip_record(*rec.library, file, opts);
    if (!clip) return Err{clip.error()};
    json result = *clip;
    const std::string id = text_member(result, "id");
    // Marks are written only when there are any and the new clip has an id; a failed update keeps
    // the clip as first added.
    if (!r->marks.empty() && !id.empty()) {
      if (auto updated = update_clip(*rec.library, id, json{{"marks", r->marks}})) result = *updated;
    }
    recorder_emit(rec, recorder_event::ClipSaved{result});
    return result;
  };
  // Replaced by run's result unless run throws; an exception's text becomes the error.
  Result<json> out = Err{"Onbekende fout"};
  try {
    out = run();
  } catch (const std::exception& e) {
    out = Err{e.what()};
  }
  std::error_code ec;
  // Success and an empty recording remove the folder; every other failure keeps the pieces.
  if (out || empty) {
    fs::remove_all(r->dir, ec);
  } else {
    // Hours of video may be in the pieces: they stay for the user.
    std::string e = out.error();
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.pop_back();
    // Example: "Disk full" becomes "Disk full. De stukken staan in <dir>", while "Disk full." only
    // gets a space before the added sentence.
    const bool ends = !e.empty() && (e.back() == '.' || e.back() == '!' || e.back() == '?');
    const std::string told = fmt::format("{}{}De stukken staan in {}", e, ends ? " " : ". ", r->dir.string());
    log_warn("Opname mislukt: {}", told);
    out = Err{told};
  }
  recorder_emit(rec, recorder_event::Processing{false});
  // Only a buffer that this recording started is stopped, and only in manual record mode.
  if (r->started_buffer && rec.settings->get_string("recordMode") == "manual") stop_recorder(rec);
  return out;
}

// Thread entry: the result is dropped and exceptions are swallowed so none escape the thread.
void finish_long_recording_thread(std::shared_ptr<Recorder> rec, std::shared_ptr<LongRecordingState> recording) {
  try {
    (void)finish_long_recording(*rec, std::move(recording));
  } catch (...) {
  }
}

std::uint32_t long_recordings_finishing(Recorder& rec) {
  std::lock_guard<std::mutex> g(rec.finishing->mu);
  return rec.finishing->count;
}

// Blocks until every FinishingMark has been destroyed; returns at once when the count is already
// zero.
void wait_for_long_recordings(Recorder& rec) {
  FinishingRecordings& f = *rec.finishing;
  std::unique_lock<std::mutex> g(f.mu);
  f.cv.wait(g, [&] { return f.count == 0; });
}

}  // namespace vorlek
