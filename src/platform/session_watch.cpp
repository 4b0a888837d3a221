/*
 * Applies session and power events to a SessionState and, after a wake-up, runs a resume callback
 * on a separate thread once a delay has passed. SessionWatch owns a SessionEventSource whose
 * thread calls Impl::handle for each event. start_session_watch builds one watch for the whole
 * process. Its resume callback reads a global slot filled by set_resume_callback, so the slot may
 * be filled before or after the watch starts.
 */
#include "platform/session_watch.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "platform/session_events.h"

namespace vorlek {
namespace {

std::mutex g_resume_mu;
// A shared pointer, so a reader can copy it under the lock and call it after the lock is released.
std::shared_ptr<std::function<void()>> g_resume_callback;

void run_delayed_resume(std::function<void()> callback, std::chrono::milliseconds delay) {
  try {
    // The callback runs only when sleep_unless_stopped returns true; exceptions are swallowed so
    // none escapes the worker thread.
    if (sleep_unless_stopped(delay)) callback();
  } catch (...) {
  }
}

}  // namespace

void set_resume_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> g(g_resume_mu);
  // The first setter wins: later calls are ignored while the slot is filled.
  if (!g_resume_callback) g_resume_callback = std::make_shared<std::function<void()>>(std::move(callback));
}

struct SessionWatch::Impl {
  SessionState* state = nullptr;
  std::function<void()> on_resume;
  SessionWatchOptions options;
  std::unique_ptr<platform::SessionEventSource> source;
  ThreadGroup resumes{"session"};  // the delayed resume callbacks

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
        // Records the end first; the std::_Exit(0) below ends the process without destructors or
        // atexit handlers, so this case never falls through.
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
        // The delayed callback starts only when the state accepts the resume; each accepted resume
        // starts its own task in resumes, with copies of on_resume and the delay.
        if (state->resumed(now_ms())) {
          log_info("[sessie] terug uit slaapstand");
          if (on_resume) {
            resumes.start([cb = on_resume, delay = options.resume_delay] { run_delayed_resume(cb, delay); });
          }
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
  Impl* raw = impl_.get();
  impl_->source = std::make_unique<platform::SessionEventSource>(
      platform::SessionEventSource::Options{impl_->options.bus_address, impl_->options.watch_signals},
      [raw](platform::SessionEvent e) { raw->handle(e); });
}

// The source is reset first, so its thread, which calls handle through a raw pointer, is joined
// before resumes and the other fields are destroyed.
SessionWatch::~SessionWatch() { impl_->source.reset(); }

bool SessionWatch::wait_connected(std::chrono::milliseconds timeout) {
  return impl_->source->wait_connected(timeout);
}

void start_session_watch() {
  // A function-local static: only the first call builds the watch, which is never deleted and
  // lasts for the life of the process.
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
