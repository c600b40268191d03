#pragma once

// Files a test makes for itself: a folder under /tmp that goes, with all it
// holds, when the test is done, the files written into it, and Unix sockets
// bound at a path in it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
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

// A Unix socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound at `path`; the
// caller closes it. Throws when it cannot be made.
inline int boundUnixSocket(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  throw std::runtime_error("cannot bind a socket at " + path);
}

}  // namespace testing_support
