// vorlek-whisper as its caller runs it: real speech, hand-made WAV layouts,
// every exit code, and the output under locales that write a decimal comma.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/test_util.h"
#include "support/wav_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlek::test;

const std::string kWhisper = VORLEK_WHISPER_BIN;
constexpr int kRate = 16000;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A model file as whisper.cpp writes them begins with the ggml magic.
std::string model_bytes() { return std::string("lmgg", 4) + std::string(60, '\0'); }

// Spoken "save the clip now" with 0.5 s of silence on each side, as raw
// 16 kHz mono s16 samples, and the program's output for it as a plain WAV.
// Made once: synthesis and recognition take a moment. The voice is flite's
// "slt": the recogniser's English model hears it reliably, unlike espeak-ng's.
struct Speech {
  TempDir dir;
  fs::path model = dir / "ggml-small-q5_1.bin";
  std::string pcm;
  double seconds = 0;
  RunResult plain;
};

const Speech& speech() {
  static const Speech* made = [] {
    auto* s = new Speech;
    write_file(s->model, model_bytes());
    const auto voice = s->dir / "voice.wav";
    const auto raw = s->dir / "speech.raw";
    if (run({"flite", "-voice", "slt", "-t", "save the clip now", "-o", voice.string()}).exit_code != 0) return s;
    if (run({"sox", voice.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
             raw.string(), "pad", "0.5", "0.5"})
            .exit_code != 0)
      return s;
    s->pcm = read_file(raw);
    s->seconds = static_cast<double>(s->pcm.size() / 2) / kRate;
    write_file(s->dir / "plain.wav", wav_pcm(s->pcm));
    s->plain = run({kWhisper, s->model.string(), (s->dir / "plain.wav").string()});
    return s;
  }();
  return *made;
}

#define REQUIRE_SPEECH()                                                                  \
  ASSERT_FALSE(speech().pcm.empty()) << "flite and sox make the speech (scripts/setup-deps)"

TEST(WhisperCli, RecognisesSpeechWithTimes) {
  REQUIRE_SPEECH();
  const RunResult& r = speech().plain;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());

  const std::regex line_form(R"(\{"s":\d+\.\d\d,"e":\d+\.\d\d,"t":"([^"\\\x00-\x1f]|\\["\\n])*"\})");
  bool heard = false;
  for (const auto& line : lines_of(r.out)) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    const auto seg = nlohmann::json::parse(line);
    const double s = seg["s"];
    const double e = seg["e"];
    EXPECT_LT(s, e) << line;
    EXPECT_LE(e, speech().seconds + 0.01) << line;
    if (seg["t"].get<std::string>().find("clip") != std::string::npos) {
      heard = true;
      EXPECT_GE(s, 0.45) << "speech begins after 0.5 s of silence: " << line;
    }
  }
  EXPECT_TRUE(heard) << r.out;
  EXPECT_EQ(r.out.back(), '\n');

  // stderr carries progress only: the libraries' own logging is silenced.
  const auto progress = lines_of(r.err);
  ASSERT_FALSE(progress.empty());
  for (const auto& line : progress) EXPECT_TRUE(std::regex_match(line, std::regex(R"(progress \d+)"))) << line;
}

// The header is not read and every chunk before "data" is skipped, so these
// layouts of the same samples give exactly the plain file's output.
TEST(WhisperCli, ChunkLayoutsGiveTheSameSegments) {
  REQUIRE_SPEECH();
  ASSERT_EQ(speech().plain.exit_code, 0);
  const std::string& pcm = speech().pcm;
  const std::pair<const char*, std::string> layouts[] = {
      {"LIST and an odd-sized chunk with its pad byte before data",
       wav_file(wav_fmt() + wav_chunk("LIST", std::string("INFOISFT\x05\0\0\0lavf\0", 17)) +
                wav_chunk("odd ", "xyz") + wav_chunk("data", pcm))},
      {"data size 0xFFFFFFFF and a header claiming 44.1 kHz stereo float",
       wav_file(wav_fmt(44100, 2, 32, 3) + wav_chunk("data", pcm, 0xFFFFFFFF))},
      {"data size past the end of the file", wav_file(wav_fmt() + wav_chunk("data", pcm, pcm.size() + 4096))},
  };
  TempDir dir;
  for (const auto& [name, bytes] : layouts) {
    SCOPED_TRACE(name);
    write_file(dir / "a.wav", bytes);
    const RunResult r = run({kWhisper, speech().model.string(), (dir / "a.wav").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, speech().plain.out);
  }
}

TEST(WhisperCli, UnreadableAudioExits2BeforeTheModelIsTouched) {
  TempDir dir;
  const std::string fmt = wav_fmt();
  const std::pair<const char*, std::string> files[] = {
      {"empty file", ""},
      {"shorter than 20 bytes", wav_file(fmt).substr(0, 19)},
      {"no data chunk", wav_file(fmt + wav_chunk("LIST", "INFO"))},
      {"truncated inside a chunk before data",
       wav_file(fmt + wav_chunk("LIST", std::string(400, 'x')) + wav_chunk("data", pcm16({1, 2, 3}))).substr(0, 200)},
  };
  std::vector<std::string> paths = {(dir / "missing.wav").string(), dir.path().string()};
  for (const auto& [name, bytes] : files) {
    paths.push_back((dir / name).string());
    write_file(paths.back(), bytes);
  }
  // The model does not exist either: the audio is read first.
  for (const auto& audio : paths) {
    SCOPED_TRACE(audio);
    const RunResult r = run({kWhisper, (dir / "no-model.bin").string(), audio});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "audio niet leesbaar\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(WhisperCli, ModelThatIsNotAModelExits3) {
  TempDir dir;
  write_file(dir / "a.wav", wav_pcm(pcm16(std::vector<int16_t>(kRate, 0))));
  write_file(dir / "empty.bin", "");
  write_file(dir / "text.bin", "not a model, just text\n");
  for (const auto& model : {dir / "missing.bin", dir / "empty.bin", dir / "text.bin", dir.path()}) {
    SCOPED_TRACE(model);
    const RunResult r = run({kWhisper, model.string(), (dir / "a.wav").string()});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "model niet geladen\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(WhisperCli, UsageExits1) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{kWhisper}, {kWhisper, "model.bin"}}) {
    const RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "gebruik: vorlek-whisper model.bin audio.wav [taal] [threads]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(WhisperCli, NoSpeechPrintsNothingAndExits0) {
  TempDir dir;
  write_file(dir / "model.bin", model_bytes());
  write_file(dir / "silence.wav", wav_pcm(pcm16(std::vector<int16_t>(2 * kRate, 0))));
  write_file(dir / "nodata.wav", wav_file(wav_fmt() + wav_chunk("data", "")));
  for (const char* name : {"silence.wav", "nodata.wav"}) {
    SCOPED_TRACE(name);
    // Language, thread count and an ignored fifth argument.
    const RunResult r = run({kWhisper, (dir / "model.bin").string(), (dir / name).string(), "en", "abc", "extra"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The English model can't recognise another language, so the run fails as a
// failed transcription, with nothing on stdout.
TEST(WhisperCli, FailedTranscriptionExits4) {
  REQUIRE_SPEECH();
  const RunResult r = run({kWhisper, speech().model.string(), (speech().dir / "plain.wav").string(), "nl", "2"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "herkennen mislukt\n");
  EXPECT_EQ(r.out, "");
}

// Locales with a decimal comma, built into a private folder (LOCPATH), so
// nothing on the machine changes.
TEST(WhisperCli, DecimalPointWhateverTheLocale) {
  REQUIRE_SPEECH();
  ASSERT_EQ(speech().plain.exit_code, 0);
  TempDir dir;
  for (const std::string name : {"de_DE", "nl_NL"}) {
    SCOPED_TRACE(name);
    const std::string locale = name + ".UTF-8";
    if (run({"localedef", "-i", name, "-f", "UTF-8", (dir / locale).string()}).exit_code != 0)
      GTEST_SKIP() << "localedef cannot build " << locale;
    const std::vector<std::pair<std::string, std::string>> env = {{"LOCPATH", dir.path().string()},
                                                                  {"LC_ALL", locale}};
    ASSERT_EQ(run({"printf", "%.2f", "1"}, {}, env).out, "1,00") << "the locale is not in effect";
    const RunResult r = run({kWhisper, speech().model.string(), (speech().dir / "plain.wav").string()}, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, speech().plain.out);
  }
}

}  // namespace
