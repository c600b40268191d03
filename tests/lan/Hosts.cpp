/*
 * Makes, addresses, probes and removes test hosts by running `ip` and `nft` as child processes.
 * Commands go through run(), and its callers decide what a failure means: a runtime_error, a
 * NetworkUnavailable that lets a test skip, or nothing at all on removal. namespaceFor() ends a
 * name with the process id, which removeLeftoversIn() later reads back to tell whether the maker
 * still lives.
 */
#include "tests/lan/Hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "tests/support/Desktop.h"
#include "tests/support/Wait.h"

namespace lan_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> commandOn(const Host& host, const std::vector<std::string>& command) {
  std::vector<std::string> inside{"ip", "netns", "exec", host.name};
  inside.insert(inside.end(), command.begin(), command.end());
  return inside;
}

OnHost::OnHost(const Host& host) {
  // setns() moves only the calling thread, so the way back is read from thread-self; /proc/self
  // would show the main thread's network. An OnHost must end on the thread that made it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open((hosts::kNamespaces / host.name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) {
    // No destructor follows a throwing constructor, so the descriptor is closed here.
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error("cannot enter the network of " + host.name);
  }
}

OnHost::~OnHost() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

std::string outputOn(const Host& host, const std::vector<std::string>& command) {
  return hosts::run(commandOn(host, command)).output;
}

void removeLeftoversIn(const fs::path& folder, const std::string& pattern,
                       const std::function<void(const fs::path&)>& remove) {
  const std::regex named(pattern);
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, match, named)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1]));
    // Signal 0 only asks whether the process exists. An errno other than ESRCH, such as EPERM for
    // another user's process, means it is still there, so its entry stays.
    if (::kill(owner, 0) != 0 && errno == ESRCH) remove(entry.path());
  }
}

namespace hosts {
namespace {

// Each namespace's own /etc files, which `ip netns exec` puts in place.
const fs::path kEtcNetns = "/etc/netns";

}  // namespace

Outcome run(const std::vector<std::string>& command) {
  // The command's words arrive as "$@", so none needs quoting; the last "sh" fills $0, or the
  // command's first word would be lost.
  std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), command.begin(), command.end());
  const auto result = testing_support::runCommand(shell, 20s);
  return {result.exitCode == 0, result.output};
}

void runOrThrow(const std::vector<std::string>& command) {
  const Outcome outcome = run(command);
  if (!outcome.ok) {
    std::string line;
    for (const auto& word : command) line += word + " ";
    throw std::runtime_error(line + "failed: " + outcome.output);
  }
}

std::string namespaceFor(const std::string& role) { return "lanchat-" + role + "-" + std::to_string(::getpid()); }

void checkNamespacesPossible() {
  if (::geteuid() != 0) throw NetworkUnavailable("network namespaces need root (CI runs as root)");
  if (!testing_support::onPath({"ip"}) && !testing_support::installPackages({"iproute2"}))
    throw NetworkUnavailable("`ip` (iproute2) is missing and cannot be installed here");
}

void makeNamespace(const std::string& name) {
  const Outcome made = run({"ip", "netns", "add", name});
  if (!made.ok) throw NetworkUnavailable("cannot create a network namespace here: " + made.output);
  // A new namespace starts with its loopback down. A failure here is a runtime_error, as the
  // namespace itself could be made.
  runOrThrow({"ip", "-n", name, "link", "set", "lo", "up"});
}

void removeNamespace(const std::string& name) noexcept {
  try {
    run({"ip", "netns", "delete", name});
    std::error_code ignored;
    // `ip netns delete` leaves the /etc/netns folder of that name in place.
    fs::remove_all(kEtcNetns / name, ignored);
  } catch (...) {
  }
}

void removeLeftoverNamespaces(const std::string& pattern) {
  removeLeftoversIn(kNamespaces, pattern, [](const fs::path& left) { removeNamespace(left.filename().string()); });
}

void addAddresses(const Host& host, const std::string& end, const std::string& ipv4, const std::string& ipv6) {
  // The /24 also gives the host a direct route to the others on its cable, with no gateway.
  runOrThrow({"ip", "-n", host.name, "address", "add", ipv4 + "/24", "dev", end});
  if (!ipv6.empty()) runOrThrow({"ip", "-n", host.name, "address", "add", ipv6 + "/64", "dev", end, "nodad"});
  runOrThrow({"ip", "-n", host.name, "link", "set", end, "up"});
}

// A cable's end reports a carrier a moment after both ends are up, and gets
// its queue a moment after that; until then its first packets are dropped
// (queue "noop") and a connect waits for a retransmission.
void waitForCarrier(const Host& host, const std::string& end) {
  const auto up = [&] {
    const std::string link = run({"ip", "-n", host.name, "-o", "link", "show", end}).output;
    return link.find("LOWER_UP") != std::string::npos && link.find("qdisc noop") == std::string::npos;
  };
  // A device that does not exist never shows LOWER_UP, so it too ends in this time-out.
  if (!testing_support::waitUntil(up, 10s, 20ms)) throw std::runtime_error("no carrier on " + end + " in " + host.name);
}

void checkRules(const Host& host, const std::string& rules) {
  if (!testing_support::onPath({"nft"}) && !testing_support::installPackages({"nftables"}))
    throw NetworkUnavailable("nftables (`nft`) is missing and cannot be installed here");
  // --check validates the rules without loading them, so the host stays uncut.
  const Outcome checked = run(commandOn(host, {"nft", "--check", rules}));
  if (!checked.ok) throw NetworkUnavailable("nftables cannot drop a host's traffic here: " + checked.output);
}

}  // namespace hosts

}  // namespace lan_tests
