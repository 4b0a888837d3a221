// Saving clips from the real replay buffer (FFmpeg on the generated picture)
// with sound from a private PulseAudio daemon: a "game" playing 440 Hz, another
// program playing 1000 Hz and a microphone fed from a file at 1500 Hz, each
// relayed by vorlek-audio through the bridge. The recorder, library and hooks
// come from the program's own set-up (build_app_ctx). The clip, its tracks,
// the library entry, the events, toasts and cue sounds are checked, and a
// long recording's tracks and the clip key's bookmark in it.
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "core/sys.h"
#include "library/library.h"
#include "platform/session_watch.h"
#include "platform/sound_player.h"
#include "recorder/audio.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/long_recording.h"
#include "recorder/recovery.h"
#include "recorder/save.h"
#include "recorder/segments.h"
#include "support/media_checks.h"
#include "support/page_events.h"
#include "support/process_util.h"
#include "support/pulse_daemon.h"
#include "support/recorder_fakes.h"
#include "triggers/hotkey_actions.h"

namespace vorlek::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAudio = VORLEK_AUDIO_BIN;
constexpr double kFrame = 1.0 / 30;

// An audio source whose sound reaches the buffer's FFmpeg only once the
// test lets it: until then FFmpeg has a stream without sound and writes
// nothing, so the buffer holds nothing however fast the machine is.
class HeldAudioSource : public AudioHelper {
 public:
  struct Gate {
    std::mutex mu;
    bool held = false;
    std::vector<std::pair<HeldAudioSource*, pid_t>> waiting;
  };
  HeldAudioSource(std::unique_ptr<AudioHelper> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~HeldAudioSource() override {
    std::lock_guard<std::mutex> g(gate_->mu);
    std::erase_if(gate_->waiting, [this](const auto& w) { return w.first == this; });
  }
  const std::string& input_url() const override { return inner_->input_url(); }
  void allow_peer(pid_t pid) override {
    std::lock_guard<std::mutex> g(gate_->mu);
    if (gate_->held) {
      gate_->waiting.emplace_back(this, pid);
    } else {
      inner_->allow_peer(pid);
    }
  }
  static void release(Gate& gate) {
    std::lock_guard<std::mutex> g(gate.mu);
    gate.held = false;
    for (const auto& [source, pid] : gate.waiting) source->inner_->allow_peer(pid);
    gate.waiting.clear();
  }

 private:
  std::unique_ptr<AudioHelper> inner_;
  std::shared_ptr<Gate> gate_;
};

// The fake monitor, with the real audio sources and bridge (vorlek-audio from
// the build folder).
class AudioCaptureServices : public FakeCaptureServices {
 public:
  std::shared_ptr<HeldAudioSource::Gate> gate = std::make_shared<HeldAudioSource::Gate>();
  bool audio_helper_available() override { return true; }
  std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                              bool per_app) override {
    return vorlek::audio_capture_args(settings, game_exe, per_app, [] {
      auto r = run_audio_helper_with(kAudio, "--list-mics");
      return microphones_from_listing(r ? *r : std::string());
    });
  }
  Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& source) override {
    auto h = start_audio_helper_with(source, kAudio);
    if (!h) return Err{h.error()};
    return std::unique_ptr<AudioHelper>(std::make_unique<HeldAudioSource>(std::move(*h), gate));
  }
};

// The loudest level of a note over 50 ms windows, as a share of full scale.
double peak_level(const std::string& pcm, double hz) {
  const std::size_t window = 2400 * 4;
  double best = 0;
  for (std::size_t off = 0; off + window <= pcm.size(); off += window / 2) {
    best = std::max(best, tone_level(pcm.substr(off, window), hz));
  }
  return best;
}
// The players and the microphone play at a twentieth of the generator's
// level (about 0.006 of full scale), the cues at about 0.12: a cue stands out
// even where a player's tone, chopped up by a busy machine, smears over its
// note.
constexpr double kClipCue = 1318.5;  // the "clip" cue's first note
constexpr double kErrCue = 392;      // the "err" cue's first note

// Records the default output while `action` runs (and a little after), so the
// cue sounds can be told apart by their notes. The recording starts once no
// cue sounds any more: the tail of an earlier one is not this action's.
std::string record_output(const std::function<void()>& action, std::chrono::milliseconds after = 1500ms) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 0, 0, 0, 960 * 4};
  int error = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "save-test", PA_STREAM_RECORD, "vorlek_sink.monitor", "rec", &spec, nullptr, &attr, &error);
  if (!s) {
    ADD_FAILURE() << "record: " << error;
    return {};
  }
  std::mutex mu;
  std::condition_variable more;
  std::atomic<bool> done{false};
  std::string pcm;
  std::thread reader([&] {
    std::vector<char> buf(960 * 4);
    auto until = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < until) {
      if (pa_simple_read(s, buf.data(), buf.size(), &error) < 0) break;
      {
        std::lock_guard<std::mutex> g(mu);
        pcm.append(buf.data(), buf.size());
      }
      more.notify_all();
      if (done && until == std::chrono::steady_clock::time_point::max()) until = std::chrono::steady_clock::now() + after;
    }
    done = true;
    more.notify_all();
  });
  // Quiet: the last 100 ms hold neither cue's note.
  const std::size_t quiet_span = 4800 * 4;
  std::size_t from = 0;
  {
    std::unique_lock<std::mutex> g(mu);
    const bool quiet = more.wait_for(g, 20s, [&] {
      if (done || pcm.size() < quiet_span) return done.load();
      const std::string last = pcm.substr(pcm.size() - quiet_span);
      return peak_level(last, kClipCue) < 0.01 && peak_level(last, kErrCue) < 0.01;
    });
    EXPECT_TRUE(quiet && !done) << "the output did not go quiet";
    from = pcm.size();
  }
  action();
  done = true;
  reader.join();
  pa_simple_free(s);
  return pcm.substr(std::min(from, pcm.size()));
}

// Writes the settings a test starts with into the data folder, where the
// program's own set-up reads them.
void write_settings(const DataHome& home, const json& settings) {
  fs::create_directories(home.data());
  write_file(home.data() / "settings.json", settings.dump());
}

struct SaveFixture {
  DataHome home;
  PulseDaemon pulse{{"module-null-sink sink_name=vorlek_sink rate=48000"}};
  std::list<ScopedEnv> env;
  ScopedEnv fake{"VORLEK_FAKE_CAPTURE", "1"};
  PageEvents events;
  fs::path videos = home.root() / "Videos";
  std::list<BackgroundProcess> players;
  std::shared_ptr<AudioCaptureServices> services = std::make_shared<AudioCaptureServices>();
  std::shared_ptr<AppCtx> ctx;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<SettingsStore> store;

  SaveFixture() {
    for (const auto& [k, v] : pulse.env()) env.emplace_back(k, v);
    reset_encoder_cache_for_tests();
    write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    write_settings(home, {{"clipSeconds", 15}, {"fps", 30}, {"quality", "low"}, {"resolution", "1080"},
                          {"saveDir", videos.string()}, {"linkAfterClip", false}, {"clipSound", true}});
    // The program's own wiring, with the fake monitor and the real audio.
    AppCtxOptions options;
    options.capture = services;
    ctx = build_app_ctx(options);
    publish_app_ctx(ctx);  // the cue sounds read their settings from the published context
    rec = ctx->recorder;
    store = ctx->store;
  }
  ~SaveFixture() {
    stop_recorder(*rec);
    platform::stop_sound();
    std::this_thread::sleep_for(300ms);
    reset_encoder_cache_for_tests();
  }

  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    return RecorderFixture::wait_until(pred, limit);
  }

  // A player of a tone under an executable name of its own.
  void play(const std::string& exe, int hz) {
    const fs::path program = pulse.dir() / exe;
    fs::copy_file("/usr/bin/ffmpeg", program);
    players.push_back(pulse.spawn({program.string(), "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "sine=f=" + std::to_string(hz) + ":sample_rate=48000:d=600,volume=0.05", "-f", "pulse",
                                   "-buffer_duration", "50", "default"}));
  }
  // The game "Testgame" running, its player playing `hz` under an
  // executable name of this test run's own: sources find their program by
  // name among all processes, and parallel runs play into daemons of their
  // own.
  void play_game(int hz) {
    const std::string exe = "testgame" + std::to_string(::getpid());
    play(exe, hz);
    std::lock_guard<std::mutex> g(rec->state_mu);
    rec->state.game = "Testgame";
    rec->state.game_exe = exe;
  }
  // A microphone fed from a file of a 1500 Hz tone, at its real pace.
  void microphone() {
    const fs::path fifo = pulse.dir() / "mic.fifo";
    ASSERT_EQ(pulse.pactl({"load-module", "module-pipe-source", "source_name=pipe_mic", "file=" + fifo.string(),
                           "format=s16le", "rate=48000", "channels=1"})
                  .exit_code,
              0);
    const fs::path tone = pulse.dir() / "mic.wav";
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=1500:d=120,volume=0.05", "-ac", "1",
                   "-ar", "48000", tone.string()})
                  .exit_code,
              0);
    players.push_back(pulse.spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", tone.string(), "-f",
                                   "s16le", "-y", fifo.string()}));
  }
  // Until the daemon plays `count` streams.
  bool wait_for_streams(std::size_t count) {
    return wait_until(
        [&] {
          const std::string out = pulse.pactl({"list", "short", "sink-inputs"}).out;
          return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        },
        10s);
  }
  bool wait_buffered(double seconds) {
    auto dir = [&] {
      std::lock_guard<std::mutex> g(rec->state_mu);
      return rec->state.session_dir;
    }();
    return wait_until(
        [&] {
          double total = 0;
          for (const auto& s : list_buffer_segments(dir)) total += s.duration;
          return total >= seconds;
        },
        std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 15000));
  }
};

TEST(SaveFromBuffer, ClipsWithSoundTracksEventsToastsAndCues) {
  SaveFixture f;
  // A name of this test run only, as the game's.
  const std::string app_exe = "otherapp" + std::to_string(::getpid());
  f.play_game(440);
  f.play(app_exe, 1000);
  ASSERT_NO_FATAL_FAILURE(f.microphone());
  ASSERT_TRUE(f.wait_for_streams(2)) << f.pulse.log();
  f.store->update({{"discordAudio", "off"}, {"extraApps", {app_exe}}, {"mic", true}, {"micDeviceId", "pipe_mic"},
                   {"trackVolumes", {{"game", 1.0}, {"app:" + app_exe, 0.5}}}});
  f.services->gate->held = true;
  start_recorder(*f.rec);
  ASSERT_EQ(recorder_state_name(*f.rec), "buffering");
  EXPECT_EQ(recorder_status(*f.rec)["tracks"], json({"Testgame", app_exe, "Microfoon"}));

  // Too early: nothing in the buffer yet (its sound is held back). The error
  // cue follows the clip cue at once and cuts it off.
  std::optional<json> early;
  const std::string early_sound = record_output([&] { early = save_clip(*f.rec, std::nullopt, std::nullopt); });
  HeldAudioSource::release(*f.services->gate);
  EXPECT_EQ(early, std::nullopt);
  EXPECT_EQ(toasts_in(f.events.take()),
            (std::vector<json>{toast("Clip wordt opgeslagen…", "Laatste 15 seconden", "busy"),
                               toast("Clip mislukt", "Nog niets in de buffer, probeer het over een paar seconden opnieuw.",
                                     "err")}));
  EXPECT_GT(peak_level(early_sound, kErrCue), 0.06);

  ASSERT_TRUE(f.wait_buffered(14));

  // A chat clip of 10 s; a hotkey clip of 6 s waits behind it; a third
  // request straight after is within the hotkey clip's cooldown. The chat
  // clip cannot enter the library while the test holds the library's list,
  // so it is still being saved when the other two come.
  std::optional<json> chat, hotkey, refused;
  const json queued = toast("Even wachten…", "Vorige clip wordt nog opgeslagen, deze komt erachteraan", "busy");
  const std::string saving_sound = record_output([&] {
    std::unique_lock<std::mutex> library_held(f.rec->library->clips_mu);
    auto a = std::async(std::launch::async,
                        [&] { return save_clip(*f.rec, 10, SaveLabel{"Chat-clip", "!clip door Piet (YouTube)"}); });
    ASSERT_TRUE(f.wait_until([&] { return f.rec->saving.load(); }, 5s));
    auto b = std::async(std::launch::async, [&] { return save_clip(*f.rec, 6, std::nullopt); });
    // The hotkey clip has taken the cooldown and waits for the chat clip.
    ASSERT_TRUE(f.events.wait_for({"toast", queued}, 20s));
    refused = save_clip(*f.rec, 6, std::nullopt);
    library_held.unlock();
    chat = a.get();
    hotkey = b.get();
  });
  EXPECT_GT(peak_level(saving_sound, kClipCue), 0.06);
  EXPECT_LT(peak_level(saving_sound, kErrCue), 0.03);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(hotkey);
  EXPECT_EQ(refused, std::nullopt);
  const auto events = f.events.take();
  const auto toasts = toasts_in(events);
  // The first three in the order the test made them; after that the two
  // saves each keep their own order.
  const json chat_done = toast("⚡ Chat-clip opgeslagen", "!clip door Piet (YouTube)", "ok");
  const json hotkey_busy = toast("Clip wordt opgeslagen…", "Laatste 6 seconden", "busy");
  const json hotkey_done = toast("Clip opgeslagen", (*hotkey)["title"].get<std::string>(), "ok");
  ASSERT_EQ(toasts.size(), 6u) << json(toasts).dump(1);
  EXPECT_EQ(std::vector<json>(toasts.begin(), toasts.begin() + 3),
            (std::vector<json>{toast("⚡ Chat-clip", "Automatisch geclipt", "busy"), queued,
                               toast("Even wachten", "Je kunt over 5 seconden weer clippen", "warn")}));
  std::vector<json> rest(toasts.begin() + 3, toasts.end());
  const auto at = [&](const json& t) { return std::find(rest.begin(), rest.end(), t) - rest.begin(); };
  EXPECT_LT(at(chat_done), 3) << json(toasts).dump(1);
  EXPECT_LT(at(hotkey_busy), at(hotkey_done)) << json(toasts).dump(1);
  EXPECT_LT(at(hotkey_done), 3) << json(toasts).dump(1);
  EXPECT_GE(count_event(events, "lib:changed", nullptr), 2);

  // The chat clip: an MP4 in the library with the mix first and each track.
  EXPECT_EQ((*chat)["title"], "!clip door Piet (YouTube)");
  EXPECT_EQ((*chat)["tracks"], json({"Testgame", app_exe, "Microfoon"}));
  EXPECT_EQ((*chat)["game"], "Testgame");
  const fs::path clip = (*chat)["path"].get<std::string>();
  EXPECT_EQ(clip.parent_path(), f.videos);
  EXPECT_TRUE(clip.filename().string().starts_with("Testgame 20")) << clip;
  const json info = probe_streams(clip);
  ASSERT_TRUE(info.is_object());
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 10.0, kFrame);
  ASSERT_EQ(info["streams"].size(), 5u);
  EXPECT_EQ(info["streams"][1]["disposition"]["default"], 1);
  EXPECT_TRUE(starts_on_key_frame(clip));
  const auto video = frame_times(clip, "v:0");
  EXPECT_GT(video.size(), 290u);
  EXPECT_LE(largest_gap(video), 1.5 * kFrame) << "the picture stops at a segment boundary";

  // One FFmpeg run from the copies made it; the record knew its length and
  // got its thumbnail without looking at the clip again.
  EXPECT_EQ(read_file(log_path()).find("Clip in één keer mislukt"), std::string::npos);
  EXPECT_NEAR((*chat)["duration"].get<double>(), 10.0, kFrame);
  EXPECT_EQ((*chat)["width"], info["streams"][0]["width"]);
  EXPECT_EQ((*chat)["height"], info["streams"][0]["height"]);
  EXPECT_GT(fs::file_size((*chat)["thumb"].get<std::string>()), 1000u);

  const std::string mix = decode_audio(clip, 0, 5, 4), game = decode_audio(clip, 1, 5, 4),
                    app = decode_audio(clip, 2, 5, 4), mic = decode_audio(clip, 3, 5, 4);
  for (double hz : {440.0, 1000.0, 1500.0}) EXPECT_GT(tone_share(mix, hz), 0.05) << hz;
  // Capture under load may drop a few milliseconds; the tone still dominates.
  EXPECT_GT(tone_share(game, 440), 0.5);
  EXPECT_GT(tone_share(app, 1000), 0.5);
  EXPECT_GT(tone_share(mic, 1500), 0.5);
  EXPECT_LT(tone_share(game, 1000) + tone_share(game, 1500), 0.01);
  EXPECT_LT(tone_share(app, 440) + tone_share(mic, 440), 0.01);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "log:\n" << read_file(log_path());

  // The hotkey clip was saved after the chat clip, under its own name.
  const fs::path second = (*hotkey)["path"].get<std::string>();
  EXPECT_NE(second, clip);
  const json second_info = probe_streams(second);
  ASSERT_TRUE(second_info.is_object());
  EXPECT_NEAR(std::stod(second_info["format"]["duration"].get<std::string>()), 6.0, kFrame);
  EXPECT_EQ(list_clips(*f.rec->library).size(), 2u);
  EXPECT_EQ(clip_save_state().clips_saved.load(), 2u);

  // Longer than 120 s: the pages are told while it is processed; the buffer
  // holds less, so the clip is what there is.
  const auto long_clip = save_clip(*f.rec, 150, SaveLabel{"Game", "\xE2\x9A\xA1 Lang"});
  ASSERT_TRUE(long_clip);
  const auto long_events = f.events.take();
  EXPECT_EQ(count_event(long_events, "rec:processing", true), 1);
  EXPECT_EQ(count_event(long_events, "rec:processing", false), 1);

  // Stopped buffer: a request without trigger is refused, with no sound.
  stop_recorder(*f.rec);
  {
    std::lock_guard<std::mutex> g(clip_save_state().last_clip_request_mu);
    clip_save_state().last_clip_request_at.reset();  // past the cooldown
  }
  f.events.take();
  const std::string off_sound = record_output([&] { EXPECT_EQ(save_clip(*f.rec, std::nullopt, std::nullopt), std::nullopt); });
  EXPECT_EQ(toasts_in(f.events.take()),
            (std::vector<json>{toast("Buffer staat uit", "Zet de replay-buffer aan om clips te maken.", "warn")}));
  EXPECT_LT(peak_level(off_sound, kClipCue), 0.03);
  EXPECT_LT(peak_level(off_sound, kErrCue), 0.03);
}

// A long recording of two sources: the finished file's mix holds both, and
// each source's track only its own sound (told by its tone, as MP4 keeps no
// track titles); the clip key pressed during it leaves a bookmark on the
// saved record.
TEST(SaveFromBuffer, ALongRecordingKeepsEachSourceOnItsTrackAndTheClipKeysBookmark) {
  SaveFixture f;
  f.play_game(440);
  ASSERT_NO_FATAL_FAILURE(f.microphone());
  ASSERT_TRUE(f.wait_for_streams(1)) << f.pulse.log();
  f.store->update({{"discordAudio", "off"}, {"mic", true}, {"micDeviceId", "pipe_mic"}});
  start_recorder(*f.rec);
  ASSERT_EQ(recorder_state_name(*f.rec), "buffering");
  EXPECT_EQ(recorder_status(*f.rec)["tracks"], json({"Testgame", "Microfoon"}));

  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  ASSERT_TRUE(start_or_stop_recording(*f.rec));
  const auto began = Clock::now();
  auto copies = [&] {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    auto r = std::dynamic_pointer_cast<LongRecordingState>(f.rec->state.long_recording);
    return r ? r->copied.size() : 0u;
  };
  ASSERT_TRUE(f.wait_until([&] { return copies() >= 2; }, 30s));
  f.events.take();
  const auto mark_asked = Clock::now();
  run_hotkey_action("clip", mark_asked);
  const auto marked = Clock::now();
  const auto toasts = toasts_in(f.events.take());
  ASSERT_EQ(toasts.size(), 1u) << json(toasts).dump();
  EXPECT_EQ(toasts[0]["title"], "🔖 Bladwijzer gezet");
  ASSERT_TRUE(f.wait_until([&] { return copies() >= 5; }, 30s));

  auto stopped = start_or_stop_recording(*f.rec);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(*stopped);
  const json& clip = **stopped;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const json marks = clip.value("marks", json::array());
  EXPECT_EQ(marks.size(), 1u) << clip.dump();
  if (marks.size() == 1) {
    const double mark = marks[0].get<double>();
    EXPECT_GE(mark, seconds(mark_asked - began) - 0.052);
    EXPECT_LE(mark, seconds(marked - asked) + 0.052);
  }

  EXPECT_EQ(clip["tracks"], json({"Testgame", "Microfoon"}));
  const fs::path file = clip["path"].get<std::string>();
  const json info = probe_streams(file);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 4u) << info.dump();  // the picture, the mix, the game, the microphone
  EXPECT_EQ(info["streams"][1]["disposition"]["default"], 1);
  const std::string mix = decode_audio(file, 0, 1, 6), game = decode_audio(file, 1, 1, 6),
                    mic = decode_audio(file, 2, 1, 6);
  EXPECT_GT(tone_share(mix, 440), 0.05);
  EXPECT_GT(tone_share(mix, 1500), 0.05);
  EXPECT_GT(tone_share(game, 440), 0.5);
  EXPECT_LT(tone_share(game, 1500), 0.01);
  EXPECT_GT(tone_share(mic, 1500), 0.5);
  EXPECT_LT(tone_share(mic, 440), 0.01);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "log:\n" << read_file(log_path());
}

// A buffer of the generated picture without sound, `seconds` long, on the
// program's own wiring.
struct PictureBuffer {
  DataHome home;
  ScopedEnv fake{"VORLEK_FAKE_CAPTURE", "1"};
  fs::path videos = home.root() / "Videos";
  std::shared_ptr<AppCtx> ctx;
  std::shared_ptr<Recorder> rec;
  PictureBuffer(double seconds, int fps,
                std::shared_ptr<CaptureServices> services = std::make_shared<FakeCaptureServices>()) {
    reset_encoder_cache_for_tests();
    write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    write_settings(home, {{"clipSeconds", seconds}, {"fps", fps}, {"quality", "low"}, {"resolution", "1080"},
                          {"saveDir", videos.string()}, {"linkAfterClip", false}});
    AppCtxOptions options;
    options.capture = std::move(services);
    ctx = build_app_ctx(options);
    rec = ctx->recorder;
  }
  ~PictureBuffer() {
    stop_recorder(*rec);
    std::this_thread::sleep_for(300ms);
    reset_encoder_cache_for_tests();
  }
  fs::path session() {
    std::lock_guard<std::mutex> g(rec->state_mu);
    return rec->state.session_dir;
  }
};

// The newest listed segment's number is below the oldest's: the names are
// being reused.
bool wrapped(const fs::path& dir) {
  const auto list = list_buffer_segments(dir);
  return list.size() >= 2 && list.back().path.filename() < list.front().path.filename();
}

TEST(SaveFromBuffer, AFullBufferSavedWhileItsSegmentsWrap) {
  PictureBuffer f(60, 15);
  start_recorder(*f.rec);
  ASSERT_EQ(recorder_state_name(*f.rec), "buffering");
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    EXPECT_EQ(f.rec->state.wrap, 38u);
  }
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return wrapped(f.session()); }, 100s));
  const auto clip = save_clip(*f.rec, std::nullopt, std::nullopt);  // clipSeconds: 60
  ASSERT_TRUE(clip);
  const fs::path file = (*clip)["path"].get<std::string>();
  const json info = probe_streams(file);
  ASSERT_TRUE(info.is_object());
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 60.0, 1.0 / 15);
  EXPECT_TRUE(starts_on_key_frame(file));
  const auto video = frame_times(file, "v:0");
  EXPECT_GT(video.size(), 59u * 15);
  EXPECT_LE(largest_gap(video), 1.5 / 15);
}

struct MicServices : FakeCaptureServices {
  bool audio_helper_available() override { return true; }
  std::vector<AudioSource> audio_capture_args(const json&, const std::optional<std::string>&, bool) override {
    return {{"mic", "Microfoon", {"--mic", "default"}}};
  }
  Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& source) override {
    auto h = start_audio_helper_with(source, VORLEK_BINARY_DIR "/tests/fake_audio_helper");
    if (!h) return Err{h.error()};
    return std::unique_ptr<AudioHelper>(std::move(*h));
  }
};

int running_fake_helpers() { return running_children(VORLEK_BINARY_DIR "/tests/fake_audio_helper"); }

// 0 when a failure in the quiet period left nothing running.
int quiet_failure_scenario() {
  PictureBuffer f(15, 15, std::make_shared<MicServices>());
  start_recorder(*f.rec);
  pid_t ffmpeg = -1;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    if (f.rec->state.child) ffmpeg = f.rec->state.child->pid();
    if (f.rec->state.audio_helpers.size() != 1) return 2;
  }
  auto wait_until = [](auto pred, std::chrono::milliseconds limit) { return RecorderFixture::wait_until(pred, limit); };
  if (ffmpeg < 0 || !wait_until([] { return running_fake_helpers() == 1; }, 5s)) return 3;
  session_state().suspended(now_ms());
  handle_recorder_failure(*f.rec, "Encoder gestopt (code 1).", "");
  if (recorder_state_name(*f.rec) != "off") return 4;
  if (!wait_until([] { return running_fake_helpers() == 0; }, 3s)) return 5;
  if (!wait_until([&] { return !alive(ffmpeg); }, 3s)) return 6;
  return 0;
}

// The buffer fails while the session sleeps or ends: it goes off, and its
// FFmpeg and audio sources (the microphone above all) must not keep running.
// Runs in a process of its own: the quiet period, once begun, lasts.
TEST(QuietPeriod, AFailureTearsTheBufferAndItsSourcesDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(quiet_failure_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlek::test
