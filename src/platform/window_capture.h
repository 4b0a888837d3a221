// Capturing one X window's pictures: the window is redirected off-screen
// (XComposite), so it is captured whole even when covered, and its pixmap is
// read through shared memory (XShm) on a capture thread of its own, at most
// once per interval. Pictures arrive as BGRA rows (alpha not meaningful).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.h"

namespace vorlek::platform {

// Called on the capture thread for every picture: rows of `stride` bytes.
// Returning false ends the session.
using WindowFrameHandler =
    std::function<bool(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::size_t stride)>;

class WindowGrabSession {
 public:
  // Starts the capture thread and waits until it has set itself up; the
  // error text when it could not. `on_closed` runs on the capture thread when
  // the window is destroyed; the session then ends.
  static Result<std::unique_ptr<WindowGrabSession>> start(unsigned long window, std::chrono::microseconds interval,
                                                          WindowFrameHandler on_frame,
                                                          std::function<void()> on_closed);
  ~WindowGrabSession();  // stop()
  // Asks the capture thread to end and waits for it. A second call does nothing.
  void stop();

  struct Shared;

 private:
  explicit WindowGrabSession(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorlek::platform
