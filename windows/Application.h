#pragma once

// The program runner that both chat programs share: make the application
// object, make the main window, run the event loop until it is closed.

#include <QWidget>
#include <functional>
#include <memory>

namespace windows {

using MainWindowFactory = std::function<std::unique_ptr<QWidget>()>;

// An exception while the window is being made is shown in the
// "Application Error" box, and the program then ends with exit code 1.
int runApplication(int& argc, char** argv, const MainWindowFactory& createMainWindow);

}  // namespace windows
