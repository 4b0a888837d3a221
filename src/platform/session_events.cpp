/*
 * Turns logind's shutdown and sleep signals, and SIGTERM/SIGHUP, into SessionEvent callbacks on a
 * private thread with its own GLib main context. The constructor creates the context and loop and
 * starts the thread. run() attaches the signal sources, connects to the bus and subscribes, then
 * sets ready and connected under the mutex and wakes wait_connected before entering the loop. The
 * destructor queues a quit on that context, joins the thread, and only then frees the loop and
 * context, so run() never sees them released. Every callback, including on_event, runs on that
 * thread.
 */
#include "platform/session_events.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace vorlek::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kPath = "/org/freedesktop/login1";

}  // namespace

struct SessionEventSource::Impl {
  Options options;
  std::function<void(SessionEvent)> on_event;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; it is set even when no bus was found, so waiters are not held until their
  // timeout.
  bool ready = false;      // set-up done, with or without a bus
  bool connected = false;  // the bus is there

  // Swallows any exception from on_event so that none unwinds through GLib's C dispatch code.
  void report(SessionEvent e) {
    try {
      if (on_event) on_event(e);
    } catch (...) {
    }
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both members carry a single boolean; a payload of any other shape is dropped instead of
    // being read.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(params, "(b)", &starting);
    // true means the shutdown or sleep is about to start, false that it was cancelled or is over,
    // so PrepareForSleep(false) becomes resume.
    if (g_strcmp0(member, "PrepareForShutdown") == 0) {
      self->report(starting ? SessionEvent::end_requested : SessionEvent::end_cancelled);
    } else if (g_strcmp0(member, "PrepareForSleep") == 0) {
      self->report(starting ? SessionEvent::suspend : SessionEvent::resume);
    }
  }

  static gboolean on_unix_signal(gpointer data) {
    static_cast<Impl*>(data)->report(SessionEvent::session_end);
    // The source stays attached, so a second SIGTERM or SIGHUP is reported again.
    return G_SOURCE_CONTINUE;
  }

  GDBusConnection* connect_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    // An empty address means the system bus; a given address, such as a test's private bus, is
    // opened as an authenticating message-bus client.
    if (options.bus_address.empty()) {
      bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    } else {
      bus = g_dbus_connection_new_for_address_sync(
          options.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    // A missing bus is not an error: the caller gets null, and only the signal sources remain.
    if (!bus) {
      log_info("[sessie] geen systeembus ({}); alleen SIGTERM/SIGHUP", error ? error->message : "?");
      g_clear_error(&error);
    }
    return bus;
  }

  void run() {
    // Made thread-default before connecting and subscribing, so the bus callbacks are dispatched
    // on this context rather than the global one.
    g_main_context_push_thread_default(context);
    std::vector<guint> sources;
    if (options.watch_signals) {
      for (int sig : {SIGTERM, SIGHUP}) {
        GSource* source = g_unix_signal_source_new(sig);
        g_source_set_callback(source, &Impl::on_unix_signal, this, nullptr);
        sources.push_back(g_source_attach(source, context));
        g_source_unref(source);
      }
    }
    GDBusConnection* bus = connect_bus();
    std::vector<guint> subscriptions;
    if (bus) {
      // The sender is logind's well-known name: the bus only hands us signals
      // from the peer that owns it, so no other client can fake a sleep.
      for (const char* member : {"PrepareForShutdown", "PrepareForSleep"}) {
        subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, kLogind, kManager, member, kPath, nullptr,
                                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal,
                                                                   this, nullptr));
      }
      GError* error = nullptr;
      // Subscribing succeeds even when nobody owns logind's name, so NameHasOwner is asked (5000
      // ms timeout) only to log that sleep will go unseen; the answer does not change connected.
      GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", kLogind), G_VARIANT_TYPE("(b)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      gboolean present = FALSE;
      if (owner) {
        g_variant_get(owner, "(b)", &present);
        g_variant_unref(owner);
      }
      g_clear_error(&error);
      if (!present) log_info("[sessie] logind niet gevonden; slaapstand wordt niet gezien");
    }
    {
      std::lock_guard<std::mutex> g(mu);
      ready = true;
      connected = bus != nullptr;
    }
    cv.notify_all();

    g_main_loop_run(loop);

    // The subscriptions are removed only after the loop has stopped, so no callback reaches this
    // Impl later; the list is empty when there was no bus.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
    if (bus) g_object_unref(bus);
    for (guint id : sources) {
      if (GSource* s = g_main_context_find_source_by_id(context, id)) g_source_destroy(s);
    }
    // Let pending idle callbacks of the connection run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

SessionEventSource::SessionEventSource(Options options, std::function<void(SessionEvent)> on_event)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->on_event = std::move(on_event);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* raw = impl_.get();
  // The thread holds a raw pointer, which stays valid because the destructor joins the thread
  // before impl_ can be released.
  impl_->thread = std::thread([raw] {
    try {
      raw->run();
    } catch (...) {
    }
  });
}

SessionEventSource::~SessionEventSource() {
  // The quit is queued on the listener's own context, so the loop is stopped from within its
  // thread.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool SessionEventSource::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // If set-up is not done when the timeout runs out, connected is still false and the call returns
  // false; after set-up without a bus it returns false at once.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->ready; });
  return impl_->connected;
}

}  // namespace vorlek::platform
