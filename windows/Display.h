#pragma once

// Whether a window program can open its display, asked before Qt is asked.
// Qt's X platform ends the process with an abort (a core dump, exit code
// 134) when it cannot open its display, and nothing can catch that; a
// display named by a stale DISPLAY (an SSH session whose forwarding is gone,
// a service that inherited it) must instead get a clear word.

#include <optional>
#include <string>

struct xcb_connection_t;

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

// The display opened as Qt's X platform would open it, and held open while
// this lives. An X server that has no other client resets itself when its
// last client leaves, and a connection made during the reset fails (Xvfb
// refused about one in eight that came straight after); a probe that closed
// at once would leave Qt to connect into the reset it caused. So keep the
// probe until Qt has its own connection.
class DisplayProbe {
 public:
  explicit DisplayProbe(const DisplayEnvironment& environment = DisplayEnvironment::current());
  ~DisplayProbe();
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;

  // Empty when the display opened, or when Qt does not use X alone;
  // otherwise one line that says which display cannot be opened
  // ("cannot open display \":99\"").
  const std::optional<std::string>& problem() const { return problem_; }

  // Lets the display go; for once Qt holds a connection of its own.
  void close();

 private:
  std::optional<std::string> problem_;
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace windows
