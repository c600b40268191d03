#pragma once

// Whether a window program can open its display, asked before Qt is asked.
// Qt's X platform ends the process with an abort (a core dump, exit code
// 134) when it cannot open its display, and nothing can catch that; a
// display named by a stale DISPLAY (an SSH session whose forwarding is gone,
// a service that inherited it) must instead get a clear word.

#include <optional>
#include <string>

namespace windows {

// The variables that choose the window system.
struct DisplayEnvironment {
  std::string qtPlatform;   // QT_QPA_PLATFORM
  std::string sessionType;  // XDG_SESSION_TYPE
  std::string display;      // DISPLAY

  static DisplayEnvironment current();
};

// True when Qt will use X and nothing else: QT_QPA_PLATFORM exactly "xcb",
// or unset outside a Wayland session (in one, Qt tries Wayland first, and X
// only after it). Only then is the check below Qt's own: a list such as
// "xcb;offscreen" falls back as its user asked, and the other platforms
// report their own failures.
bool usesXAlone(const DisplayEnvironment& environment);

// Empty when the display can be opened, or when Qt does not use X alone;
// otherwise one line that says which display cannot be opened
// ("cannot open display \":99\"").
std::optional<std::string> unopenableDisplay(const DisplayEnvironment& environment = DisplayEnvironment::current());

}  // namespace windows
