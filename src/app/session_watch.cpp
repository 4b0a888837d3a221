/*
 * Keeps the process-wide quiet state and drives it from session and power events. SessionWatch
 * passes each platform::SessionEvent to Impl::handle, which updates SessionState and exits on
 * session end. After a real wake-up it runs the resume callback on a detached thread once
 * options.resume_delay has passed. quiet_until_ only moves forward, except on resume, which sets
 * it to 20 s from now. The resume slot is filled once and read under g_resume_mu by the watch that
 * start_session_watch creates and never deletes.
 */
#include "app/session_watch.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/sys.h"
#include "platform/session_events.h"

namespace vorlek {
namespace {

std::mutex g_resume_mu;
std::shared_ptr<std::function<void()>> g_resume_callback;

// Any exception from the callback is caught here; an exception escaping a detached thread would
// terminate the process.
void run_delayed_resume(std::function<void()> callback, std::chrono::milliseconds delay) {
  try {
    std::this_thread::sleep_for(delay);
    callback();
  } catch (...) {
  }
}

}  // namespace

bool SessionState::quiet(std::uint64_t now_ms) const { return ending_.load() || now_ms < quiet_until_.load(); }

void SessionState::raise_quiet_until(std::uint64_t until_ms) {
  std::uint64_t current = quiet_until_.load();
  // A failed exchange reloads current, so a later value stored by another thread is never lowered:
  // with 90 000 stored, raising to 50 000 leaves 90 000.
  while (current < until_ms && !quiet_until_.compare_exchange_weak(current, until_ms)) {
  }
}

void SessionState::end_requested() { ending_.exchange(true); }

void SessionState::end_cancelled(std::uint64_t now_ms) {
  ending_.exchange(false);
  raise_quiet_until(now_ms + cancelled_end_quiet_ms);
}

void SessionState::suspended(std::uint64_t now_ms) { raise_quiet_until(now_ms + suspend_quiet_ms); }

bool SessionState::resumed(std::uint64_t now_ms) {
  // Only a suspend pushes quiet_until_ past now + 60 s. After a suspend at 0 it is 86 400 000, so
  // a resume at 3 600 000 returns true and stores 3 620 000. A repeat at that time sees 3 620 000
  // ≤ 3 660 000 and returns false.
  if (quiet_until_.load() <= now_ms + resume_threshold_ms) return false;
  quiet_until_.store(now_ms + resume_quiet_ms);
  return true;
}

SessionState& session_state() {
  static SessionState state;
  return state;
}

bool is_quiet_period() { return session_state().quiet(now_ms()); }

bool toast_dropped_when(std::string_view kind, bool quiet) { return quiet && (kind == "warn" || kind == "err"); }

bool toast_dropped_in_quiet_period(std::string_view kind) {
  return (kind == "warn" || kind == "err") && is_quiet_period();
}

void set_resume_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> g(g_resume_mu);
  // First caller wins. The shared_ptr lets the resume lambda copy the callback under the lock and
  // call it after releasing the lock.
  if (!g_resume_callback) g_resume_callback = std::make_shared<std::function<void()>>(std::move(callback));
}

struct SessionWatch::Impl {
  SessionState* state = nullptr;
  std::function<void()> on_resume;
  SessionWatchOptions options;
  std::unique_ptr<platform::SessionEventSource> source;

  void handle(platform::SessionEvent event) {
    using platform::SessionEvent;
    switch (event) {
      case SessionEvent::end_requested:
        state->end_requested();
        log_info("[sessie] systeem gaat afsluiten");
        break;
      case SessionEvent::end_cancelled:
        state->end_cancelled(now_ms());
        break;
      case SessionEvent::session_end:
        state->end_requested();
        log_info("[sessie] afsluiten — Vorlek stopt netjes");
        // Nothing to save first: settings and the library are saved at each
        // change, and the children die with us.
        std::_Exit(0);
      case SessionEvent::suspend:
        log_info("[sessie] slaapstand");
        state->suspended(now_ms());
        break;
      case SessionEvent::resume:
        if (state->resumed(now_ms())) {
          log_info("[sessie] terug uit slaapstand");
          if (on_resume) std::thread(run_delayed_resume, on_resume, options.resume_delay).detach();
        }
        break;
    }
  }
};

SessionWatch::SessionWatch(SessionState& state, std::function<void()> on_resume, SessionWatchOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = &state;
  impl_->on_resume = std::move(on_resume);
  impl_->options = std::move(options);
  // The event callback holds only this raw pointer; the destructor resets source before impl_ is
  // released.
  Impl* raw = impl_.get();
  impl_->source = std::make_unique<platform::SessionEventSource>(
      platform::SessionEventSource::Options{impl_->options.bus_address, impl_->options.watch_signals},
      [raw](platform::SessionEvent e) { raw->handle(e); });
}

SessionWatch::~SessionWatch() { impl_->source.reset(); }

bool SessionWatch::wait_connected(std::chrono::milliseconds timeout) {
  return impl_->source->wait_connected(timeout);
}

void start_session_watch() {
  static SessionWatch* watch = new SessionWatch(
      session_state(),
      [] {
        std::shared_ptr<std::function<void()>> callback;
        {
          std::lock_guard<std::mutex> g(g_resume_mu);
          callback = g_resume_callback;
        }
        if (callback && *callback) (*callback)();
      },
      SessionWatchOptions{});
  (void)watch;
}

}  // namespace vorlek
