#pragma once

// The program runner that both chat programs share: given the check of the
// display, make the application object, make the main window, run the
// event loop until it is closed.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "windows/Display.h"

namespace windows {

using MainWindowFactory = std::function<std::unique_ptr<QWidget>()>;

struct ApplicationOptions {
  // When set, it runs on a thread of its own and returns when the program
  // is asked to end from outside (the relay passes its wait for SIGINT and
  // SIGTERM). The main window is then closed as if by its user; while the
  // start-up error box is open, the box goes and the exit code is 1. The
  // thread is never joined: it may stay blocked until the process ends.
  std::function<void()> waitForEndRequest;
};

// `display` is the program's one check of its display (Display.h), made
// before anything else it starts; it is let go once Qt holds a connection
// of its own. A display that cannot be opened is told on stderr, and the
// exit code is 1. An exception while the window is being made is reported
// as the "Application Error" (reportApplicationError), and the exit code is
// 1. A factory that makes no window (null) has called the start off on a
// request to end: the exit code is then 0, with nothing shown. Otherwise
// the event loop's exit code.
int runApplication(int& argc, char** argv, DisplayProbe& display, const MainWindowFactory& createMainWindow,
                   const ApplicationOptions& options = {});

// Ends a program that will not start for want of something its user must
// mend (a setting that does not parse): `problem`, one line, goes to stderr
// after `program`, the name it was started by, as a bad argument's line
// does, and, when `display` opened, into a box (reportStartRefusal), since
// a program started from a menu has nobody reading its stderr. Returns the
// exit code of a bad argument, once the box is closed.
int refuseToStart(int& argc, char** argv, DisplayProbe& display, const std::string& program,
                  const std::string& problem);

}  // namespace windows
