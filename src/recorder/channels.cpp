#include "recorder/channels.h"

#include "core/ctx.h"
#include "core/ipc.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/recorder.h"
#include "recorder/long_recording.h"
#include "recorder/recovery.h"
#include "recorder/screenshot.h"
#include "recorder/webcams.h"

namespace vorlek {
namespace {

// Runs one recorder action on a thread of its own, which keeps the recorder
// alive.
void on_new_thread(std::shared_ptr<Recorder> rec, void (*action)(Recorder&)) {
  Recorder& owner = *rec;
  owner.threads.start([rec = std::move(rec), action] {
    try {
      action(*rec);
    } catch (...) {
    }
  });
}

}  // namespace

void register_recorder_channels(ChannelTable& t) {
  // rec:start and rec:restart answer at once; the page learns the outcome
  // from the "rec:status" events.
  t.add("rec:start", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.recorder) on_new_thread(ctx.recorder, start_recorder);
    return json();
  });
  t.add("rec:stop", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.recorder) stop_recorder(*ctx.recorder);
    return json();
  });
  t.add("rec:status", [](AppCtx& ctx, const json&) -> Result<json> {
    if (!ctx.recorder) return json();
    return recorder_status(*ctx.recorder);
  });
  t.add("rec:restart", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.recorder) {
      reset_recorder_fallbacks(*ctx.recorder);
      on_new_thread(ctx.recorder, restart_recorder_now);
    }
    return json();
  });
  // The recording actions answer with their result or null; their failures
  // reach the user as toasts.
  t.add("rec:toggleRecord", [](AppCtx& ctx, const json&) -> Result<json> {
    if (ctx.recorder) toggle_long_recording(*ctx.recorder);
    return json();
  });
  t.add("rec:screenshot", [](AppCtx& ctx, const json&) -> Result<json> {
    if (!ctx.recorder) return json();
    auto clip = take_screenshot(*ctx.recorder);
    return clip ? *clip : json();
  });
  t.add("settings:testCam", [](AppCtx& ctx, const json& args) -> Result<json> {
    if (!ctx.recorder) return json{{"ok", false}, {"error", "De camera kon niet worden geopend."}};
    return test_camera(*ctx.recorder, ipc_arg_value(args, 0));
  });
  t.add("settings:encoders", [](AppCtx&, const json&) -> Result<json> { return json(detect_encoders()); });
}

}  // namespace vorlek
