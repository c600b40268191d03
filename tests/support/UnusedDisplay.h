#pragma once

// A display name that no X server serves here, as a stale DISPLAY names
// one: the socket and the lock file of its number are both missing. And the
// same for Wayland: a runtime directory whose sockets a test chooses.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace testing_support {

inline std::string unusedDisplay() {
  for (int number = 99; number < 999; ++number) {
    const std::string n = std::to_string(number);
    struct stat info{};
    if (::stat(("/tmp/.X11-unix/X" + n).c_str(), &info) != 0 && ::stat(("/tmp/.X" + n + "-lock").c_str(), &info) != 0)
      return ":" + n;
  }
  throw std::runtime_error("every display number is taken");
}

// A runtime directory of a test's own (XDG_RUNTIME_DIR), where a Wayland
// display's socket lives: empty at first, so that a WAYLAND_DISPLAY named
// in it is stale. A test may put in it a socket that a compositor listens
// on, or one left behind by a compositor that has gone.
class WaylandRuntimeDirectory {
 public:
  WaylandRuntimeDirectory() = default;
  ~WaylandRuntimeDirectory() {
    for (const int fd : listening_) ::close(fd);
  }
  WaylandRuntimeDirectory(const WaylandRuntimeDirectory&) = delete;
  WaylandRuntimeDirectory& operator=(const WaylandRuntimeDirectory&) = delete;

  std::string path() const { return folder_.path().string(); }

  // The socket `name`, listened on for as long as this lives.
  void listen(const std::string& name) {
    const int fd = boundUnixSocket(folder_.file(name), SOCK_STREAM);
    listening_.push_back(fd);
    if (::listen(fd, 4) != 0) throw std::runtime_error("cannot listen on " + folder_.file(name));
  }
  // The socket `name` with nobody behind it.
  void leaveStale(const std::string& name) { ::close(boundUnixSocket(folder_.file(name), SOCK_STREAM)); }

 private:
  TemporaryFolder folder_{"chat-wayland"};
  std::vector<int> listening_;
};

}  // namespace testing_support
