/*
 * Reads a process's CPU time, memory, threads and descriptors, and the state of TCP sockets, from
 * /proc text files and a netlink socket. Each query opens its source afresh and keeps nothing
 * between calls, so callers compare successive results themselves. The process may change or end
 * during a read, hence most queries return nullopt when their source gives no answer.
 */
#include "bench/relay/ProcStats.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

std::optional<std::int64_t> firstNumberIn(const std::string& path) {
  std::ifstream in(path);
  std::int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// utime + stime from /proc/<pid>/stat, which counts whole clock ticks.
std::optional<std::int64_t> statCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is taken because the name may itself contain one; everything after it has a fixed
  // layout.
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  // Skipping the ')' and a space makes the first word read field 3, the state. That is why the
  // loop counts from 3 and finds utime at 14 and stime at 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second each tick is 10,000,000 ns, so shorter differences do not show in this
  // fallback.
  return (utime + stime) * (1000000000LL / ticks);
}

constexpr unsigned kTcpListen = 10;  // TCP_LISTEN in the kernel's numbering

// Descriptor that closes itself.
struct OwnedFd {
  // Closes on each return path of the function holding it; a negative fd from a failed open is
  // left alone.
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool sendListenerDump(int fd) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask of states, not a state: 1 << 10 asks for listeners only, which keeps the dump
  // short.
  message.request.idiag_states = 1u << kTcpListen;
  return ::send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
}

}  // namespace

std::optional<unsigned> acceptQueueLength(std::uint16_t port) {
  OwnedFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;
  const timeval timeout{1, 0};  // the kernel answers at once; never wait long
  ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!sendListenerDump(diag.fd)) return std::nullopt;
  std::optional<unsigned> queued;
  alignas(nlmsghdr) char buffer[16384];
  for (int round = 0; round < 64; ++round) {  // a dump of listeners is a few messages
    const ssize_t got = ::recv(diag.fd, buffer, sizeof buffer, 0);
    // On a timeout or error the answer is whatever was found so far, nullopt if no listener
    // matched yet.
    if (got <= 0) return queued;
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return queued;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // For a listening socket the kernel reports the current accept queue length as its rqueue.
      // The port comes in network byte order, hence ntohs.
      if (ntohs(socket->id.idiag_sport) == port) queued = socket->idiag_rqueue;
    }
  }
  return queued;
}

std::optional<std::int64_t> processCpuNs(pid_t pid) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir) return std::nullopt;
  std::int64_t total = 0;
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The first number in schedstat is the time spent on the CPU in ns. A thread that ends between
    // the listing and this open is skipped, and threads that ended earlier are not in the sum, so
    // a later total can be smaller than an earlier one.
    if (auto ns = firstNumberIn(taskDir + "/" + entry->d_name + "/schedstat")) {
      total += *ns;
      any = true;
    }
  }
  ::closedir(dir);
  // A sum of zero is still a valid answer, so a separate flag decides whether to fall back to the
  // tick counts.
  return any ? std::optional(total) : statCpuNs(pid);
}

std::optional<std::int64_t> residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::int64_t kib = 0;
      in >> kib;
      return kib;
    }
    // Drops the rest of the line, so that the next word read is again a key and not part of a
    // value.
    in.ignore(1 << 16, '\n');
  }
  // Reached when the file cannot be opened, or has no VmRSS line, as for a zombie.
  return std::nullopt;
}

namespace {

// Entries of a /proc directory, "." and ".." not counted.
std::optional<std::int64_t> entriesIn(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::optional<std::vector<std::string>> descriptorTargets(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> targets;
  while (const dirent* entry = ::readdir(dir)) {
    // The listing's own descriptor is among them while it reads.
    if (entry->d_name[0] == '.' || (pid == ::getpid() && std::atoi(entry->d_name) == ::dirfd(dir))) continue;
    char target[256] = {};
    const ssize_t length = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length bounds the string. An entry whose link cannot be
    // read, perhaps just closed, stays in the list with "?".
    targets.push_back(std::string(entry->d_name) + " " + (length > 0 ? std::string(target, length) : "?"));
  }
  ::closedir(dir);
  // Text order, not numeric: "10 ..." comes before "5 ...". A stable order is what makes two
  // listings comparable.
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::optional<std::int64_t> threadCount(pid_t pid) { return entriesIn("/proc/" + std::to_string(pid) + "/task"); }

bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  // A file that is gone reads as empty text, so no ')' is found and the process counts as ended.
  // Otherwise the character two past the ')' is the state: Z is a zombie, X is dead.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

std::optional<bool> tcpEstablished(std::uint16_t localPort, std::uint16_t remotePort) {
  FILE* file = std::fopen("/proc/net/tcp", "r");
  if (!file) return std::nullopt;
  char line[512];
  bool found = false;
  if (!std::fgets(line, sizeof line, file)) found = false;  // skips the header
  while (!found && std::fgets(line, sizeof line, file)) {
    unsigned localAddr = 0, local = 0, remoteAddr = 0, remote = 0, state = 0;
    // The skipped %*d is not counted, so a full match gives 5. Ports are in hex here: 1F90 is
    // 8080.
    if (std::sscanf(line, " %*d: %x:%x %x:%x %x", &localAddr, &local, &remoteAddr, &remote, &state) != 5) {
      continue;
    }
    found = local == localPort && remote == remotePort && state == 0x01;  // TCP_ESTABLISHED
  }
  std::fclose(file);
  return found;
}

}  // namespace bench
