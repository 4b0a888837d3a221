// What the recorder and the library report, turned into events, toasts and
// follow-up work: the callbacks set-up puts into the recorder's and the
// library's hook slots, and the queue of the automatic upload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "recorder/recorder.h"

namespace vorlek {

struct AppCtx;
class SettingsStore;

// library hook: "lib:changed" with null.
void on_library_changed();

// recorder hook, on the reporting thread: "rec:status", repeat-suppressed
// notices, "lib:changed" and the automatic-upload queue for saved clips, a
// buffer restart on a worker thread, "rec:processing".
void on_clip_saved(const RecorderEvent& event);
void on_clip_saved(AppCtx& ctx, const RecorderEvent& event);

// Fills the two hook slots of the context's recorder and library and sets
// the encoder of the library's renders (set-up, through build_app_ctx). The
// recorder's callback works on this context, published or not.
void install_recorder_and_library_hooks(const std::shared_ptr<AppCtx>& ctx);

// A notice is shown unless the same text was shown at most 30 minutes
// before `now`; a shown notice is remembered at `now`.
bool notice_due(AppCtx& ctx, const std::string& text, std::chrono::steady_clock::time_point now);

// Whether a saved clip joins the automatic-upload queue: not while its share
// link is being made; `autoUpload` on and signed in; a video; with
// `autoUploadKinds` "auto" only automatic clips (title beginning with ⚡);
// long recordings only with `autoUploadRecordings`.
bool auto_upload_wanted(const SettingsStore& store, const json& clip);

// The online services install the worker that empties the queue. It is
// started with the queue marked running and must clear `running` under the
// queue's lock when it finds the queue empty.
void set_auto_upload_worker(std::function<void()> worker);
// Starts the worker unless one runs or the queue is empty; without an
// installed worker the queue waits.
void start_auto_upload_worker(AppCtx& ctx);

}  // namespace vorlek
