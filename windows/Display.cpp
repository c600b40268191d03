/*
 * Works out from the environment, and by trying the displays themselves, whether a window can
 * open. DisplayEnvironment::current takes the variables once, platformsQtTries turns them into an
 * ordered list, and the DisplayProbe constructor walks that list until a platform gives no reason
 * against it. Only when each one gives a reason are the reasons joined into problem_. The probe
 * owns connection_, which is either null or still to be disconnected.
 */
#include "windows/Display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace windows {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Keeps a variable set to nothing apart from one that is not set, which variable() turns into the
// same empty string.
std::optional<std::string> variableIfSet(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A platform of the list without its arguments ("xcb:arg" is xcb), lowered,
// as Qt reads it.
std::string baseName(std::string entry) {
  // Without a colon, find() gives npos, and erase(npos) would throw; the minimum makes it the
  // string's end, where nothing is erased.
  entry.erase(std::min(entry.find(':'), entry.size()));
  std::transform(entry.begin(), entry.end(), entry.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return entry;
}

// The prefix also takes in names such as "wayland-egl".
bool isWayland(const std::string& platform) { return platform.starts_with("wayland"); }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Whether something listens on the Unix socket at `path`. A compositor whose
// backlog is full still answers.
bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating null, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a full backlog shows up at once as EAGAIN instead of holding up the
  // start.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // errno is read before close(), which may change it.
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
  ::close(fd);
  return answered;
}

}  // namespace

DisplayEnvironment DisplayEnvironment::current() {
  return {variable("QT_QPA_PLATFORM"), variable("XDG_SESSION_TYPE"), variable("DISPLAY"),
          variableIfSet("WAYLAND_DISPLAY"), variable("XDG_RUNTIME_DIR"), variableIfSet("WAYLAND_SOCKET").has_value()};
}

std::vector<std::string> platformsQtTries(const DisplayEnvironment& environment) {
  if (environment.qtPlatform.empty()) {
    if (environment.sessionType == "wayland" || environment.waylandDisplay) return {"wayland", "xcb"};
    return {"xcb"};
  }
  std::vector<std::string> platforms;
  std::string_view rest = environment.qtPlatform;
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    // With no semicolon left, substr(0, npos) takes the whole rest. "xcb;" gives "xcb" and then an
    // empty name, which the probe leaves to Qt like any platform it does not know.
    platforms.push_back(baseName(std::string(rest.substr(0, semicolon))));
    if (semicolon == std::string_view::npos) return platforms;
    rest.remove_prefix(semicolon + 1);
  }
}

DisplayProbe::DisplayProbe(const DisplayEnvironment& environment) {
  std::string unopened;
  for (const std::string& platform : platformsQtTries(environment)) {
    std::optional<std::string> why;
    if (platform == "xcb")
      why = openX(environment);
    else if (isWayland(platform))
      why = askWayland(environment);
    if (!why) return;  // opened, or Qt's own to try
    unopened += (unopened.empty() ? "cannot open " : ", nor ") + *why;
  }
  problem_ = unopened;
}

DisplayProbe::~DisplayProbe() { close(); }

void DisplayProbe::close() {
  // xcb_connect returns an error object, never null, and that too is freed.
  if (connection_) xcb_disconnect(connection_);
  // The null makes a second call harmless: the destructor calls close() again after runApplication
  // has done so.
  connection_ = nullptr;
}

std::optional<std::string> DisplayProbe::openX(const DisplayEnvironment& environment) {
  if (environment.display.empty()) return "a display: DISPLAY is not set";
  connection_ = xcb_connect(environment.display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_) == 0) return std::nullopt;
  // Frees the failed connection before the next platform is tried, since another "xcb" in the list
  // would overwrite the pointer.
  close();
  return "display " + quoted(environment.display);
}

// Where Wayland's client library connects: WAYLAND_DISPLAY (by default
// "wayland-0"), inside XDG_RUNTIME_DIR unless it is a path of its own.
std::optional<std::string> DisplayProbe::askWayland(const DisplayEnvironment& environment) {
  if (environment.waylandSocketGiven) return std::nullopt;
  // Only an unset variable gets the default; one set to nothing keeps its empty name.
  const std::string name = environment.waylandDisplay.value_or("wayland-0");
  const std::string what = "Wayland display " + quoted(name);
  if (name.starts_with('/')) return socketAnswers(name) ? std::nullopt : std::optional(what);
  // A relative directory is treated like a missing one.
  if (!environment.runtimeDirectory.starts_with('/')) return what + ": XDG_RUNTIME_DIR is not set";
  return socketAnswers(environment.runtimeDirectory + "/" + name) ? std::nullopt : std::optional(what);
}

}  // namespace windows
