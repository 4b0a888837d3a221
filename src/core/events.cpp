/*
 * Forwards named events to a single shared sink. The sink pointer is copied under g_mu and called
 * after unlocking, and an event with no sink, or an empty one, is dropped.
 */
#include "core/events.h"

#include <memory>
#include <mutex>

namespace vorlek {
namespace {
std::mutex g_mu;
std::shared_ptr<EventSink> g_sink;

void deliver(EventTarget target, const std::string& name, const json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // The copy keeps the sink alive through its call even if set_event_sink replaces it in the
    // meantime.
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(target, name, payload);
}
}  // namespace

void set_event_sink(EventSink sink) {
  auto shared = std::make_shared<EventSink>(std::move(sink));
  std::lock_guard<std::mutex> g(g_mu);
  g_sink = std::move(shared);
}

void emit_event(const std::string& name, const json& payload) {
  deliver(EventTarget::all_windows, name, payload);
}

void emit_overlay_event(const std::string& name, const json& payload) {
  deliver(EventTarget::overlay_window, name, payload);
}

}  // namespace vorlek
