#include "windows/Display.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace windows {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

DisplayEnvironment DisplayEnvironment::current() {
  return {variable("QT_QPA_PLATFORM"), variable("XDG_SESSION_TYPE"), variable("DISPLAY")};
}

bool usesXAlone(const DisplayEnvironment& environment) {
  if (!environment.qtPlatform.empty()) return environment.qtPlatform == "xcb";
  return environment.sessionType != "wayland";
}

DisplayProbe::DisplayProbe(const DisplayEnvironment& environment) {
  if (!usesXAlone(environment)) return;
  if (environment.display.empty()) {
    problem_ = "cannot open a display: DISPLAY is not set";
    return;
  }
  connection_ = xcb_connect(environment.display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_) != 0) {
    close();
    problem_ = "cannot open display \"" + environment.display + "\"";
  }
}

DisplayProbe::~DisplayProbe() { close(); }

void DisplayProbe::close() {
  // xcb_connect returns an error object, never null, and that too is freed.
  if (connection_) xcb_disconnect(connection_);
  connection_ = nullptr;
}

}  // namespace windows
