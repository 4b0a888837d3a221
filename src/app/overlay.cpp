#include "app/overlay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/windows.h"
#include "core/ctx.h"
#include "core/events.h"
#include "core/json.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "platform/shell.h"

namespace vorlek {
namespace {

constexpr auto kOverlayHideDelay = std::chrono::milliseconds(2800);
// The card's corners (14 px radius, the page draws the same).
constexpr int kOverlayCornerRadius = 14;

bool overlay_generation_is(AppCtx& ctx, std::uint64_t g) {
  std::lock_guard<std::mutex> lock(ctx.overlay_generation_mu);
  return ctx.overlay_generation == g;
}

// Main loop: the overlay part of a toast.
void show_in_overlay(const json& payload) {
  if (!platform::window_exists(kOverlayWindow)) return;
  emit_overlay_event("overlay:show", payload);
  auto ctx = try_app_ctx();
  if (!ctx || !ctx->store || !ctx->store->get_bool("overlay")) return;
  platform::window_show_no_activate(kOverlayWindow, kOverlayCornerRadius);
  std::uint64_t g = 0;
  {
    std::lock_guard<std::mutex> lock(ctx->overlay_generation_mu);
    g = ++ctx->overlay_generation;
  }
  start_app_thread([g] { hide_overlay_later(g); });
}

}  // namespace

void hide_overlay_later(std::uint64_t generation) {
  if (!sleep_unless_stopped(kOverlayHideDelay)) return;
  auto ctx = try_app_ctx();
  if (!ctx || !overlay_generation_is(*ctx, generation)) return;
  // Checked again on the main loop: a toast shown between this check and the
  // hide would otherwise vanish at once.
  platform::run_on_main([ctx, generation] {
    if (overlay_generation_is(*ctx, generation)) platform::window_hide(kOverlayWindow);
  });
}

void install_window_event_sink() {
  set_event_sink([](EventTarget target, const std::string& name, const json& payload) {
    platform::deliver_event(target == EventTarget::overlay_window ? kOverlayWindow : "", name, payload);
  });
  set_toast_overlay([](const json& payload) { platform::run_on_main([payload] { show_in_overlay(payload); }); });
}

}  // namespace vorlek
