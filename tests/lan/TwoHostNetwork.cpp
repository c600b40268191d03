#include "tests/lan/TwoHostNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/Desktop.h"
#include "tests/support/Wait.h"

namespace lan_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "lanchat-";
// The cable's ends, named inside their own namespaces (so never clashing).
constexpr const char* kRelayEnd = "to-chat";
constexpr const char* kChatEnd = "to-relay";
// Where `ip netns` keeps the namespaces and each one's own /etc files.
const fs::path kNamespaces = "/run/netns";
const fs::path kEtcNetns = "/etc/netns";

struct Outcome {
  bool ok;
  std::string output;
};

// Runs `command` (bounded), its stderr folded into its stdout.
Outcome run(const std::vector<std::string>& command) {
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

std::string nameFor(const char* role, pid_t pid) { return kPrefix + std::string(role) + "-" + std::to_string(pid); }

void removeNamespace(const std::string& name) noexcept {
  try {
    run({"ip", "netns", "delete", name});
    std::error_code ignored;
    fs::remove_all(kEtcNetns / name, ignored);
  } catch (...) {
  }
}

// A run killed before its destructor (a CTest timeout) leaves its
// namespaces behind; they are recognised by a process id that is gone.
void removeLeftovers() {
  static const std::regex ours("lanchat-(relay|chat)-([0-9]+)");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kNamespaces, error)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, match, ours)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[2]));
    if (::kill(owner, 0) != 0 && errno == ESRCH) removeNamespace(name);
  }
}

}  // namespace

TwoHostNetwork::TwoHostNetwork() {
  if (::geteuid() != 0) throw NetworkUnavailable("network namespaces need root (CI runs as root)");
  if (!testing_support::onPath({"ip"}) && !testing_support::installPackages({"iproute2"}))
    throw NetworkUnavailable("`ip` (iproute2) is missing and cannot be installed here");
  removeLeftovers();
  relay_ = {nameFor("relay", ::getpid()), kRelayIPv4, kRelayIPv6};
  chat_ = {nameFor("chat", ::getpid()), kChatIPv4, kChatIPv6};
  const Outcome made = run({"ip", "netns", "add", relay_.name});
  if (!made.ok) throw NetworkUnavailable("cannot create a network namespace here: " + made.output);
  relayMade_ = true;
  try {
    build();
  } catch (...) {
    tearDown();
    throw;
  }
}

TwoHostNetwork::~TwoHostNetwork() { tearDown(); }

void TwoHostNetwork::build() {
  runOrThrow({"ip", "netns", "add", chat_.name});
  chatMade_ = true;
  // Created right inside the two namespaces: the machine's own network
  // never sees the cable.
  runOrThrow({"ip", "link", "add", kRelayEnd, "netns", relay_.name, "type", "veth", "peer", "name", kChatEnd,
              "netns", chat_.name});
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}}) {
    runOrThrow({"ip", "-n", host->name, "link", "set", "lo", "up"});
    runOrThrow({"ip", "-n", host->name, "address", "add", host->ipv4 + "/24", "dev", end});
    runOrThrow({"ip", "-n", host->name, "address", "add", host->ipv6 + "/64", "dev", end, "nodad"});
    runOrThrow({"ip", "-n", host->name, "link", "set", end, "up"});
  }
  waitForCarrier();
  writeNameConfiguration();
}

// A veth end reports a carrier a moment after both ends are up; until then
// its first packets are dropped and a connect waits for a retransmission.
void TwoHostNetwork::waitForCarrier() const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const auto& [host, end] : {std::pair{&relay_, kRelayEnd}, std::pair{&chat_, kChatEnd}}) {
    const auto up = [&, host = host, end = end] {
      return run({"ip", "-n", host->name, "-o", "link", "show", end}).output.find("state UP") != std::string::npos;
    };
    if (!testing_support::waitUntil(up, testing_support::timeLeft(deadline), 20ms))
      throw std::runtime_error(std::string("no carrier on ") + end + " in " + host->name);
  }
}

// The chat host resolves names from its own hosts file only: the machine's
// name servers are out of its reach, and a lookup that tried them would fail
// as a temporary failure rather than as an unknown name.
void TwoHostNetwork::writeNameConfiguration() {
  const fs::path dir = kEtcNetns / chat_.name;
  fs::create_directories(dir);
  const std::string nameService = "hosts: files\n";
  std::ofstream(dir / "nsswitch.conf") << nameService;
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 localhost\n"
                               << relay_.ipv4 << " " << kRelayHostName << "\n";
  const Outcome seen = run(on(chat_, {"cat", "/etc/nsswitch.conf"}));
  if (!seen.ok || seen.output != nameService)
    throw std::runtime_error("the chat host does not get its own name service configuration: " + seen.output);
}

void TwoHostNetwork::tearDown() noexcept {
  if (chatMade_) removeNamespace(chat_.name);
  if (relayMade_) removeNamespace(relay_.name);
  chatMade_ = relayMade_ = false;
  // Fails, as it should, while other namespaces have files there; an empty
  // one means nothing to `ip`.
  std::error_code ignored;
  fs::remove(kEtcNetns, ignored);
}

std::vector<std::string> TwoHostNetwork::on(const Host& host, const std::vector<std::string>& command) {
  std::vector<std::string> inside{"ip", "netns", "exec", host.name};
  inside.insert(inside.end(), command.begin(), command.end());
  return inside;
}

OnHost::OnHost(const Host& host) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open((kNamespaces / host.name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) {
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error("cannot enter the network of " + host.name);
  }
}

OnHost::~OnHost() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

std::string outputOn(const Host& host, const std::vector<std::string>& command) {
  return run(TwoHostNetwork::on(host, command)).output;
}

}  // namespace lan_tests
