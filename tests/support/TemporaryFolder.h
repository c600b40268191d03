#pragma once

// Files a test makes for itself: a folder under /tmp that goes, with all it
// holds, when the test is done, the files written into it, and Unix sockets
// bound at a path in it (or connected to one).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

class TemporaryFolder {
 public:
  // "/tmp/PREFIX-" and six characters that make it new.
  explicit TemporaryFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes `text` to `relative` inside the folder, making its folders.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const std::filesystem::path written = path_ / relative;
    std::filesystem::create_directories(written.parent_path());
    std::ofstream(written, std::ios::binary) << text;
    return written;
  }

 private:
  std::filesystem::path path_;
};

// A Unix socket of `type` on which `step` (bind or connect) to `path`
// succeeded; -1 when that failed, the socket closed again and errno left as
// the failure set it. Throws when the path does not fit.
template <typename Step>
int unixSocketAt(const std::string& path, int type, Step step) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || step(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t{sizeof address}) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A Unix socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound at `path`; the
// caller closes it. Throws when it cannot be made.
inline int boundUnixSocket(const std::string& path, int type) {
  const int fd = unixSocketAt(path, type, ::bind);
  if (fd < 0) throw std::runtime_error("cannot bind a socket at " + path);
  return fd;
}

// A Unix socket of `type` connected to the one at `path`; the caller closes
// it. Throws, saying why, when it cannot be made.
inline int connectedUnixSocket(const std::string& path, int type) {
  const int fd = unixSocketAt(path, type, ::connect);
  if (fd < 0) throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace testing_support
