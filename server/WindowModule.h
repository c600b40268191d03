#pragma once

// The relay's window lives in a module of its own, modules/ServerWindow.so
// beside the program, loaded only when a display is wanted. So the program itself
// needs no more of Qt than its core: a relay host installs no widgets,
// fonts or desktop theme, and a machine that has the module (the Debian
// package of the chat window brings it) shows the relay's window "Form1".

#include <memory>
#include <string>

#include "server/RelayProcess.h"

namespace server {

// What the module gives the program: the relay's home in its window, or
// why there is none (one line: the module is missing, or the display
// cannot be opened), in which case the relay runs as a service.
struct WindowOffer {
  std::unique_ptr<RelayHome> home;
  std::string problem;
};

// The module's file, from the program's folder: in a folder of its own, as
// modules are, out of the way of the libraries' search.
inline constexpr const char* kWindowModuleFile = "modules/ServerWindow.so";

// The module's one entry point, by a plain name: it checks the display
// (argc and argv go on to Qt's application object) and fills `offer`.
inline constexpr const char* kWindowModuleEntry = "lanchat_relay_window";
extern "C" {
using WindowModuleEntry = void(int& argc, char** argv, WindowOffer& offer);
}

// Loads the module beside the running program and asks it for a window.
// The module stays loaded until the process ends.
WindowOffer offerWindow(int& argc, char** argv);

}  // namespace server
