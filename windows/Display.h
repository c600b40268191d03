#pragma once

// Whether a window program can open its display, asked before Qt is asked.
// Qt ends the process with an abort (a core dump, exit code 134) when none
// of the window systems it tries opens, and nothing can catch that; a
// display named by a stale DISPLAY or WAYLAND_DISPLAY (an SSH session whose
// forwarding is gone, a desktop session that has ended, a service that
// inherited either) must instead get a clear word.

#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace windows {

// The variables that choose the window system.
struct DisplayEnvironment {
  // Each has a default, so that a test names only the variables it sets.
  std::string qtPlatform = {};   // QT_QPA_PLATFORM
  std::string sessionType = {};  // XDG_SESSION_TYPE
  std::string display = {};      // DISPLAY
  // WAYLAND_DISPLAY; set, even to nothing, it has Qt try Wayland first.
  std::optional<std::string> waylandDisplay = {};
  std::string runtimeDirectory = {};  // XDG_RUNTIME_DIR, where a Wayland display's socket lives
  bool waylandSocketGiven = false;    // WAYLAND_SOCKET: a connection made for the program

  static DisplayEnvironment current();
};

// The window systems Qt tries, in its order, each until one opens:
// QT_QPA_PLATFORM's list when it is set; otherwise Wayland first when the
// session is a Wayland one or WAYLAND_DISPLAY is set, then X ("xcb").
std::vector<std::string> platformsQtTries(const DisplayEnvironment& environment);

// The display opened as Qt would open it, and an X display held open while
// this lives. Qt's platforms are tried in Qt's order: X and Wayland here,
// the first that opens ending the check; any other platform is left to Qt,
// which reports its own failures (or falls back as its list asks).
//
// An X server that has no other client resets itself when its last client
// leaves, and a connection made during the reset fails (Xvfb refused about
// one in eight that came straight after); a probe that closed at once would
// leave Qt to connect into the reset it caused. So keep the probe until Qt
// has its own connection. A Wayland compositor does not reset: its socket
// is only asked whether it answers.
class DisplayProbe {
 public:
  explicit DisplayProbe(const DisplayEnvironment& environment = DisplayEnvironment::current());
  ~DisplayProbe();
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;

  // Empty when a display opened, or when Qt has a platform of its own left
  // to try; otherwise one line that says which displays cannot be opened
  // ("cannot open display \":99\"", "cannot open Wayland display
  // \"wayland-1\", nor display \":99\"").
  const std::optional<std::string>& problem() const { return problem_; }

  // Lets the display go; for once Qt holds a connection of its own.
  void close();

 private:
  // Each returns why its display cannot be opened, or nothing once it is.
  std::optional<std::string> openX(const DisplayEnvironment& environment);
  static std::optional<std::string> askWayland(const DisplayEnvironment& environment);

  std::optional<std::string> problem_;
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace windows
