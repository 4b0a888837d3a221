// The FFmpeg runner against fake FFmpeg scripts put first on PATH, and the
// text helpers it is built from.
#include "media/ff.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/recorder_fakes.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;
using test::FakeFfmpeg;
using test::ScopedEnv;
using test::TempDir;

// Used to confirm that a timed-out child was both killed and waited for, not just signalled.
bool process_gone(pid_t pid) {
  // A zombie still has its /proc entry; a reaped child has none.
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(RunFfmpeg, PassesFixedArgumentsFirstAtBelowNormalPriority) {
  // Field 19 of /proc/<pid>/stat is the nice value, so the script reports the priority it was
  // started at. All output goes to stderr, and a successful run returns that stderr text.
  FakeFfmpeg ff(
      R"sh(echo "args: $*" >&2; echo "nice: $(cut -d' ' -f19 /proc/$$/stat)" >&2; echo "cwd: $(pwd)" >&2)sh");
  TempDir work;
  // The last argument sets the working directory. The "cwd:" line checks that it is applied to the
  // child.
  auto r = run_ffmpeg({"-i", "a b.mkv", "out.mp4"}, 10s, nullptr, work.path());
  ASSERT_TRUE(r.ok()) << r.error();
  // run_ffmpeg puts -hide_banner and -y before the caller's arguments.
  EXPECT_NE(r->find("args: -hide_banner -y -i a b.mkv out.mp4\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("nice: 10\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("cwd: " + work.path().string() + "\n"), std::string::npos) << *r;
}

TEST(RunFfmpeg, SleepPastTimeoutIsKilledAndReaped) {
  TempDir t;
  // The script writes its pid before exec, so the sleep keeps the pid the test reads back and can
  // then poll.
  FakeFfmpeg ff("echo $$ > " + (t / "pid").string() + "; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto r = run_ffmpeg({}, 1500ms, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // 1500ms is cut down to whole seconds, so the message says 1s and not 2s.
  EXPECT_EQ(r.error(), "ffmpeg time-out na 1s");  // whole seconds of the time-out
  // The run must end near the 1.5s limit instead of waiting for the 30s sleep.
  EXPECT_LT(took, 3s);
  pid_t pid = std::stoi(test::read_file(t / "pid"));
  // Polls for at most 40 × 50ms = 2s for the /proc entry to go.
  for (int i = 0; i < 40 && !process_gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_gone(pid)) << "child " << pid << " left behind";
}

TEST(RunFfmpeg, ZeroTimeoutNeverEndsARun) {
  FakeFfmpeg ff("sleep 1.3; echo done >&2");
  // A zero time-out means no limit, so the 1.3s sleep runs to the end.
  auto r = run_ffmpeg({}, 0ns, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "done\n");
}

TEST(RunFfmpeg, ExitCodesBecomeDutchErrors) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"exit 1", "ffmpeg stopte met code 1: "},
      {"printf 'Invalid data found' >&2; exit 3", "ffmpeg stopte met code 3: Invalid data found"},
      // Ends inside a two-byte character: the half character becomes U+FFFD.
      {R"(printf 'fout \303' >&2; exit 2)", "ffmpeg stopte met code 2: fout \xEF\xBF\xBD"},
      // A crash shows as minus the signal number.
      {"kill -SEGV $$", "ffmpeg stopte met code -11: "},
  };
  for (const auto& c : cases) {
    // Each case installs its own script in place of the previous one.
    FakeFfmpeg ff(c.body);
    auto r = run_ffmpeg({}, 10s, nullptr);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body;
  }
}

TEST(RunFfmpeg, MissingProgramFailsToStart) {
  TempDir empty;
  // With PATH set to an empty directory, no ffmpeg can be found and the start itself fails.
  ScopedEnv path("PATH", empty.path().string());
  auto r = run_ffmpeg({}, 5s, nullptr);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 only checks that the message starts with the prefix, since the text
  // after it comes from the system.
  EXPECT_EQ(r.error().rfind("ffmpeg kon niet starten: ", 0), 0u) << r.error();
}

TEST(RunFfmpeg, LargeStandardErrorIsBoundedAndTheTailKept) {
  // 250,000 bytes of 'x' while running, then an end marker.
  FakeFfmpeg ff("head -c 250000 /dev/zero | tr '\\0' x >&2; sleep 0.2; printf END >&2; exit 1");
  auto ok = run_ffmpeg({}, 20s, nullptr);
  ASSERT_FALSE(ok.ok());
  const std::string& e = ok.error();
  const std::string prefix = "ffmpeg stopte met code 1: ";
  ASSERT_EQ(e.rfind(prefix, 0), 0u);
  // On failure only the last 1500 characters of stderr go into the message.
  EXPECT_EQ(e.size() - prefix.size(), 1500u);  // characters, all one byte here
  EXPECT_EQ(e.substr(e.size() - 4), "xEND");

  FakeFfmpeg ff2("head -c 250000 /dev/zero | tr '\\0' x >&2; sleep 0.2; printf END >&2");
  auto r = run_ffmpeg({}, 20s, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // On success the output is trimmed like keep_text_tail in the FfText test: over 200,000 bytes it
  // drops to 100,000. The upper bound leaves room for bytes read after the last trim.
  EXPECT_GE(r->size(), 100000u + 3);
  EXPECT_LE(r->size(), 200000u + 8192u);
  EXPECT_EQ(r->substr(r->size() - 3), "END");
}

TEST(RunFfmpeg, ProgressTakesTheLastTimeOfEachChunk) {
  // The sleeps split the output into separate reads. The first read holds two \r-ended reports and
  // only its last time, 2.5, is passed on. The second has no time and calls nothing. The third
  // gives 1×3600 + 2×60 + 3.5 = 3723.5.
  FakeFfmpeg ff(
      "printf 'frame=1 time=00:00:01.00 bitrate=1\\rframe=2 time=00:00:02.50 bitrate=1\\r' >&2;"
      " sleep 0.3; printf 'no report here\\n' >&2; sleep 0.3;"
      " printf 'time=01:02:03.5\\n' >&2");
  std::vector<double> seen;
  auto r = run_ffmpeg({}, 10s, [&](double s) { seen.push_back(s); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(seen, (std::vector<double>{2.5, 3723.5}));

  // A report read after FFmpeg has exited counts as well (here a child of it
  // still holds the error stream): a GIF's palette makes its final stats line
  // the only one with a time.
  FakeFfmpeg late("(sleep 0.3; printf 'frame=9 time=00:00:04.00 bitrate=1\\n' >&2) & exit 0");
  seen.clear();
  r = run_ffmpeg({}, 10s, [&](double s) { seen.push_back(s); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(seen, std::vector<double>{4.0}) << *r;
}

TEST(FfText, Utf8ChunksKeepCharactersSplitOverReads) {
  std::string out, pending;
  // The lone lead byte waits in pending and is held out of out.
  append_utf8_chunk(out, pending, "caf\xC3", false);  // é split over two reads
  EXPECT_EQ(out, "caf");
  // The waiting byte and the new \xA9 join into é. The stray \xFF becomes U+FFFD at once.
  append_utf8_chunk(out, pending, "\xA9 \xFF ok", false);
  EXPECT_EQ(out, "caf\xC3\xA9 \xEF\xBF\xBD ok");
  // With the final flag set, each byte of the unfinished sequence becomes its own U+FFFD, so two
  // bytes give two, and pending ends empty.
  append_utf8_chunk(out, pending, "\xE2\x82", true);  // cut short at the end
  EXPECT_EQ(out, "caf\xC3\xA9 \xEF\xBF\xBD ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(pending.empty());
}

TEST(FfText, TailCutsMoveForwardToACharacterBoundary) {
  std::string plain(250000, 'a');
  // 250,000 is over the 200,000 limit, so only the last 100,000 bytes stay.
  keep_text_tail(plain, 200000, 100000);
  EXPECT_EQ(plain.size(), 100000u);

  std::string s(100001, 'a');
  for (int i = 0; i < 50000; ++i) s += "\xC3\xA9";  // 100,000 bytes of é
  s += "z";                                         // 200,002 bytes
  keep_text_tail(s, 200000, 100000);
  // The cut at 100,002 lands on a continuation byte and moves one forward.
  EXPECT_EQ(s.size(), 99999u);
  EXPECT_EQ(s.substr(0, 2), "\xC3\xA9");

  std::string under(200000, 'a');
  // Exactly at the limit means no trim; only a larger size triggers one.
  keep_text_tail(under, 200000, 100000);
  EXPECT_EQ(under.size(), 200000u);

  // last_chars counts characters, not bytes: two characters of "abé" are "b" and the two-byte é.
  EXPECT_EQ(last_chars("ab\xC3\xA9", 2), "b\xC3\xA9");
  EXPECT_EQ(last_chars("ab", 1500), "ab");
}

TEST(FfText, ProgressTimes) {
  EXPECT_EQ(last_progress_time("size=1 time=00:00:01.00 x time=00:00:02.50"), 2.5);
  // Ten hours without a fraction is 10 × 3600 = 36000 seconds.
  EXPECT_EQ(last_progress_time("time=10:00:00"), 36000.0);
  EXPECT_EQ(last_progress_time("no time here"), std::nullopt);
  // "N/A" has no digits to read and counts as no report.
  EXPECT_EQ(last_progress_time("time=N/A"), std::nullopt);
}

TEST(FfText, MediaDescriptions) {
  struct Case {
    const char* text;
    double duration;
    unsigned w, h;
    bool audio;
  };
  // Fields that cannot be found stay zero or false, as the empty text shows. A duration of N/A
  // leaves 0, and 00:01:02.50 gives 62 + 0.5 = 62.5.
  const Case cases[] = {
      {"", 0, 0, 0, false},
      {"  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s\n"
       "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], 60 fps\n"
       "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo\n",
       62.5, 1920, 1080, true},
      {"  Duration: 01:00:00.00, start\n  Stream #0:0: Audio: mp3, 44100 Hz\n", 3600, 0, 0, true},
      {"  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: png, rgb24, 640x360\n", 0, 640, 360, false},
      // Five-digit sizes are read whole.
      {"Stream: Video: raw, 99999x720\n", 0, 99999, 720, false},
  };
  for (const auto& c : cases) {
    MediaProbe p = parse_media_description(c.text);
    EXPECT_DOUBLE_EQ(p.duration, c.duration) << c.text;
    EXPECT_EQ(p.width, c.w) << c.text;
    EXPECT_EQ(p.height, c.h) << c.text;
    EXPECT_EQ(p.has_audio, c.audio) << c.text;
  }
}

TEST(FfText, RegexFirstCaptureWalksTheMatches) {
  std::string text = "[0] \"Cam A\" [1] \"\" [2] \"Cam C\"";
  std::regex re(R"re("([^"]*)")re");
  // The iterator is passed by reference, and each call reads group 1 of the current match and then
  // steps past it.
  std::sregex_iterator it(text.begin(), text.end(), re);
  EXPECT_EQ(regex_first_capture(it), "Cam A");
  // An empty capture gives "", which is kept apart from the nullopt that marks the end.
  EXPECT_EQ(regex_first_capture(it), "");
  EXPECT_EQ(regex_first_capture(it), "Cam C");
  EXPECT_EQ(regex_first_capture(it), std::nullopt);
  EXPECT_EQ(string_list({"-f", "null", "-"}), (std::vector<std::string>{"-f", "null", "-"}));
}

TEST(LogChildStderr, LogsTrimmedValidTextOnly) {
  test::DataHome home;
  struct Case {
    std::string written;
    bool logged;
  };
  const Case cases[] = {
      {"", false}, {" \n\t\n", false}, {"bad \xFF bytes", false}, {"\n  kan bron niet openen\nregel 2 \n", true}};
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Closing the write end before the call gives log_child_stderr an end of file, so it returns
    // once the written bytes are read.
    ASSERT_EQ(::write(p[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(p[1]);
    std::error_code ec;
    // The log is removed before each case so that a line from an earlier case cannot satisfy or
    // fail this one.
    std::filesystem::remove(log_path(), ec);
    log_child_stderr("mic", p[0]);
    std::string log = std::filesystem::exists(log_path()) ? test::read_file(log_path()) : "";
    if (c.logged) {
      // Leading and trailing whitespace of the whole text is cut, the inner line break stays, and
      // the text is logged as a warning tagged with the source name.
      EXPECT_NE(log.find("[warn] [audio:mic] kan bron niet openen\nregel 2\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[audio:mic]"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace vorlek
