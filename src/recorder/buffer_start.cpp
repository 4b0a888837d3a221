// start_replay_buffer: one attempt to start a buffer session.
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/sys.h"
#include "library/media.h"
#include "media/ff.h"
#include "recorder/buffer.h"
#include "recorder/buffer_args.h"
#include "recorder/buffer_plan.h"
#include "recorder/capture_services.h"
#include "recorder/encoders.h"
#include "recorder/recovery.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// A fresh session folder; every other entry of the buffer folder (left by an
// earlier run, a crash or a kill) is removed as a tree, except `keep`: the
// folder of a buffer that failed, whose segments clips still take.
Result<fs::path> make_session_dir(const fs::path& keep) {
  // The new folder is named s plus the current milliseconds and is created before the sweep, so
  // the sweep skips it.
  const fs::path root = buffer_root();
  fs::path session = root / fmt::format("s{}", now_ms());
  std::error_code ec;
  fs::create_directories(session, ec);
  if (ec) return Err{ec.message()};
  // With an error code, a root that cannot be listed yields no entries and no exception.
  // symlink_status does not follow links, so links and plain files are left in place; only real
  // directories are removed.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code ec2;
    if (entry.path() != session && entry.path() != keep &&
        entry.symlink_status(ec2).type() == fs::file_type::directory) {
      fs::remove_all(entry.path(), ec2);
    }
  }
  return session;
}

// Laid over the settings copy for the running game: the per-game profile's
// capture keys that hold a value.
void apply_game_profile(Recorder& rec, json& settings) {
  // state_mu is held for the whole function, although only rec.state.game is read under it.
  std::lock_guard<std::mutex> g(rec.state_mu);
  const auto& game = rec.state.game;
  if (!game) return;
  auto profiles = settings.find("gameProfiles");
  if (profiles == settings.end() || !profiles->is_object()) return;
  auto p = profiles->find(*game);
  if (p == profiles->end() || !p->is_object()) return;
  const json profile = *p;
  for (const char* key : {"resolution", "fps", "quality", "clipSeconds", "captureSource"}) {
    auto v = profile.find(key);
    // Null values and empty strings do not override a key, so a blank profile field keeps the
    // global setting.
    if (v != profile.end() && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) {
      settings[key] = *v;
    }
  }
  log_info("Instellingen voor {}: {}", *game, profile.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Known vendor ids map to a card encoder name. Any other id gives null, which keeps gpu_path false
// and puts "?" in gpu_key.
const char* vendor_gpu_encoder(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "h264_nvenc";
    case 0x1002: return "h264_vaapi";
    case 0x8086: return "h264_qsv";
    default: return nullptr;
  }
}

std::string text_or(const json& settings, const char* key, const std::string& fallback) {
  auto v = settings.find(key);
  return v != settings.end() && v->is_string() ? v->get<std::string>() : fallback;
}

json value_or_null(const json& settings, const char* key) {
  auto v = settings.find(key);
  // A missing key becomes JSON null, which the plan functions treat as unreadable and replace with
  // their defaults.
  return v == settings.end() ? json() : *v;
}

// A number as the log shows it: 600, not 600.0.
std::string plain_number(double v) { return fmt::format("{}", v); }

// Kills a child without waiting on this thread; it is reaped on one of the
// recorder's.
void kill_in_background(Recorder& rec, platform::ChildProcess child) {
  // The lambda owns the child, so the process is killed and reaped on a recorder thread. An
  // exception from kill is swallowed so the thread still ends.
  rec.threads.start([c = std::move(child)]() mutable {
    try {
      c.kill();
    } catch (...) {
    }
  });
}

}  // namespace

Result<void> start_replay_buffer(Recorder& rec) {
  CaptureServices& services = *rec.services;
  // Each attempt takes a new generation number. The commit at the end keeps the session only if
  // rec.generation still equals it, so a later start or stop makes this attempt stale.
  const std::uint64_t generation = ++rec.generation;

  fs::path keep;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // The failed session's folder is passed to make_session_dir so the sweep does not delete
    // segments that clips still read.
    if (rec.state.failed_session) keep = rec.state.failed_session->dir;
  }
  auto session = make_session_dir(keep);
  if (!session) return Err{session.error()};
  const fs::path session_dir = *session;

  json settings = rec.settings->snapshot();
  apply_game_profile(rec, settings);

  const platform::DisplayOutput display = services.find_display(value_or_null(settings, "monitorId"));

  // Source: the game window when asked for and found, else the display.
  std::optional<std::string> game_exe;
  bool window_failed = false;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    window_failed = rec.state.window_failed;
    game_exe = rec.state.game_exe;
  }
  // The display size is raised to at least 2 so plan_output_size never divides by a zero height.
  PixelSize source{static_cast<std::uint32_t>(std::max(display.width, 2)),
                   static_cast<std::uint32_t>(std::max(display.height, 2))};
  bool window = false;
  // The window is used only when captureSource is "game", no earlier window start failed, and
  // window_capture_size finds a size; otherwise the display stays the source.
  if (text_or(settings, "captureSource", "") == "game" && !window_failed) {
    if (auto size = services.window_capture_size(game_exe)) {
      source = *size;
      window = true;
    }
  }

  const PixelSize out = plan_output_size(source, value_or_null(settings, "resolution"));
  const double fps_value = fps_setting(value_or_null(settings, "fps"));
  const std::uint32_t fps = plan_fps(fps_value);
  const std::uint32_t kbps = plan_kbps(out.height, fps_value, value_or_null(settings, "quality"));

  std::uint8_t level = 0;
  std::set<std::string> disabled;
  std::optional<std::string> game;
  bool gpu_off = false;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // The state is read again: game_exe may have changed since the earlier read, and the other
    // fields steer audio, camera and encoder choices.
    level = rec.state.fallback_level;
    disabled = rec.state.disabled_audio;
    game_exe = rec.state.game_exe;
    game = rec.state.game;
    gpu_off = rec.state.gpu_off;
  }

  // Audio: one helper per source; the first that cannot start ends the attempt
  // (the ones already started stop as the vector goes).
  const bool per_app = level < 2 && services.audio_helper_available();
  std::vector<AudioSource> sources;
  for (auto& src : services.audio_capture_args(settings, game_exe, per_app)) {
    // Disabled sources are dropped before any helper starts, so they get neither a helper nor a
    // track.
    if (!disabled.count(src.key)) sources.push_back(std::move(src));
  }
  std::vector<std::unique_ptr<AudioHelper>> helpers;
  for (const auto& src : sources) {
    auto helper = services.start_audio_helper(src);
    if (!helper) return Err{helper.error()};
    helpers.push_back(std::move(helper.value()));
  }

  // Webcam.
  std::optional<Webcam> webcam;
  {
    bool paused = false;
    {
      std::lock_guard<std::mutex> g(rec.state_mu);
      // While a camera pause is in force the webcam is left out, even though the setting is on.
      paused = rec.state.camera_paused_until && std::chrono::steady_clock::now() < *rec.state.camera_paused_until;
    }
    // Only a literal JSON true turns the camera on, and fallback level 3 and above turns it off.
    if (value_or_null(settings, "camera") == json(true) && level < 3 && !paused) {
      const std::string id = text_or(settings, "cameraDeviceId", "default");
      const std::vector<Webcam> cams = services.list_webcams();
      if (cams.empty()) log_warn("Camera staat aan, maar het systeem meldt geen webcam");
      std::vector<std::string> names;
      for (const auto& c : cams) names.push_back(c.name);
      std::optional<std::string> chosen;
      // An unknown or "default" id falls back to pick_default_camera. A chosen name missing from
      // the list leaves webcam empty.
      if (id == "default" || id.empty() || std::find(names.begin(), names.end(), id) == names.end()) {
        chosen = pick_default_camera(names, rec.settings->get_bool("allowVirtualCam"));
      } else {
        chosen = id;
      }
      for (const auto& c : cams) {
        if (chosen && c.name == *chosen) {
          webcam = c;
          break;
        }
      }
    }
  }

  // Encoder and path.
  const char* vendor_encoder = vendor_gpu_encoder(display.vendor_id);
  const std::vector<std::string> detected = detect_encoders();
  // The key joins encoder, display id and program version. A stored gpuPathFailed equal to it
  // blocks the card path for that combination only, so another display or version tries again.
  const std::string gpu_key = fmt::format("{}@{}@{}", vendor_encoder ? vendor_encoder : "?", display.id, VORLEK_VERSION);
  const bool gpu_blocked = gpu_off || rec.settings->get_string("gpuPathFailed") == gpu_key;
  const std::string encoder_setting = text_or(settings, "encoder", "auto");
  // The card path needs no scaling (out == source) and no window capture, because frames go
  // straight from the screen to the card encoder.
  const bool gpu_path = vendor_encoder &&
                        std::find(detected.begin(), detected.end(), vendor_encoder) != detected.end() &&
                        (encoder_setting == "auto" || encoder_setting == vendor_encoder) && out == source &&
                        !gpu_blocked && level < 3 && !window;
  std::string encoder = gpu_path ? std::string(vendor_encoder) : available_encoders(encoder_setting);
  // When the CPU path would still pick the blocked card encoder, the first other detected encoder
  // is used, or kSoftwareEncoder if there is none.
  if (!gpu_path && gpu_blocked && vendor_encoder && encoder == vendor_encoder) {
    // Here the card's path is its encoder: blocked, it must not be the
    // encoder of the CPU path either.
    encoder = kSoftwareEncoder;
    for (const auto& name : detected) {
      if (name != vendor_encoder) {
        encoder = name;
        break;
      }
    }
  }

  // Tracks.
  const json track_volumes = settings.contains("trackVolumes") && settings["trackVolumes"].is_object()
                                 ? settings["trackVolumes"]
                                 : json::object();
  std::vector<AudioTrack> tracks;
  for (const auto& src : sources) {
    // The game track is titled with the running game's name when one is known.
    AudioTrack t{src.key, src.key == "game" && game ? *game : src.label, 1.0};
    if (src.key == "mic") {
      // The mic and all sources take their own settings; any other key looks in trackVolumes; a
      // missing or unreadable value stays 1.0.
      t.volume = json_as_f64(value_or_null(settings, "micVolume"), 1.0);
    } else if (src.key == "all") {
      t.volume = json_as_f64(value_or_null(settings, "desktopVolume"), 1.0);
    } else if (track_volumes.contains(src.key)) {
      t.volume = json_as_f64(track_volumes[src.key], 1.0);
    }
    tracks.push_back(std::move(t));
  }

  // Buffer length, cut when the disk cannot hold it.
  double clip = plan_clip_seconds(value_or_null(settings, "clipSeconds"));
  // Disk space is checked only for buffers over 300 s, and an unknown free space leaves the length
  // as it is.
  if (clip > 300) {
    if (auto available = services.available_bytes(session_dir)) {
      if (auto cut = plan_disk_cut(clip, kbps, *available)) {
        const double gb = static_cast<double>(*available) / 1e9;
        log_warn("Te weinig schijfruimte voor {}s buffer ({:.1f} GB vrij), ingekort naar {}s", plain_number(clip), gb,
                 plain_number(*cut));
        recorder_emit(rec, recorder_event::Notice{fmt::format(
                               "Te weinig schijfruimte voor clips van {} ({:.0f} GB vrij). Buffer tijdelijk op {}. "
                               "Maak ruimte vrij of kies een andere map.",
                               format_duration_nl(clip), gb, format_duration_nl(*cut))});
        clip = *cut;
      }
    }
  }
  // Uses the possibly cut length, so fewer segment files are kept.
  const std::uint32_t wrap = plan_segment_count(clip);

  BufferPlan plan;
  plan.session_dir = session_dir;
  // An unset or empty DISPLAY keeps the plan's default display.
  if (const char* d = std::getenv("DISPLAY"); d && *d) plan.x11_display = d;
  plan.display_x = display.x;
  plan.display_y = display.y;
  plan.source_width = source.width;
  plan.source_height = source.height;
  plan.window = window;
  plan.width = out.width;
  plan.height = out.height;
  plan.fps = fps;
  plan.kbps = kbps;
  plan.encoder = encoder;
  plan.gpu_path = gpu_path;
  // Inputs follow the order of sources, as tracks do, so audio input i and track i name the same
  // source.
  for (const auto& h : helpers) plan.audio_inputs.push_back(h->input_url());
  plan.tracks = tracks;
  if (webcam) plan.camera = webcam->device;
  plan.wrap = wrap;
  std::vector<std::string> args = buffer_ffmpeg_args(plan);

  std::string keys;
  // Builds a quoted list for the log, e.g. "mic", "game".
  for (const auto& src : sources) keys += (keys.empty() ? "\"" : ", \"") + src.key + "\"";
  log_info("Buffer start: {}x{} @ {} fps, {} kbps, {} ({}{}), audio: [{}], camera: {}", out.width, out.height, fps,
           kbps, encoder, gpu_path ? "GPU" : "CPU-pad", window ? ", alleen gamevenster" : "", keys,
           webcam ? fmt::format("Some(\"{}\")", webcam->name) : "None");

  platform::SpawnOptions opt;
  opt.argv.push_back(ffmpeg_path().string());
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.priority = platform::Priority::normal;
  // stdin carries window frames or the later stop command, and stderr feeds the tail reader.
  // stdout is discarded because the segments go to files.
  opt.in = platform::Stdio::pipe;
  opt.out = platform::Stdio::null;
  opt.err = platform::Stdio::pipe;
  auto spawned = platform::spawn_child(opt);
  if (!spawned) return Err{"ffmpeg kon niet starten: " + spawned.error()};
  platform::ChildProcess child = std::move(spawned.value());
  PipeFd stdin_pipe(child.release_stdin());
  // The audio sources hand their sound only to this FFmpeg.
  for (const auto& h : helpers) h->allow_peer(child.pid());

  std::unique_ptr<WindowCapture> capture;
  if (window) {
    auto started = services.start_window_capture(game_exe.value_or(""), fps, source, std::move(stdin_pipe));
    if (!started) {
      log_warn("Alleen gamevenster lukt niet ({}), terug naar het hele scherm", started.error());
      // The new FFmpeg is killed, and window_failed makes the recursive attempt take the display.
      // That attempt's result is returned as this one's.
      kill_in_background(rec, std::move(child));
      {
        std::lock_guard<std::mutex> g(rec.state_mu);
        rec.state.window_failed = true;
      }
      Result<void> retried = start_replay_buffer(rec);
      helpers.clear();
      return retried;
    }
    capture = std::move(started.value());
  }

  auto tail = std::make_shared<StderrTail>();
  // The reader starts before the commit so a stale attempt's pipe is still drained. The same tail
  // is given to the watchdog.
  rec.threads.start([fd = child.release_stderr(), tail] { buffer_stderr_reader(fd, tail); });

  {
    std::unique_lock<std::mutex> g(rec.state_mu);
    // Checked under state_mu, so a stop cannot slip between the test and the commit. A stale
    // attempt returns success, and its helpers stop as the vector goes out of scope.
    if (rec.generation.load() != generation || rec.closed.load()) {
      // A newer start or a stop came in between, or the program quits: keep
      // nothing of this one.
      g.unlock();
      child.kill();
      if (capture) capture->stop();
      return {};
    }
    RecorderState& s = rec.state;
    s.child = std::move(child);
    // With window capture the pipe was moved into the capture, so the state keeps an empty one.
    s.stdin_pipe = window ? PipeFd() : std::move(stdin_pipe);
    // A capture left from an earlier session is stopped before it is replaced.
    if (s.capture) s.capture->stop();
    s.capture = std::move(capture);
    s.window_active = window;
    s.session_dir = session_dir;
    s.started = std::chrono::steady_clock::now();
    s.wrap = wrap;
    s.audio_helpers = std::move(helpers);
    s.tracks = tracks;
    s.mixed = buffer_has_mix(plan.audio_inputs.size());
    s.per_app_audio = per_app;
    s.camera_on = webcam.has_value();
    if (webcam) {
      // The camera message and pause are cleared only when a webcam actually started.
      s.camera_msg.reset();
      s.camera_paused_until.reset();
    }
    s.gpu_path = gpu_path;
    s.gpu_key = gpu_key;
    s.encoder = encoder;
    s.width = out.width;
    s.height = out.height;
    s.kbps = kbps;
    s.state = "buffering";
    s.started_at_ms = now_ms();
  }
  recorder_emit(rec, recorder_event::StatusChanged{});
  // The watchdog holds the recorder through a shared pointer and gets the generation, so it can
  // tell whether its session is still the current one.
  rec.threads.start([r = rec.shared_from_this(), generation, tail, game_exe, source, session_dir] {
    buffer_watchdog(r, generation, tail, game_exe, source, session_dir);
  });
  return {};
}

}  // namespace vorlek
