// The part of the whisper.cpp C interface that vorlek-whisper uses, for builds
// without whisper.cpp. Names, types and meanings follow whisper.cpp, so the
// program compiles unchanged against the real header; structs carry only the
// fields the program sets. whisper_pocketsphinx.cpp implements it.
#ifndef WHISPER_H
#define WHISPER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ggml_log_level {
  GGML_LOG_LEVEL_NONE = 0,
  GGML_LOG_LEVEL_DEBUG = 1,
  GGML_LOG_LEVEL_INFO = 2,
  GGML_LOG_LEVEL_WARN = 3,
  GGML_LOG_LEVEL_ERROR = 4,
  GGML_LOG_LEVEL_CONT = 5,
};

typedef void (*ggml_log_callback)(enum ggml_log_level level, const char* text, void* user_data);

struct whisper_context;
struct whisper_state;

struct whisper_context_params {
  bool use_gpu;
};

enum whisper_sampling_strategy {
  WHISPER_SAMPLING_GREEDY,
  WHISPER_SAMPLING_BEAM_SEARCH,
};

typedef void (*whisper_progress_callback)(struct whisper_context* ctx, struct whisper_state* state,
                                          int progress, void* user_data);

struct whisper_full_params {
  enum whisper_sampling_strategy strategy;

  int n_threads;

  bool translate;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;

  bool token_timestamps;
  int max_len;         // max segment length in characters, 0 = no limit
  bool split_on_word;  // with max_len: split between words, not inside them

  // nullptr, "" or "auto" detects the language
  const char* language;
  bool detect_language;

  bool suppress_blank;

  struct {
    int best_of;
  } greedy;

  struct {
    int beam_size;
  } beam_search;

  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
};

// Returns NULL when the file is missing or is not a model.
struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params params);
void whisper_free(struct whisper_context* ctx);

struct whisper_context_params whisper_context_default_params(void);
struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);

// Recognises the 16 kHz mono samples; 0 on success. The segments stay in the
// context until the next run or whisper_free.
int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples,
                 int n_samples);

int whisper_full_n_segments(struct whisper_context* ctx);
// Segment start and end in units of 10 ms from the start of the samples.
int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i_segment);
int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i_segment);
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment);

// Where the library's own log lines go; NULL restores the default (stderr).
void whisper_log_set(ggml_log_callback log_callback, void* user_data);

#ifdef __cplusplus
}
#endif

#endif
