/*
 * Captures one X window on a thread of its own. The thread opens its own display connection,
 * redirects the window off-screen, binds its composite pixmap to a shared-memory image through
 * PixmapReader, and reads it once per interval into on_frame. start blocks on a promise until the
 * thread has either set up or named a problem, so setup errors come back as a Result. The Shared
 * block, owned by both session and thread, carries the stop flag the loop polls and the thread
 * handle stop joins.
 */
#include "platform/window_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/x11_errors.h"

namespace vorlek::platform {

// Shared ownership keeps the thread's copy valid while the session is destroyed; join_mu
// serialises concurrent stop calls around the join.
struct WindowGrabSession::Shared {
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex join_mu;
};

namespace {

// The window's off-screen pixmap and a shared-memory image of its size.
class PixmapReader {
 public:
  PixmapReader(Display* d, Window w) : d_(d), w_(w) {}
  ~PixmapReader() { release(); }

  // (Re)binds to the window's current pixmap; false when that fails.
  bool bind(XErrorScope& scope) {
    // Everything old is released first, so bind also serves as the rebind after a resize.
    release();
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(d_, w_, &attr) || scope.failed()) return false;
    width_ = static_cast<std::uint32_t>(attr.width);
    height_ = static_cast<std::uint32_t>(attr.height);
    pixmap_ = XCompositeNameWindowPixmap(d_, w_);
    image_ = XShmCreateImage(d_, attr.visual, static_cast<unsigned>(attr.depth), ZPixmap, nullptr, &shm_, width_,
                             height_);
    // Only 32-bit pixels are accepted, matching the 4-byte BGRA pixels the handler is promised.
    if (!image_ || image_->bits_per_pixel != 32) return false;
    // Sized from the image's own row length, which may exceed width * 4.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides let go, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // shmat reports failure with (void*)-1, not with null.
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return false;
    }
    shm_.readOnly = False;
    // Once attached, the X server writes each captured frame straight into this segment.
    if (!XShmAttach(d_, &shm_) || scope.failed()) return false;
    attached_ = true;
    return true;
  }

  // Copies the current pixmap into the shared image; false before a successful bind or when the
  // server call fails.
  bool read() { return image_ && attached_ && XShmGetImage(d_, pixmap_, image_, 0, 0, AllPlanes); }

  const XImage* image() const { return image_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  // Undoes bind in reverse order and leaves every field unbound, so it can run again, as the
  // destructor does after bind.
  void release() {
    if (attached_) XShmDetach(d_, &shm_);
    attached_ = false;
    if (image_) {
      // Cleared so XDestroyImage does not free the shared segment as if it were heap memory.
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    shm_.shmid = -1;
    if (pixmap_) XFreePixmap(d_, pixmap_);
    pixmap_ = 0;
  }

  Display* d_;
  Window w_;
  Pixmap pixmap_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  std::uint32_t width_ = 0, height_ = 0;
};

// Body of the capture thread. started is set exactly once: empty after setup, or with the problem,
// after which the thread returns without entering the loop.
void capture_thread(std::shared_ptr<WindowGrabSession::Shared> shared, Window w, std::chrono::microseconds interval,
                    WindowFrameHandler on_frame, std::function<void()> on_closed,
                    std::promise<std::string> started) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    started.set_value("geen X-display");
    return;
  }
  {
    XErrorScope scope(d);
    int ev = 0, err = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    std::string problem;
    if (!XCompositeQueryExtension(d, &ev, &err)) problem = "XComposite ontbreekt";
    if (problem.empty() && !XShmQueryVersion(d, &major, &minor, &pixmaps)) problem = "MIT-SHM ontbreekt";
    if (problem.empty()) {
      // StructureNotifyMask brings DestroyNotify and ConfigureNotify, which the loop uses to spot
      // closing and resizing.
      XSelectInput(d, w, StructureNotifyMask);
      XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
      if (scope.failed()) problem = "venster bestaat niet (meer)";
    }
    PixmapReader reader(d, w);
    if (problem.empty() && !reader.bind(scope)) problem = "venster kan niet gelezen worden";
    // Unblocks start; from here on failures no longer reach the caller and end the session
    // instead.
    started.set_value(problem);
    if (problem.empty()) {
      bool closed = false;
      auto next = std::chrono::steady_clock::now();
      while (!shared->stop.load()) {
        bool resized = false;
        // Drains all queued events before reading, so a resize is noticed before the next frame is
        // grabbed.
        while (XPending(d) > 0) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == DestroyNotify && e.xdestroywindow.window == w) closed = true;
          if (e.type == ConfigureNotify && e.xconfigure.window == w &&
              (static_cast<std::uint32_t>(e.xconfigure.width) != reader.width() ||
               static_cast<std::uint32_t>(e.xconfigure.height) != reader.height())) {
            resized = true;
          }
        }
        if (closed) break;
        // Rebinding yields buffers of the new size; if it fails, the window is taken to be gone.
        if (resized && !reader.bind(scope)) {
          scope.clear();
          closed = true;  // gone between the event and the new pixmap
          break;
        }
        if (reader.read()) {
          const XImage* img = reader.image();
          if (!on_frame(reinterpret_cast<const std::uint8_t*>(img->data), reader.width(), reader.height(),
                        static_cast<std::size_t>(img->bytes_per_line))) {
            // A handler returning false ends the session without calling on_closed.
            break;
          }
        } else if (scope.failed()) {
          scope.clear();
          XWindowAttributes attr{};
          if (!XGetWindowAttributes(d, w, &attr) || scope.failed()) {
            closed = true;
            break;
          }
          if (!reader.bind(scope)) scope.clear();
        }
        // Deadlines advance by fixed steps so the rate does not drift with read time; when behind,
        // e.g. a 40 ms interval after a 100 ms stall, next resets to now instead of firing
        // catch-up frames.
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next > now) {
          std::this_thread::sleep_for(next - now);
        } else {
          next = now;
        }
      }
      // Only a destroyed window calls on_closed; a stop request or a false from the handler does
      // not.
      if (closed && on_closed) on_closed();
    }
    scope.clear();
  }
  XCloseDisplay(d);
}

}  // namespace

WindowGrabSession::WindowGrabSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

WindowGrabSession::~WindowGrabSession() { stop(); }

Result<std::unique_ptr<WindowGrabSession>> WindowGrabSession::start(unsigned long window,
                                                                    std::chrono::microseconds interval,
                                                                    WindowFrameHandler on_frame,
                                                                    std::function<void()> on_closed) {
  install_x_error_trap();
  auto shared = std::make_shared<Shared>();
  std::promise<std::string> started;
  auto report = started.get_future();
  shared->thread = std::thread(capture_thread, shared, static_cast<Window>(window), interval, std::move(on_frame),
                               std::move(on_closed), std::move(started));
  // Blocks until the thread has set up or failed; on failure the thread has already returned, so
  // the join is quick.
  const std::string problem = report.get();
  if (!problem.empty()) {
    shared->thread.join();
    return Err{problem};
  }
  // The constructor is private, hence new rather than make_unique.
  return std::unique_ptr<WindowGrabSession>(new WindowGrabSession(std::move(shared)));
}

void WindowGrabSession::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  std::lock_guard<std::mutex> g(shared_->join_mu);
  // A stop called from on_frame or on_closed runs on the capture thread itself and must not join
  // it; the thread then ends at its next stop check. After a join the thread is no longer
  // joinable, so a later call does nothing.
  if (shared_->thread.joinable() && shared_->thread.get_id() != std::this_thread::get_id()) shared_->thread.join();
}

}  // namespace vorlek::platform
