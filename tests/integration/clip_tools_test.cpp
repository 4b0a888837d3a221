// GIF export, montage, import and subtitle generation on the real FFmpeg and
// the real vorlek-whisper: what lands in the save folder and the library,
// what a failure leaves behind, and the speech model's download from a local
// stand-in (a cut transfer resumed, the checksum checked before the rename).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "edit/channels.h"
#include "edit/gif.h"
#include "edit/import.h"
#include "edit/montage.h"
#include "edit/speech_model.h"
#include "edit/transcribe.h"
#include "support/library_fixture.h"
#include "support/media_checks.h"
#include "support/model_server.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::run;

// Runs FFmpeg quietly with -y so a rerun overwrites earlier output, and allows 120 s. The ASSERT
// only ends this helper, so callers carry on after a failed render and fail on their own checks.
void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, {}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Returns only regular files, sorted by name, so two listings of the save folder can be compared
// as vectors. Subfolders are left out.
std::vector<std::string> save_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the first stream whose codec_type matches, or a null json when probing fails or no
// stream matches. That is why callers test is_object() before reading fields.
json first_stream(const fs::path& file, const std::string& type) {
  json p = test::probe_streams(file);
  if (p.is_object()) {
    for (const auto& s : p["streams"]) {
      if (s.value("codec_type", "") == type) return s;
    }
  }
  return nullptr;
}

// Distinct colours of one frame of a picture or video.
std::size_t colours_of_frame(const fs::path& file, double t) {
  // Decodes the one frame at time t as raw rgb24 on stdout, three bytes per pixel.
  auto r = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.3f}", t), "-i", file.string(),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::set<std::uint32_t> seen;
  // Each pixel's R, G and B bytes are packed into one 24-bit key, so (255, 0, 16) becomes
  // 0xFF0010. A trailing partial triple is skipped by the i + 2 bound. If FFmpeg writes nothing,
  // the count is 0.
  for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
    seen.insert((static_cast<unsigned char>(r.out[i]) << 16) | (static_cast<unsigned char>(r.out[i + 1]) << 8) |
                static_cast<unsigned char>(r.out[i + 2]));
  }
  return seen.size();
}

double format_duration(const fs::path& file) {
  json p = test::probe_streams(file);
  // ffprobe reports the format duration as a string, hence stod. The result is -1 when probing
  // fails or the field is missing, and that fails any EXPECT_NEAR against a real length.
  return p.is_object() ? std::stod(p["format"].value("duration", "-1")) : -1;
}

// A made clip's record says what probing its file says, its thumbnail is a
// picture of the record's size class, and no work file stays in the folder.
void expect_record_as_probed(const json& view) {
  const fs::path file = view["path"].get<std::string>();
  const MediaProbe probe = probe_media(file);
  // Within 0.05 s, to allow for rounding between the stored record and a fresh probe.
  EXPECT_NEAR(view["duration"].get<double>(), probe.duration, 0.05) << file;
  EXPECT_EQ(view["width"], probe.width) << file;
  EXPECT_EQ(view["height"], probe.height) << file;
  const fs::path thumb = view["thumb"].get<std::string>();
  json t = first_stream(thumb, "video");
  ASSERT_TRUE(t.is_object()) << thumb;
  // 640 is the thumbnail width the record's size class is expected to give.
  EXPECT_EQ(t["width"], 640) << thumb;
  // Any name still holding ".part." means a work file was not renamed or removed after rendering.
  for (const auto& name : save_files(file.parent_path())) EXPECT_EQ(name.find(".part."), std::string::npos) << name;
}

class ClipTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture and in Subtitles runs the real tools, so without them the whole
    // test is skipped, not failed.
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  }

  // A clip of a lavfi picture (and a tone unless `sound` is empty), entered
  // in the library; its ClipView.
  json add_clip(const std::string& name, double seconds, const std::string& size = "320x180",
                const std::string& sound = "sine=f=440", NewClipOptions opts = {}) {
    fs::path file = f.dir / name;
    // testsrc2 at 30 fps gives many distinct colours per frame, which the GIF palette check relies
    // on.
    std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}:r=30:d={}", size, seconds)};
    // An empty `sound` leaves out both the audio input and the aac encoder below, so the clip has
    // no audio stream at all.
    if (!sound.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}:d={}", sound, seconds)});
    // -g 15 puts a keyframe every half second at 30 fps, so seeks and trims land close to the
    // asked time.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15"});
    if (!sound.empty()) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(file.string());
    ffmpeg_make(args);
    auto v = add_clip_record(*f.lib, file, opts);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    // On failure a null json comes back, and the test's later checks fail on it.
    return v ? *v : json();
  }

  LibraryFixture f;
};

// --- GIF ------------------------------------------------------------------------------

TEST_F(ClipTools, GifOfARangeWithItsLimitsLandsBesideItsSource) {
  // The folder and game set here must be carried over to the GIF's record.
  NewClipOptions in_folder;
  in_folder.folder = std::optional<std::string>("f1");
  in_folder.game = "Valorant";
  const json clip = add_clip("Ace.mp4", 17, "320x180", "sine=f=440", in_folder);
  std::vector<double> progress;
  std::vector<std::string> copied;
  // Records every path offered to the clipboard and then refuses it, so the export must report
  // copied as false.
  auto copy = [&](const std::string& p) {
    copied.push_back(p);
    return false;  // a clipboard that refuses
  };
  // Every limit is pushed past its bound: the range 2..60 runs beyond the 17 s clip, the width is
  // 2000 and the fps 60.
  auto r = export_gif(*f.lib, clip, json{{"start", 2}, {"end", 60}, {"width", 2000}, {"fps", 60}}, clip["id"],
                      [&](double x) { progress.push_back(x); }, copy);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->copied);
  const fs::path out = f.dir / "Ace (GIF).gif";
  // The clipboard is still offered the finished GIF once, even though it then refuses.
  EXPECT_EQ(copied, std::vector<std::string>{out.string()});
  json v = first_stream(out, "video");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["codec_name"], "gif");
  // Width 2000 comes out as 720. Height 180 × 720 / 320 = 405, rounded to the even 406.
  EXPECT_EQ(v["width"], 720);
  EXPECT_EQ(v["height"], 406);  // the aspect kept, even
  // The 60 fps asked for comes out as 25.
  EXPECT_EQ(v["r_frame_rate"], "25/1");
  // Only 15 s remain from second 2 of a 17 s clip.
  EXPECT_NEAR(format_duration(out), 15.0, 0.1);  // 58 s asked, 15 s made
  EXPECT_FALSE(first_stream(out, "audio").is_object());
  // The palette made from the clip's own frames: at most 192 colours, where
  // the source frame has thousands.
  const std::size_t colours = colours_of_frame(out, 3);
  EXPECT_LE(colours, 192u);
  // Above 32 as well, so the export did not fall back to a small fixed palette.
  EXPECT_GT(colours, 32u);
  EXPECT_GT(colours_of_frame(f.dir / "Ace.mp4", 5), 500u);
  ASSERT_FALSE(progress.empty());
  // The last progress report must reach about 1.0.
  EXPECT_NEAR(progress.back(), 1.0, 0.02);
  EXPECT_EQ(r->view["kind"], "gif");
  // The GIF's record points back to its source clip.
  EXPECT_EQ(r->view["parent"], clip["id"]);
  EXPECT_EQ(r->view["folder"], "f1");
  EXPECT_EQ(r->view["game"], "Valorant");
  EXPECT_EQ(r->view["title"], "Ace (GIF)");

  // A second GIF of the same clip: its own name, copied this time.
  auto again = export_gif(*f.lib, clip, json{{"start", 1}, {"end", 1.1}}, clip["id"], nullptr,
                          [](const std::string&) { return true; });
  // A title that is already taken gets " (2)" added, and the file is named after that title.
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->copied);
  EXPECT_EQ(again->view["title"], "Ace (GIF) (2)");
  // A 0.1 s range (1 to 1.1) is expected to come out at about 0.5 s.
  EXPECT_NEAR(format_duration(f.dir / "Ace (GIF) (2).gif"), 0.5, 0.1);
}

TEST_F(ClipTools, FailedGifLeavesNoFileNoRecordAndNoCopy) {
  // The record stays in the library while its file is deleted, so FFmpeg has no input.
  json clip = add_clip("Weg.mp4", 1);
  fs::remove(f.dir / "Weg.mp4");
  int copies = 0;
  // The callback counts any call, so copies stays 0 only if the clipboard is never touched.
  auto r = export_gif(*f.lib, clip, json::object(), clip["id"], nullptr, [&](const std::string&) { return ++copies > 0; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ffmpeg stopte met code"), std::string::npos) << r.error();
  EXPECT_EQ(copies, 0);
  // The source was removed, so an empty folder proves the failed export left no output or work
  // file.
  EXPECT_TRUE(save_files(f.dir).empty());
  // Still only the source's record: a failed export adds none.
  EXPECT_EQ(list_clips(*f.lib).size(), 1u);
}

TEST_F(ClipTools, GifChannelToastOnlyClaimsACopyThatHappened) {
  // No display here, so the clipboard refuses: the toast must not say "gekopieerd".
  const json clip = add_clip("Ding.mp4", 1);
  // A one-frame PNG entered as a library record, so it has an id but is not a video.
  const json shot = [&] {
    ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (f.dir / "Shot.png").string()});
    return *add_clip_record(*f.lib, f.dir / "Shot.png", {});
  }();
  AppCtx ctx;
  ctx.store = f.store;
  ctx.library = f.lib;
  ChannelTable table;
  register_edit_channels(table);
  std::vector<json> events;
  // Only toasts and export progress are kept. Each is kept as a small array, so the order of the
  // whole sequence can be compared.
  set_event_sink([&](EventTarget, const std::string& name, const json& p) {
    if (name == "toast") events.push_back({name, p["title"], p["kind"]});
    if (name == "export:progress") events.push_back({name, p["id"]});
  });
  // A valid GIF request through the IPC table, with an end option of 1.
  auto made = dispatch_ipc_call(ctx, table, "lib:gif", {clip["id"], {{"end", 1}}});
  // A picture's id is answered like an unknown id, as the expectations below show.
  auto on_shot = dispatch_ipc_call(ctx, table, "lib:gif", {shot["id"], json::object()});
  auto missing = dispatch_ipc_call(ctx, table, "lib:gif", {"onbekend"});
  // A single id is no list of ids for the montage.
  auto one = dispatch_ipc_call(ctx, table, "lib:montage", {clip["id"], json::object()});
  // The sink is cleared before the asserts, so no later event can reach the captured vector once
  // it goes out of scope.
  set_event_sink(nullptr);
  EXPECT_EQ(one.error(), "Kies minimaal 2 video-clips voor een montage.");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(on_shot.error(), "Clip niet gevonden");
  EXPECT_EQ(missing.error(), "Clip niet gevonden");
  ASSERT_GE(events.size(), 2u);
  // Progress comes before the toast, and it carries the source clip's id.
  EXPECT_EQ(events.front(), (json{"export:progress", clip["id"]}));
  // A "warn" toast whose title does not claim a copy, because the clipboard here refuses.
  EXPECT_EQ(events.back(), (json{"toast", "GIF gemaakt", "warn"}));
}

// --- montage -------------------------------------------------------------------------

TEST_F(ClipTools, MontageLengthIsTheSumMinusTheOverlapsForEachTransition) {
  const json a = add_clip("A.mp4", 1.5);
  const json b = add_clip("B.mp4", 1.5, "320x180", "");  // no sound: silence in its place
  const json c = add_clip("C.mp4", 2, "480x270");
  // "auto" picks whatever encoder render_encoder chooses on this machine. The name x264 is only
  // the variable's name.
  const RenderEncoder x264 = render_encoder("auto");
  for (const char* transition : {"fade", "black", "wipe", "slide", "zoom"}) {
    // Every transition uses the same 0.5 s overlap, so all of them expect the same length.
    json options = {{"transition", transition}, {"transitionSeconds", 0.5}, {"title", std::string("M ") + transition}};
    auto r = render_montage(*f.lib, {a["id"], b["id"], c["id"]}, options, x264, nullptr);
    ASSERT_TRUE(r) << transition << ": " << r.error();
    const fs::path out = (*r)["path"].get<std::string>();
    // Traced: 1.5 + 1.5 + 2 = 5 s, and two transitions between three clips each take 0.5 s, so 4
    // s.
    EXPECT_NEAR(format_duration(out), 5 - 2 * 0.5, 0.1) << transition;
    EXPECT_EQ((*r)["kind"], "montage");
    EXPECT_EQ((*r)["title"], std::string("M ") + transition);
    json v = first_stream(out, "video");
    EXPECT_EQ(v["height"], 480);  // every clip below 480 lines
    // The tallest source is 270 lines, yet the output is 480 lines and 854 wide, the even 16:9
    // width at that height.
    EXPECT_EQ(v["width"], 854);
    // An audio stream is present even though clip B has none, because silence stands in for it.
    EXPECT_TRUE(first_stream(out, "audio").is_object());
    expect_record_as_probed(*r);
  }
}

TEST_F(ClipTools, MontageWithTrimsMusicAndNoTransition) {
  NewClipOptions game;
  game.game = "Fortnite";
  const json a = add_clip("A.mp4", 4, "320x180", "sine=f=440", game);
  const json b = add_clip("B.mp4", 4);
  const fs::path song = f.root / "song.m4a";
  ffmpeg_make({"-f", "lavfi", "-i", "sine=f=880:d=1", "-c:a", "aac", song.string()});
  // A's trim 1..3 gives 2 s. B's trim 0.5..9 on a 4 s clip gives 3.5 s. The montage is expected to
  // be 5.5 s.
  json options = {{"transition", "none"},
                  {"trims", {{a["id"].get<std::string>(), {1, 3}}, {b["id"].get<std::string>(), {0.5, 9}}}},
                  {"music", song.string()},
                  {"muteClips", true}};
  std::vector<double> progress;
  // The unknown id in the middle is skipped, because the montage still succeeds with A and B.
  auto r = render_montage(*f.lib, {a["id"], "onbekend", b["id"]}, options, render_encoder("auto"),
                          [&](double x) { progress.push_back(x); });
  ASSERT_TRUE(r) << r.error();
  const fs::path out = (*r)["path"].get<std::string>();
  EXPECT_NEAR(format_duration(out), 2 + 3.5, 0.1);
  // The game comes from the first clip. B has none and neither has a folder, so folder stays null.
  EXPECT_EQ((*r)["game"], "Fortnite");
  EXPECT_EQ((*r)["folder"], nullptr);
  // With no title option, the title starts with "Montage ".
  EXPECT_EQ((*r)["title"].get<std::string>().rfind("Montage ", 0), 0u);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.back(), 1.0);
  expect_record_as_probed(*r);
  // The clips are muted and the looped 880 Hz music plays to the end.
  const std::string pcm = test::decode_audio(out, 0, 4.5, 0.5);
  EXPECT_GT(test::tone_share(pcm, 880), 0.5);
  EXPECT_LT(test::tone_share(pcm, 440), 0.05);
}

TEST_F(ClipTools, MontageNeedsTwoVideosAndLeavesNothingWhenFFmpegFails) {
  const json a = add_clip("A.mp4", 1);
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (f.dir / "Shot.png").string()});
  const json shot = *add_clip_record(*f.lib, f.dir / "Shot.png", {});
  // The picture and the unknown id don't count, so only one video is left, and the count check
  // refuses before any render.
  auto few = render_montage(*f.lib, {a["id"], shot["id"], "onbekend"}, json::object(), render_encoder("auto"), nullptr);
  EXPECT_EQ(few.error(), "Kies minimaal 2 video-clips voor een montage.");

  // A clip shorter than the transition: FFmpeg refuses, nothing is left.
  const json b = add_clip("B.mp4", 0.4);
  const auto before = save_files(f.dir);
  // A 2 s transition is longer than B's 0.4 s.
  auto bad = render_montage(*f.lib, {a["id"], b["id"]}, json{{"transitionSeconds", 2}}, render_encoder("auto"), nullptr);
  ASSERT_FALSE(bad) << "a montage of " << (*bad)["path"];
  EXPECT_NE(bad.error().find("ffmpeg"), std::string::npos) << bad.error();
  // The listing taken before the failed run must match exactly, so no partial output or work file
  // is left.
  EXPECT_EQ(save_files(f.dir), before);
  // A, the picture and B: the failed montage added no record.
  EXPECT_EQ(list_clips(*f.lib).size(), 3u);
}

// --- import --------------------------------------------------------------------------

TEST_F(ClipTools, ImportCopiesVideosAndPicturesAndSkipsOtherFiles) {
  test::TempDir elsewhere;
  // The upper-case extension is expected to become ".mp4" in the save folder.
  const fs::path video = elsewhere / "Match.MP4";
  const fs::path picture = elsewhere / "foto.jpg";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-f", "mp4", video.string()});
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=blue:s=64x48", "-frames:v", "1", picture.string()});
  test::write_file(elsewhere / "notes.txt", "tekst");
  // The list holds a text file and a repeat of the same video. Both are expected in the result.
  auto r = import_clips(*f.lib, {video, elsewhere / "notes.txt", picture, video});
  ASSERT_TRUE(r) << r.error();
  // Three results: the video, the picture, and the second copy of the video. The text file is left
  // out.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["title"], "Match");
  EXPECT_EQ((*r)[0]["kind"], "import");
  EXPECT_EQ((*r)[0]["type"], "video");
  EXPECT_NEAR((*r)[0]["duration"].get<double>(), 1.0, 0.1);
  EXPECT_EQ((*r)[1]["type"], "screenshot");
  EXPECT_EQ((*r)[1]["kind"], "import");
  // The repeat import gets its own name instead of overwriting the first.
  EXPECT_EQ((*r)[2]["title"], "Match (2)");
  EXPECT_EQ(save_files(f.dir), (std::vector<std::string>{"Match (2).mp4", "Match.mp4", "foto.jpg"}));
  EXPECT_TRUE(fs::exists(video));  // the originals stay
  EXPECT_EQ(list_clips(*f.lib).size(), 3u);
  // Byte for byte the same, so the import is a copy and not a re-encode.
  EXPECT_EQ(test::read_file(f.dir / "Match.mp4"), test::read_file(video));

  // Only other files: nothing imported, no error.
  auto none = import_clips(*f.lib, {elsewhere / "notes.txt"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ClipTools, ImportOfAVanishedFileFailsAndKeepsWhatCameBefore) {
  test::TempDir elsewhere;
  const fs::path picture = elsewhere / "eerst.png";
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=blue:s=64x48", "-frames:v", "1", picture.string()});
  // The picture copies, then the missing file stops the run, so the second entry of the same
  // picture is never reached.
  auto r = import_clips(*f.lib, {picture, elsewhere / "weg.mp4", picture});
  ASSERT_FALSE(r);
  // The system's error text follows the fixed prefix.
  EXPECT_EQ(r.error(), "Kopiëren mislukt: No such file or directory");
  // The copy made before the failure stays, with its record.
  EXPECT_EQ(save_files(f.dir), std::vector<std::string>{"eerst.png"});
  EXPECT_EQ(list_clips(*f.lib).size(), 1u);
}

// --- subtitles -----------------------------------------------------------------------

// The model stand-in's size: just above what a model must have.
constexpr std::uint64_t kModelSize = kSpeechModelMinBytes + 4096;

class Subtitles : public ClipTools {
 protected:
  void SetUp() override {
    // The base SetUp may have skipped already. In that case the flite and sox check is not needed.
    ClipTools::SetUp();
    if (IsSkipped()) return;
    if (!test::have_program("flite") || !test::have_program("sox")) GTEST_SKIP() << "no flite or sox";
  }

  // The runs' temporary folders go here, to be counted.
  test::TempDir tmp;
  // Declared after tmp, so tmp already exists when TMPDIR is pointed at it. Every temporary folder
  // a run makes then lands in tmp, where the tests can count them.
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  // A clip with 1 s of silence and then spoken English.
  json speech_clip() {
    const fs::path voice = f.root / "voice.wav";
    // flite renders the sentence to a WAV file. The word "clip" is what the recognition check
    // looks for.
    auto said = run({"flite", "-voice", "slt", "-t", "save the clip now", "-o", voice.string()});
    EXPECT_EQ(said.exit_code, 0) << said.err;
    const fs::path file = f.dir / "Praat.mp4";
    // adelay 1000|1000 delays both channels by 1000 ms. apad with -t 5 then fills the audio out to
    // the 5 s video.
    ffmpeg_make({"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30:d=5", "-i", voice.string(), "-filter_complex",
                 "[1:a]adelay=1000|1000,apad=whole_dur=5[a]", "-map", "0:v", "-map", "[a]", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "5", file.string()});
    auto v = add_clip_record(*f.lib, file, {});
    return v ? *v : json();
  }

  SpeechSetup setup(test::ModelServer& server) {
    SpeechSetup s;
    s.helper = fs::path(VORLEK_WHISPER_BIN);
    s.model = f.root / "models" / kSpeechModelName;
    // Two sources on the same server, one per path, so a test can break one and check the fallback
    // to the other.
    s.model_urls = {server.url("/ggml-small-q5_1.bin"), server.url("/models/ggml-small-q5_1.bin")};
    // The server's own checksum, so by default the download verifies.
    s.model_sha256 = server.sha256();
    return s;
  }
};

TEST_F(Subtitles, ModelDownloadResumesAfterACutThenLinesComeWithClipTimes) {
  const json clip = speech_clip();
  test::ModelServer server(kModelSize);
  // The first transfer is cut after 60 MiB (60 << 20 bytes), which forces a resumed second
  // request.
  server.cut_next_after(60 << 20);
  const SpeechSetup s = setup(server);

  std::mutex mu;
  std::vector<json> events;
  // The mutex guards the vector because progress events may come from another thread during the
  // run.
  set_event_sink([&](EventTarget, const std::string& name, const json& p) {
    std::lock_guard<std::mutex> g(mu);
    if (name == "subs:progress") events.push_back(p);
  });
  subtitles_ipc_result(true);
  // The start of 0.5 is why segments may begin at 0.5 s. The end of 0 still lets speech at 1 s and
  // later be recognised.
  auto r = generate_subtitles(clip, json{{"start", 0.5}, {"end", 0}, {"lang", "en"}}, s);
  subtitles_ipc_result(false);
  set_event_sink(nullptr);
  ASSERT_TRUE(r) << r.error();

  // The second request picked up where the cut one stopped.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request is logged as path, a space, then its Range value. The trailing space means the
  // first request asked for the whole file.
  EXPECT_EQ(requests[0], "/ggml-small-q5_1.bin ");
  EXPECT_EQ(requests[1].rfind("/ggml-small-q5_1.bin bytes=", 0), 0u) << requests[1];
  // The offset after "bytes=" must be at least 1 MiB (1u << 20), so the resume did not start from
  // zero.
  EXPECT_GE(std::stoull(requests[1].substr(requests[1].find('=') + 1)), 1u << 20);
  EXPECT_EQ(fs::file_size(s.model), kModelSize);
  // The part file is gone once the finished model was moved into place.
  EXPECT_FALSE(fs::exists(speech_model_part_path(s.model)));

  // Lines with times from the clip's start: the speech begins 1 s in.
  ASSERT_FALSE(r->empty());
  std::string words;
  for (const auto& seg : *r) words += seg["t"].get<std::string>() + " ";
  EXPECT_NE(words.find("clip"), std::string::npos) << *r;
  // Segment times count from the clip's start, and the first one can't come before the start of
  // 0.5.
  EXPECT_GE((*r)[0]["s"].get<double>(), 0.5);
  EXPECT_LE((*r)[0]["e"].get<double>(), 5.0);

  // Progress: the model's download rising, then recognition from 0 up.
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(events.size(), 3u);
  std::size_t i = 0;
  double last = -1;
  // Walks the leading "model" stage events, each strictly higher than the one before.
  for (; i < events.size() && events[i]["stage"] == "model"; ++i) {
    EXPECT_GT(events[i]["progress"].get<double>(), last);
    last = events[i]["progress"].get<double>();
  }
  // More than 50 events for a download of over 60 MiB.
  EXPECT_GT(i, 50u);  // about one per percent
  EXPECT_NEAR(last, 1.0, 0.02);
  ASSERT_LT(i, events.size());
  // Recognition must begin with an event of exactly progress 0, right after the download events.
  EXPECT_EQ(events[i], (json{{"stage", "text"}, {"progress", 0}}));
  for (; i < events.size(); ++i) EXPECT_EQ(events[i]["stage"], "text");
  // The last event is recognition at exactly 1.0.
  EXPECT_EQ(events.back()["progress"], 1.0);

  // Once present, the model is not fetched again.
  auto again = generate_subtitles(clip, json{{"lang", "en"}}, s);
  ASSERT_TRUE(again) << again.error();
  // Still two requests: a model of the right size on disk is used as it is.
  EXPECT_EQ(server.requests().size(), 2u);
  // All temporary folders of both runs were removed.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Subtitles, ABadChecksumOrAShortModelIsNeverInstalled) {
  const json clip = speech_clip();
  test::ModelServer server(kModelSize);
  SpeechSetup s = setup(server);
  // A checksum that differs from the served file's, so every download fails verification.
  s.model_sha256 = std::string(64, '0');
  auto r = generate_subtitles(clip, json::object(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Spraakherkenning downloaden mislukt (download beschadigd (controlegetal klopt niet)). Controleer je "
            "internet en probeer opnieuw.");
  // Neither the model nor its part file is kept after a failed checksum.
  EXPECT_FALSE(fs::exists(s.model));
  EXPECT_FALSE(fs::exists(speech_model_part_path(s.model)));
  // The mismatch at the first source still leads to trying the second, so two requests.
  EXPECT_EQ(server.requests().size(), 2u);  // both sources tried

  // One byte under kSpeechModelMinBytes, so the download counts as incomplete.
  test::ModelServer short_one(kSpeechModelMinBytes - 1);
  s = setup(short_one);
  r = generate_subtitles(clip, json::object(), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(onvolledige download)"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(speech_model_part_path(s.model)));

  // Plain http to another machine is refused before anything is sent.
  s.model_urls = {"http://example.invalid/ggml-small-q5_1.bin"};
  r = generate_subtitles(clip, json::object(), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(alleen https is toegestaan)"), std::string::npos) << r.error();
}

TEST_F(Subtitles, FirstSourceFailingFallsBackToTheSecond) {
  const json clip = speech_clip();
  test::ModelServer server(kModelSize);
  SpeechSetup s = setup(server);
  test::ModelServer broken(kModelSize);
  // Every request to this server gets 404, so the first source fails.
  broken.answer_status(404);
  s.model_urls[0] = broken.url("/ggml-small-q5_1.bin");
  auto r = generate_subtitles(clip, json{{"lang", "en"}}, s);
  ASSERT_TRUE(r) << r.error();
  // The fallback source gets exactly one full request, with no range after the path.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/models/ggml-small-q5_1.bin "});
}

TEST_F(Subtitles, ErrorsOfTheClipAndTheHelper) {
  test::ModelServer server(kModelSize);
  SpeechSetup s = setup(server);
  // A model already in place (only its size counts).
  fs::create_directories(s.model.parent_path());
  // Four bytes grown to kModelSize. Only the size is checked, so this counts as installed and no
  // download starts.
  test::write_file(s.model, std::string("lmgg", 4));
  fs::resize_file(s.model, kModelSize);

  const json silent = add_clip("Stil.mp4", 1, "160x90", "");
  // A clip with no audio stream is refused before the helper runs.
  auto r = generate_subtitles(silent, json::object(), s);
  EXPECT_EQ(r.error(), "Deze clip heeft geen geluid.");

  const json clip = speech_clip();
  // "xx" makes the helper fail. Its message follows the fixed prefix.
  r = generate_subtitles(clip, json{{"lang", "xx"}}, s);  // the recogniser knows English only
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Herkennen mislukt: ", 0), 0u) << r.error();

  // With no helper path set, the run is refused before any download, as the empty request log
  // below shows.
  s.helper.reset();
  EXPECT_EQ(generate_subtitles(clip, json::object(), s).error(),
            "Ondertitels zijn niet geïnstalleerd (vorlek-whisper ontbreekt).");
  EXPECT_TRUE(server.requests().empty());

  // Every run's temporary folder is gone again, whatever its outcome.
  for (const auto& e : fs::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace vorlek
