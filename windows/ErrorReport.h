#pragma once

// The application's error report: what the user sees when a handler of a
// window fails. Handlers throw; the code that calls them from the event loop
// wraps the call in runReported(), which catches and reports, and the
// program goes on.
//
// A box waits for OK without holding up the event loop: the handler that
// failed returns at once, and timers and sockets go on being served behind
// the box (a chat window keeps reading, so that its relay never drops it
// as a reader that stopped). Only one box shows at a time: a report that
// comes while one is open waits its turn and shows when that one is gone,
// in the order they came.

#include <QString>

class QCoreApplication;
class QWidget;
#include <exception>
#include <string_view>
#include <utility>

namespace windows {

// A box owned by `owner`, the window the report is for, and centred over
// it, so that with several windows open the user can tell which one speaks:
// modal for the whole application, stop icon, one OK button, the
// application title as caption, the message after the full-stop rule.
// The same text goes to standard error at once, so that a log shows it
// too. Returns without waiting for OK; while another box is open, the box
// waits its turn (and is dropped should its owner go first). `message` is
// UTF-8.
void showErrorReport(QWidget& owner, std::string_view message);

// From now on, reports that come once the application has begun to quit
// (its last window closed) are dropped: nobody is left to read them, and a
// wait given up because of the quitting is no error of the user's.
void dropReportsOnceQuitting(QCoreApplication& application);

// True while an error report is open (its box waits for OK).
bool errorReportOpen() noexcept;

// The reports that wait for the open box to go.
int errorReportsWaiting() noexcept;

// Runs a handler of `owner`; an exception that escapes it is reported over
// `owner`, not passed on.
template <class Handler>
void runReported(QWidget& owner, Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (const std::exception& error) {
    showErrorReport(owner, error.what());
  }
}

// The last-resort box for a failure while a program starts, before its
// window exists: captioned "Application Error", it names the kind of the
// error, the program's file name and the message.
void showApplicationError(const QString& kind, const QString& programFile, const QString& message);

// The report of a failed start: the box above, except on a platform that
// shows nothing to anyone (offscreen, minimal), where the box would wait
// for an OK nobody can give; there the same text goes to stderr only.
void reportApplicationError(const QString& kind, const QString& programFile, const QString& message);

// The box of a program that refuses to start (a setting it cannot use),
// before any window exists: titled like the program's reports, stop icon,
// OK; it returns once OK is pressed. Not on a platform that shows nothing
// to anyone (offscreen, minimal). `text` is UTF-8 and goes nowhere else.
void reportStartRefusal(std::string_view text);

}  // namespace windows
