/*
 * Turns recorder and library reports into window events, toasts and follow-up work. A saved clip
 * that qualifies is queued by id under the context's auto_upload lock. start_auto_upload_worker
 * then starts at most one worker thread, marking it running first. The worker is a process-wide
 * function that install_recorder_and_library_hooks sets, holding the context weakly because the
 * recorder's callback lives inside the context.
 */
#include "app/recorder_hooks.h"

#include <mutex>
#include <thread>
#include <type_traits>

#include "app/record_mode.h"
#include "app/tray.h"
#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "core/toast.h"
#include "library/channels.h"
#include "edit/export.h"
#include "recorder/encoders.h"
#include "core/thread_group.h"
#include "library/library.h"
#include "online/share_link.h"
#include "recorder/save.h"

namespace vorlek {
namespace {

// 30 minutes: an identical notice within that span is only logged.
constexpr auto kNoticeQuiet = std::chrono::seconds(1800);

std::mutex g_worker_mu;
std::function<void()> g_auto_upload_worker;

std::string text_member(const json& clip, const char* key) {
  // Yields an empty string when the clip is not an object, lacks the key, or holds a non-string
  // there.
  auto it = clip.is_object() ? clip.find(key) : clip.end();
  return clip.is_object() && it != clip.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void on_library_changed() { emit_event("lib:changed", nullptr); }

bool notice_due(AppCtx& ctx, const std::string& text, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> g(ctx.notice_times_mu);
  auto it = ctx.notice_times.find(text);
  // The boundary counts as quiet, so a repeat exactly 1800 s later is still suppressed. A
  // suppressed repeat does not move the stored time, so the span runs from the last shown notice.
  if (it != ctx.notice_times.end() && now - it->second <= kNoticeQuiet) return false;
  ctx.notice_times[text] = now;
  return true;
}

bool auto_upload_wanted(const SettingsStore& store, const json& clip) {
  // The checks run in order and the first failing one rejects, so a pending share link wins over
  // every setting.
  if (share_link_pending(text_member(clip, "id"))) return false;
  if (!store.get_bool("autoUpload")) return false;
  if (store.get_string("token").empty()) return false;
  if (text_member(clip, "type") != "video") return false;
  if (store.get_string("autoUploadKinds") == "auto" && !text_member(clip, "title").starts_with("\xE2\x9A\xA1")) {
    return false;
  }
  if (text_member(clip, "kind") == "recording" && !store.get_bool("autoUploadRecordings")) return false;
  return true;
}

void set_auto_upload_worker(std::function<void()> worker) {
  std::lock_guard<std::mutex> g(g_worker_mu);
  g_auto_upload_worker = std::move(worker);
}

void start_auto_upload_worker(AppCtx& ctx) {
  std::function<void()> worker;
  {
    std::lock_guard<std::mutex> g(g_worker_mu);
    // Copied under its own lock and run outside it, so set_auto_upload_worker can replace it
    // meanwhile.
    worker = g_auto_upload_worker;
  }
  if (!worker) return;
  {
    std::lock_guard<std::mutex> g(ctx.auto_upload_mu);
    // Testing and setting running under one lock keeps two saved clips from starting two workers.
    // An id queued while a worker runs is left for that worker.
    if (ctx.auto_upload.running || ctx.auto_upload.queue.empty()) return;
    ctx.auto_upload.running = true;
  }
  start_app_thread(std::move(worker));
}

void on_clip_saved(AppCtx& ctx, const RecorderEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, recorder_event::StatusChanged>) {
          if (ctx.recorder) emit_event("rec:status", recorder_status(*ctx.recorder));
          refresh_tray_status();
          if (ctx.actions.update_discord_presence) ctx.actions.update_discord_presence();
        } else if constexpr (std::is_same_v<E, recorder_event::Notice>) {
          if (notice_due(ctx, e.text, std::chrono::steady_clock::now())) {
            show_toast("Let op", e.text, "warn");
          } else {
            log_info("[recorder] (stil) {}", e.text);
          }
        } else if constexpr (std::is_same_v<E, recorder_event::ClipSaved>) {
          emit_event("lib:changed", nullptr);
          // The library changed whether or not the clip is uploaded, so this event goes out first.
          if (!ctx.store || !auto_upload_wanted(*ctx.store, e.clip)) return;
          {
            std::lock_guard<std::mutex> g(ctx.auto_upload_mu);
            ctx.auto_upload.queue.push_back(text_member(e.clip, "id"));
          }
          start_auto_upload_worker(ctx);
        } else if constexpr (std::is_same_v<E, recorder_event::RestartBuffer>) {
          RestartCheck check;
          // The check is taken now, at the failure, not after the wait, so it records the
          // generation and mode as they were then.
          if (ctx.recorder && ctx.store) check = restart_check_since(*ctx.recorder, *ctx.store);
          start_app_thread([check] { sync_buffer_to_record_mode(check); });
        } else if constexpr (std::is_same_v<E, recorder_event::Processing>) {
          emit_event("rec:processing", e.on);
        }
      },
      event);
}

void on_clip_saved(const RecorderEvent& event) { on_clip_saved(app_ctx(), event); }

void install_recorder_and_library_hooks(const std::shared_ptr<AppCtx>& ctx) {
  if (ctx->library) ctx->library->changed_hook.fill([] { on_library_changed(); });
  // Exports and effects encode with the encoder the recorder detected.
  set_render_encoder_source([](std::string_view setting) {
    std::string name = available_encoders(setting);
    // The encoder name is captured by value, so each render's argument builder keeps the name
    // found when the source was asked.
    return RenderEncoder{name, [name](std::uint32_t kbps) { return encoder_render_args(name, kbps); }};
  });
  // Weak: the context owns the recorder, which owns this callback.
  std::weak_ptr<AppCtx> weak = ctx;
  if (ctx->recorder) {
    ctx->recorder->recorder_hook.fill([weak](const RecorderEvent& e) {
      if (auto c = weak.lock()) on_clip_saved(*c, e);
    });
  }
  // A saved clip's share link and the automatic upload both go to the cloud.
  set_share_link_starter([](const std::string& id, const std::string& path) { create_share_link(id, path); });
  set_auto_upload_worker([weak] {
    auto c = weak.lock();
    if (!c) return;
    // The catch clears running so that the next saved clip can start a new worker. A worker that
    // returns normally clears it itself.
    try {
      run_auto_upload_worker(*c);
    } catch (...) {
      // A worker that died must not keep the next clips from starting one.
      std::lock_guard<std::mutex> g(c->auto_upload_mu);
      c->auto_upload.running = false;
      log_warn("[autoupload] werker gestopt door een fout");
    }
  });
}

}  // namespace vorlek
