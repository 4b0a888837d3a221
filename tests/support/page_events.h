// Collects what the program sends to its pages (events and toasts) by
// standing in for the window layer's event sink for the scope.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace vorlek::test {

using PageEvent = std::pair<std::string, json>;

class PageEvents {
 public:
  PageEvents() {
    set_event_sink([this](EventTarget, const std::string& name, const json& payload) {
      {
        std::lock_guard<std::mutex> g(mu_);
        list_.emplace_back(name, payload);
      }
      sent_.notify_all();
    });
  }
  ~PageEvents() { set_event_sink(nullptr); }
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Everything so far, oldest first; the list starts again empty.
  std::vector<PageEvent> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(list_, {});
  }
  // Until `event` has been sent (it stays in the list), or `limit` passed.
  bool wait_for(const PageEvent& event, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return sent_.wait_for(g, limit, [&] { return std::find(list_.begin(), list_.end(), event) != list_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable sent_;
  std::vector<PageEvent> list_;
};

// The payloads of the "toast" events, in order.
inline std::vector<json> toasts_in(const std::vector<PageEvent>& events) {
  std::vector<json> out;
  for (const auto& [name, payload] : events) {
    if (name == "toast") out.push_back(payload);
  }
  return out;
}

inline json toast(const std::string& title, const std::string& sub, const std::string& kind) {
  return {{"title", title}, {"sub", sub}, {"kind", kind}};
}

inline int count_event(const std::vector<PageEvent>& events, const std::string& name, const json& payload) {
  return static_cast<int>(std::count(events.begin(), events.end(), PageEvent{name, payload}));
}

}  // namespace vorlek::test
