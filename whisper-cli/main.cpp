// vorlek-whisper: speech in a 16 kHz mono WAV file to timed text, one JSON
// line per segment on stdout; progress and errors on stderr.
//   vorlek-whisper model.bin audio.wav [taal] [threads]
// Exit codes: 0 done, 1 usage, 2 audio, 3 model, 4 recognition.
#include <whisper.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "whisper_io.h"

namespace {

// The whole file, read in 64 KiB pieces, then the samples of its data chunk.
bool readWav(const char* path, std::vector<float>& samples) {
  // Any failure to open, read or parse returns false and leaves samples as it was.
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::string bytes;
  std::vector<char> piece(65536);
  size_t n = 0;
  while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) bytes.append(piece.data(), n);
  // The error flag is read before fclose, because the stream cannot be queried after it is closed.
  // This tells a read error apart from the end of the file.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  // wav_samples gives an empty optional when the bytes are not a usable WAV.
  auto found = vorlek::whisper_cli::wav_samples(bytes);
  // The library counts samples in an int.
  if (!found || found->size() > static_cast<size_t>(INT_MAX)) return false;
  samples = std::move(*found);
  return true;
}

// Discards the library's log lines, so stderr carries only progress and errors.
void quiet(enum ggml_log_level, const char*, void*) {}

// Each progress report is flushed at once, so a reader of stderr sees it as it happens.
void onProgress(struct whisper_context*, struct whisper_state*, int progress, void*) {
  std::fprintf(stderr, "progress %d\n", progress);
  std::fflush(stderr);
}

// Returns the code so that main can exit with "return fail(...)".
int fail(int code, const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail(1, "gebruik: vorlek-whisper model.bin audio.wav [taal] [threads]");

  const char* language = argc > 3 ? argv[3] : "auto";
  // The optional fourth argument is read by thread_count, with the hardware concurrency given as
  // the fallback.
  const int threads =
      vorlek::whisper_cli::thread_count(argc > 4 ? argv[4] : nullptr, std::thread::hardware_concurrency());

  std::vector<float> samples;
  if (!readWav(argv[2], samples)) return fail(2, "audio niet leesbaar");

  // This is set before the model loads, so that logging from loading is silenced too.
  whisper_log_set(quiet, nullptr);

  struct whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  struct whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cparams);
  if (ctx == nullptr) return fail(3, "model niet geladen");

  struct whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.beam_search.beam_size = 3;
  params.language = language;
  params.detect_language = false;
  params.translate = false;
  params.n_threads = threads;
  params.token_timestamps = true;
  // With split_on_word set, segments are kept within 42 characters and broken between words.
  params.max_len = 42;
  params.split_on_word = true;
  params.suppress_blank = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.progress_callback = onProgress;
  params.progress_callback_user_data = nullptr;

  // readWav refused counts above INT_MAX, so this cast keeps the full sample count.
  if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) {
    whisper_free(ctx);
    return fail(4, "herkennen mislukt");
  }

  const int n = whisper_full_n_segments(ctx);
  for (int i = 0; i < n; ++i) {
    const int64_t t0 = whisper_full_get_segment_t0(ctx, i);
    const int64_t t1 = whisper_full_get_segment_t1(ctx, i);
    const char* text = whisper_full_get_segment_text(ctx, i);
    // t0 and t1 are in 10 ms units. A null text is printed as an empty segment.
    std::fputs(vorlek::whisper_cli::segment_line(t0, t1, text != nullptr ? text : "").c_str(), stdout);
  }
  std::fflush(stdout);
  // The segments live in the context, so they are all written out before it is freed.
  whisper_free(ctx);
  return 0;
}
