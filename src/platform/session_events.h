// Session and power events of the desktop: logind's PrepareForShutdown and
// PrepareForSleep on the system bus, and SIGTERM/SIGHUP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorlek::platform {

enum class SessionEvent {
  end_requested = 1,  // PrepareForShutdown(true)
  end_cancelled = 2,  // PrepareForShutdown(false)
  session_end = 3,    // SIGTERM or SIGHUP
  suspend = 4,        // PrepareForSleep(true)
  resume = 5,         // PrepareForSleep(false)
};

// Listens on its own thread with its own GLib main context until destroyed.
// `on_event` runs on that thread and must not block. Without the bus (or
// logind on it) only the signals are reported; that is logged once.
class SessionEventSource {
 public:
  struct Options {
    std::string bus_address;  // empty: the system bus
    bool watch_signals = true;
  };
  SessionEventSource(Options options, std::function<void(SessionEvent)> on_event);
  ~SessionEventSource();
  SessionEventSource(const SessionEventSource&) = delete;
  SessionEventSource& operator=(const SessionEventSource&) = delete;

  // Waits until set-up is done (signal handlers in place, the bus tried);
  // true when the bus is connected and the subscriptions are in place.
  bool wait_connected(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlek::platform
