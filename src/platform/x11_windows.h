// The top-level windows of the X display as the window manager lists them
// (_NET_CLIENT_LIST, else the root window's children), each with its
// process id (_NET_WM_PID), title and size, and the program names a
// process goes by.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlek::platform {

struct TopLevelWindow {
  unsigned long id = 0;  // the X window
  pid_t pid = 0;         // 0 when the window does not say
  std::string title;
  std::int32_t x = 0;  // on the root window
  std::int32_t y = 0;
  std::uint32_t width = 0;  // the window's own area, without the manager's frame
  std::uint32_t height = 0;
  bool viewable = false;  // mapped, and its parents too
  bool tool = false;      // a dock, toolbar, utility, menu, splash or desktop window
};

// In the manager's order (oldest first). Empty without a display.
std::vector<TopLevelWindow> list_top_level_windows();

// The names process `pid` goes by, lower-cased: the file name of its
// program (/proc/PID/exe) and of its first argument, where Wine and Proton
// games show their "game.exe" ("C:\\Games\\game.exe" gives "game.exe").
std::vector<std::string> process_names(pid_t pid);

}  // namespace vorlek::platform
