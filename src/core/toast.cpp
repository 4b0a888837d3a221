/*
 * Keeps the overlay callback behind a mutex and sends each toast to it and as a "toast" event,
 * unless the quiet-period rule drops the toast.
 */
#include "core/toast.h"

#include <memory>
#include <mutex>

#include "core/events.h"
#include "core/session_state.h"

namespace vorlek {
namespace {

std::mutex g_overlay_mu;
std::shared_ptr<ToastOverlay> g_overlay;

}  // namespace

void set_toast_overlay(ToastOverlay overlay) {
  std::lock_guard<std::mutex> lock(g_overlay_mu);
  g_overlay = overlay ? std::make_shared<ToastOverlay>(std::move(overlay)) : nullptr;
}

void show_toast(const std::string& title, const std::string& sub, const std::string& kind) {
  if (toast_dropped_when(kind, is_quiet_period())) return;
  json payload = {{"title", title}, {"sub", sub}, {"kind", kind}};
  std::shared_ptr<ToastOverlay> overlay;
  {
    std::lock_guard<std::mutex> lock(g_overlay_mu);
    overlay = g_overlay;
  }
  // The callback runs outside the lock on a shared copy, so a concurrent set_toast_overlay cannot
  // destroy it mid-call.
  if (overlay) (*overlay)(payload);
  emit_event("toast", payload);
}

}  // namespace vorlek
