#include "windows/Display.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace windows {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Opens the display and closes it again, as Qt's X platform would open it.
bool canOpenX(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool opened = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return opened;
}

}  // namespace

DisplayEnvironment DisplayEnvironment::current() {
  return {variable("QT_QPA_PLATFORM"), variable("XDG_SESSION_TYPE"), variable("DISPLAY")};
}

bool usesXAlone(const DisplayEnvironment& environment) {
  if (!environment.qtPlatform.empty()) return environment.qtPlatform == "xcb";
  return environment.sessionType != "wayland";
}

std::optional<std::string> unopenableDisplay(const DisplayEnvironment& environment) {
  if (!usesXAlone(environment)) return std::nullopt;
  if (environment.display.empty()) return "cannot open a display: DISPLAY is not set";
  if (canOpenX(environment.display)) return std::nullopt;
  return "cannot open display \"" + environment.display + "\"";
}

}  // namespace windows
