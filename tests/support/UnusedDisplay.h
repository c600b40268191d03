#pragma once

// A display name that no X server serves here, as a stale DISPLAY names
// one: the socket and the lock file of its number are both missing. And the
// same for Wayland: a runtime directory whose sockets a test chooses.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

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
  WaylandRuntimeDirectory() {
    char pattern[] = "/tmp/chat-wayland-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no runtime directory for a test");
    path_ = pattern;
  }
  ~WaylandRuntimeDirectory() {
    for (const int fd : listening_) ::close(fd);
    for (const std::string& name : sockets_) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  WaylandRuntimeDirectory(const WaylandRuntimeDirectory&) = delete;
  WaylandRuntimeDirectory& operator=(const WaylandRuntimeDirectory&) = delete;

  const std::string& path() const { return path_; }

  // The socket `name`, listened on for as long as this lives.
  void listen(const std::string& name) { listening_.push_back(bound(name)); }
  // The socket `name` with nobody behind it.
  void leaveStale(const std::string& name) { ::close(bound(name)); }

 private:
  int bound(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string file = path_ + "/" + name;
    file.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("cannot make the socket " + file);
    sockets_.push_back(name);
    return fd;
  }

  std::string path_;
  std::vector<std::string> sockets_;
  std::vector<int> listening_;
};

}  // namespace testing_support
