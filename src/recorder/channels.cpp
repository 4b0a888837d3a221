#include "recorder/channels.h"

#include <thread>

#include "core/ctx.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"

namespace vorlek {
namespace {

// Runs one recorder action on its own thread, which keeps the recorder alive.
void on_new_thread(std::shared_ptr<Recorder> rec, void (*action)(Recorder&)) {
  std::thread([rec = std::move(rec), action] {
    try {
      action(*rec);
    } catch (...) {
    }
  }).detach();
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
  t.add("settings:encoders", [](AppCtx&, const json&) -> Result<json> { return json(detect_encoders()); });
}

}  // namespace vorlek
