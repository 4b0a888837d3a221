/*
 * Lists the X display's monitors through XRandR, one DisplayOutput each with its desktop
 * rectangle, rounded refresh rate and primary flag, or a single whole-screen entry when no monitor
 * list is available. monitor_refresh finds the mode shown by the CRTC of the monitor's first
 * output and derives its rate from that mode's timings. After the display connection is closed, a
 * pass over the list leaves exactly one primary in any non-empty list.
 */
#include "platform/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>

#include <fmt/format.h>

namespace vorlek::platform {
namespace {

// Refresh rate of the mode the monitor's first output shows, rounded.
std::uint32_t monitor_refresh(Display* d, XRRScreenResources* res, const XRRMonitorInfo& m) {
  if (!res || m.noutput < 1) return 0;
  std::uint32_t hz = 0;
  XRROutputInfo* out = XRRGetOutputInfo(d, res, m.outputs[0]);
  if (out && out->crtc) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, out->crtc)) {
      for (int i = 0; i < res->nmode; ++i) {
        const XRRModeInfo& mode = res->modes[i];
        if (mode.id != crtc->mode || mode.hTotal == 0 || mode.vTotal == 0) continue;
        double v_total = mode.vTotal;
        if (mode.modeFlags & RR_DoubleScan) v_total *= 2;
        if (mode.modeFlags & RR_Interlace) v_total /= 2;
        // Rate is dot clock over pixels per frame: a 148500000 Hz clock with hTotal 2200 and
        // vTotal 1125 gives 60.0, rounded to 60; double scan doubles the lines per frame and
        // interlace halves them.
        double rate = static_cast<double>(mode.dotClock) / (mode.hTotal * v_total);
        // A rate outside 0..1000 Hz leaves the result at 0, meaning unknown.
        if (rate > 0 && rate < 1000) hz = static_cast<std::uint32_t>(std::lround(rate));
      }
      XRRFreeCrtcInfo(crtc);
    }
  }
  if (out) XRRFreeOutputInfo(out);
  return hz;
}

}  // namespace

std::vector<DisplayOutput> enum_display_outputs() {
  std::vector<DisplayOutput> list;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return list;
  int event_base = 0, error_base = 0;
  Window root = DefaultRootWindow(d);
  int count = 0;
  XRRMonitorInfo* monitors = nullptr;
  // Without the extension, or when XRRGetMonitors returns null, the branch below takes the whole
  // screen instead.
  if (XRRQueryExtension(d, &event_base, &error_base)) monitors = XRRGetMonitors(d, root, True, &count);
  if (monitors) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      DisplayOutput o;
      o.adapter_index = 0;
      o.output_index = static_cast<std::uint32_t>(i);
      o.id = fmt::format("a{}o{}", o.adapter_index, o.output_index);
      o.x = m.x;
      o.y = m.y;
      o.width = m.width;
      o.height = m.height;
      // res may be null here; monitor_refresh then answers 0.
      o.refresh_hz = monitor_refresh(d, res, m);
      o.primary = m.primary != 0;
      list.push_back(o);
    }
    if (res) XRRFreeScreenResources(res);
    XRRFreeMonitors(monitors);
  } else {
    // No RandR: the whole screen is the one display.
    DisplayOutput o;
    o.id = "a0o0";
    o.width = DisplayWidth(d, DefaultScreen(d));
    o.height = DisplayHeight(d, DefaultScreen(d));
    o.primary = true;
    list.push_back(o);
  }
  XCloseDisplay(d);

  // Exactly one primary: XRandR's own, else the one at 0,0, else the first.
  bool seen = false;
  for (DisplayOutput& o : list) {
    // Only the first monitor flagged primary keeps the flag; later ones are cleared.
    if (o.primary && seen) o.primary = false;
    seen = seen || o.primary;
  }
  if (!seen) {
    for (DisplayOutput& o : list) {
      if (o.x == 0 && o.y == 0) {
        o.primary = true;
        seen = true;
        break;
      }
    }
  }
  if (!seen && !list.empty()) list.front().primary = true;
  return list;
}

}  // namespace vorlek::platform
