// The whisper.h subset on pocketsphinx with its English model, for builds
// without whisper.cpp. The model file argument is checked like whisper.cpp
// checks it (it must be a ggml model file), but the weights come from the
// pocketsphinx model. It recognises English only; the thread count and beam
// size do not apply to this recogniser.
#include "whisper.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

ggml_log_callback g_log = nullptr;
void* g_log_data = nullptr;

void vlog(ggml_log_level level, const char* fmt, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (g_log != nullptr) {
    g_log(level, text, g_log_data);
  } else {
    std::fputs(text, stderr);
  }
}

void log_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog(GGML_LOG_LEVEL_ERROR, fmt, args);
  va_end(args);
}

// pocketsphinx and sphinxbase log through this, so whisper_log_set governs them too.
void from_sphinx(void*, err_lvl_t level, const char* fmt, ...) {
  ggml_log_level to = GGML_LOG_LEVEL_INFO;
  switch (level) {
    case ERR_DEBUG: to = GGML_LOG_LEVEL_DEBUG; break;
    case ERR_INFOCONT: to = GGML_LOG_LEVEL_CONT; break;
    case ERR_WARN: to = GGML_LOG_LEVEL_WARN; break;
    case ERR_ERROR:
    case ERR_FATAL: to = GGML_LOG_LEVEL_ERROR; break;
    default: break;
  }
  va_list args;
  va_start(args, fmt);
  vlog(to, fmt, args);
  va_end(args);
}

// whisper.cpp's model files begin with the magic 0x67676d6c, little-endian.
bool is_ggml_model(const char* path) {
  FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return false;
  unsigned char magic[4] = {};
  const bool ok = std::fread(magic, 1, 4, f) == 4 && magic[0] == 0x6c && magic[1] == 0x6d && magic[2] == 0x67 &&
                  magic[3] == 0x67;
  std::fclose(f);
  return ok;
}

bool is_english(const char* language) {
  return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0 ||
         std::strcmp(language, "en") == 0 || std::strcmp(language, "english") == 0;
}

struct Word {
  std::string text;
  int64_t t0 = 0;  // 10 ms units
  int64_t t1 = 0;
};

struct Segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
};

// A pause at least this long (10 ms units) starts a new segment.
constexpr int64_t kSegmentPause = 50;

// Words of the best path without silences, noises and sentence marks, and
// with "word(2)" alternative pronunciations named as the word.
std::vector<Word> best_words(ps_decoder_t* ps, int frame_rate) {
  std::vector<Word> words;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    std::string text = ps_seg_word(seg);
    if (text.empty() || text[0] == '<' || text[0] == '[' || text.rfind("++", 0) == 0) continue;
    if (const auto paren = text.find('('); paren != std::string::npos && paren > 0) text.resize(paren);
    int sf = 0;
    int ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    words.push_back({text, int64_t{sf} * 100 / frame_rate, (int64_t{ef} + 1) * 100 / frame_rate});
  }
  return words;
}

// Groups words into segments at pauses, and within max_len characters when set.
std::vector<Segment> segments_of(const std::vector<Word>& words, int max_len) {
  std::vector<Segment> segments;
  for (const Word& w : words) {
    const bool pause = !segments.empty() && w.t0 - segments.back().t1 >= kSegmentPause;
    const bool too_long = !segments.empty() && max_len > 0 &&
                          segments.back().text.size() + 1 + w.text.size() > static_cast<size_t>(max_len);
    if (segments.empty() || pause || too_long) {
      segments.push_back({w.t0, w.t1, w.text});
    } else {
      segments.back().text += ' ' + w.text;
      segments.back().t1 = w.t1;
    }
  }
  return segments;
}

}  // namespace

struct whisper_context {
  ps_decoder_t* ps = nullptr;
  int frame_rate = 100;
  std::vector<Segment> segments;
};

namespace {

const Segment* segment_at(struct whisper_context* ctx, int i) {
  if (ctx == nullptr || i < 0 || static_cast<size_t>(i) >= ctx->segments.size()) return nullptr;
  return &ctx->segments[static_cast<size_t>(i)];
}

}  // namespace

extern "C" {

void whisper_log_set(ggml_log_callback log_callback, void* user_data) {
  g_log = log_callback;
  g_log_data = user_data;
  err_set_callback(from_sphinx, nullptr);
  // sphinxbase prints its configuration table straight to this stream.
  err_set_logfp(log_callback != nullptr ? nullptr : stderr);
}

struct whisper_context_params whisper_context_default_params(void) {
  whisper_context_params p{};
  p.use_gpu = true;
  return p;
}

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  p.n_threads = 4;
  p.language = "en";
  p.print_progress = true;
  p.print_timestamps = true;
  p.suppress_blank = true;
  p.greedy.best_of = 5;
  p.beam_search.beam_size = 5;
  return p;
}

struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params) {
  err_set_callback(from_sphinx, nullptr);
  if (!is_ggml_model(path_model)) {
    log_error("whisper_init_from_file_with_params: '%s' is not a model file\n", path_model ? path_model : "");
    return nullptr;
  }
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE,
                                 "-hmm", VORLEK_SPHINX_MODEL_DIR "/en-us",
                                 "-lm", VORLEK_SPHINX_MODEL_DIR "/en-us.lm.bin",
                                 "-dict", VORLEK_SPHINX_MODEL_DIR "/cmudict-en-us.dict",
                                 // keep every frame, so frame numbers are times in the file
                                 "-remove_silence", "no",
                                 // digital silence (exact zeros) otherwise yields made-up words
                                 "-dither", "yes", "-seed", "1",
                                 nullptr);
  if (config == nullptr) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  const int frame_rate = static_cast<int>(cmd_ln_int32_r(config, "-frate"));
  cmd_ln_free_r(config);
  if (ps == nullptr) {
    log_error("whisper_init_from_file_with_params: the English recogniser did not load\n");
    return nullptr;
  }
  auto* ctx = new whisper_context;
  ctx->ps = ps;
  ctx->frame_rate = frame_rate > 0 ? frame_rate : 100;
  return ctx;
}

void whisper_free(struct whisper_context* ctx) {
  if (ctx == nullptr) return;
  ps_free(ctx->ps);
  delete ctx;
}

int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples,
                 int n_samples) {
  if (ctx == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) return -1;
  ctx->segments.clear();
  if (!is_english(params.language)) {
    log_error("whisper_full: this recogniser knows English only, not '%s'\n", params.language);
    return -2;
  }

  std::vector<int16_t> pcm(static_cast<size_t>(n_samples));
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float v = std::nearbyint(samples[i] * 32768.0f);
    pcm[i] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v));
  }

  auto progress = [&](int percent) {
    if (params.progress_callback != nullptr)
      params.progress_callback(ctx, nullptr, percent, params.progress_callback_user_data);
  };

  // One utterance over the whole file: the model normalises its features over
  // the utterance, which recognises far better than feeding it in pieces. So
  // progress is only the start and the end.
  progress(0);
  if (ps_start_utt(ctx->ps) < 0) return -3;
  if (ps_process_raw(ctx->ps, pcm.data(), pcm.size(), FALSE, TRUE) < 0) {
    ps_end_utt(ctx->ps);
    return -4;
  }
  if (ps_end_utt(ctx->ps) < 0) return -5;
  progress(100);

  ctx->segments = segments_of(best_words(ctx->ps, ctx->frame_rate), params.max_len);
  return 0;
}

int whisper_full_n_segments(struct whisper_context* ctx) {
  return ctx != nullptr ? static_cast<int>(ctx->segments.size()) : 0;
}

int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i_segment) {
  const Segment* s = segment_at(ctx, i_segment);
  return s != nullptr ? s->t0 : 0;
}

int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i_segment) {
  const Segment* s = segment_at(ctx, i_segment);
  return s != nullptr ? s->t1 : 0;
}

const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment) {
  const Segment* s = segment_at(ctx, i_segment);
  return s != nullptr ? s->text.c_str() : nullptr;
}

}  // extern "C"
