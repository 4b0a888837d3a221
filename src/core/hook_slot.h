// A slot through which a subsystem reports back to the application core.
// The callback is copied out under the slot's lock and called after the lock
// is released, so a callback may call back into the reporting subsystem and a
// slow callback never blocks other reporters.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vorlek {

template <class... Args>
class HookSlot {
 public:
  using Callback = std::function<void(Args...)>;

  // Set-up only: replaces whatever the slot held.
  void fill(Callback cb) {
    auto shared = std::make_shared<Callback>(std::move(cb));
    std::lock_guard<std::mutex> g(mu_);
    cb_ = std::move(shared);
  }

  // Calls the callback if the slot holds one; a report into an empty slot is
  // dropped. Returns whether a callback ran.
  template <class... CallArgs>
  bool report(CallArgs&&... args) const {
    std::shared_ptr<Callback> copy;
    {
      std::lock_guard<std::mutex> g(mu_);
      copy = cb_;
    }
    if (!copy || !*copy) return false;
    (*copy)(std::forward<CallArgs>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Callback> cb_;
};

}  // namespace vorlek
