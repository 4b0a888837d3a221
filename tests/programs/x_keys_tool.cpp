// Key helper for the hotkey tests, on the display in DISPLAY:
//   x_keys_tool grab KEYSYM...   grabs the keys on the root window (another
//                                program holding them), prints "grabbed", waits
//   x_keys_tool tap KEYSYM       an XTest tap (as xdotool sends it); prints the
//                                wall-clock milliseconds just before it
//   x_keys_tool press KEYSYM MS  a key press of MS milliseconds that comes from
//                                the server's own keyboard device, not from
//                                the XTest device: what a real keyboard sends
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const std::string mode = argv[1];
  if (mode == "grab") {
    for (int i = 2; i < argc; ++i) {
      const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[i]));
      for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(d, code, lock, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
      }
    }
    XSync(d, False);
    std::puts("grabbed");
    std::fflush(stdout);
    while (true) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }
  if (mode == "tap") {
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XSync(d, False);
    std::printf("%lld\n", static_cast<long long>(ms));
    return 0;
  }
  if (mode == "press" && argc >= 4) {
    int n = 0;
    XDeviceInfo* info = XListInputDevices(d, &n);
    XID id = 0;
    for (int i = 0; i < n; ++i) {
      if (info[i].use == IsXExtensionKeyboard && std::strstr(info[i].name, "XTEST") == nullptr) id = info[i].id;
    }
    XDevice* dev = id ? XOpenDevice(d, id) : nullptr;
    if (!dev) return 3;
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
    XTestFakeDeviceKeyEvent(d, dev, code, True, nullptr, 0, 0);
    XFlush(d);
    usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    XTestFakeDeviceKeyEvent(d, dev, code, False, nullptr, 0, 0);
    XSync(d, False);
    return 0;
  }
  return 1;
}
