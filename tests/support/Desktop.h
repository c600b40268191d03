#pragma once

// A desktop for whole-program tests: a private X server (Xvfb) and the
// xdotool commands that drive windows on it the way a person would.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Process.h"

struct xcb_connection_t;  // <xcb/xcb.h>, for those that speak X themselves

namespace testing_support {

struct CommandResult {
  std::optional<int> exitCode;  // nothing when it had to be killed
  std::string output;           // standard output
};

// Runs a program found on PATH with `args`, waiting at most `limit`.
CommandResult runCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::string& display = {});

// True when every named program is on PATH.
bool onPath(const std::vector<std::string>& programs);

// Installs Debian packages when running as root or with password-less sudo;
// false when that is not possible or fails.
bool installPackages(const std::vector<std::string>& packages);

// Empty when Xvfb and xdotool are on PATH (installed first when missing and
// that is possible); otherwise why a test on a private desktop cannot run.
std::string whyNoDesktop();

// The X atom (an xcb_atom_t) named `name`; with `onlyIfExists`, XCB_ATOM_NONE
// when no client made it yet. Nothing when the server gave no answer.
std::optional<std::uint32_t> internAtom(xcb_connection_t* connection, const char* name, bool onlyIfExists = false);

class VirtualDisplay {
 public:
  // What the server does when its last client leaves. An X server resets
  // then, as a desktop's does, and refuses connections made during the
  // reset; tests keep it up, so that no step of theirs lands in one, unless
  // the reset is what they test.
  enum class WhenIdle { KeepGoing, Reset };

  // Starts Xvfb on a free display number; throws when it does not come up.
  explicit VirtualDisplay(WhenIdle whenIdle = WhenIdle::KeepGoing);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // e.g. ":7"
  // A child's environment for this display, and no other (no Wayland, Qt's
  // usual platform).
  Environment environment() const;

  // xdotool with `args` on this display; its output, trimmed.
  std::string xdotool(const std::vector<std::string>& args) const;
  // The shown windows whose title is exactly `title`.
  std::vector<std::string> windowsTitled(const std::string& title) const;
  // A shown window titled `title` that is not among `known`, found within
  // `limit`; empty when none came.
  std::string newWindowTitled(const std::string& title, const std::vector<std::string>& known,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // A click at a point inside a window, then the typed text (any script).
  void clickAt(const std::string& window, int x, int y) const;
  void type(const std::string& text) const;
  // Gives `window` the keyboard focus and waits until it has it.
  void focus(const std::string& window) const;
  void key(const std::string& keyName) const;
  // Closes `window` as its user would, through the window manager's request.
  void close(const std::string& window) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testing_support
