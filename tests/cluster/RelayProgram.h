#pragma once

// The real relay program, headless (or with its window on `env`'s display),
// on a free port of 127.0.0.1, sharing
// a chat through an engine; and the plain TCP clients the tests chat with,
// reading on threads of their own so that none falls behind while the
// relays write to all of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/ChatCheck.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeer.h"

namespace cluster_tests {

class RelayProgram {
 public:
  // On `port` (free: see freePorts()); `more` arguments follow the chat's
  // (--cluster-auth FILE, ...).
  RelayProgram(std::uint16_t port, const std::string& urls, const std::string& chat = "lanchat",
               const std::vector<std::string>& more = {},
               const testing_support::Environment& env = testing_support::kNoDisplay)
      : port_(port), process_(command(port, urls, chat, more), env) {}

  // It joins the engine first, then listens.
  bool listening(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing_support::waitForListener(port_, limit);
  }
  std::uint16_t port() const noexcept { return port_; }
  testing_support::Process& process() noexcept { return process_; }
  std::string stderrText() { return process_.stderrText(); }

 private:
  static std::vector<std::string> command(std::uint16_t port, const std::string& urls, const std::string& chat,
                                          const std::vector<std::string>& more) {
    std::vector<std::string> words{SERVER_PATH, testing_support::loopbackAt(port), "--cluster", urls, "--chat", chat};
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }

  std::uint16_t port_;
  testing_support::Process process_;
};

// Each peer reads until it holds `bytes` (or `limit` passes), then for a
// while longer, which catches a line that comes twice.
inline std::vector<std::string> readOnThreads(std::vector<testing_support::TestPeer>& peers, std::size_t bytes,
                                              std::chrono::milliseconds limit) {
  onThreads(peers.size(), [&](std::size_t i) {
    peers[i].readBytes(bytes, limit);
    peers[i].readFor(std::chrono::milliseconds(300));
  });
  std::vector<std::string> received;
  for (const auto& peer : peers) received.push_back(peer.received);
  return received;
}

// Clients for `relays`: `perRelay` on each, in turn (client i on relay
// i % relays.size()).
template <class Relays>
std::vector<testing_support::TestPeer> clientsOf(const Relays& relays, std::size_t perRelay) {
  std::vector<testing_support::TestPeer> peers;
  for (std::size_t k = 0; k < perRelay; ++k)
    for (const auto& relay : relays) peers.emplace_back(relay->port());
  return peers;
}

// One line from the first client, which every client must get: then every
// relay lists its clients, and the chat runs through the engine. What it
// read is forgotten.
inline bool settled(std::vector<testing_support::TestPeer>& peers) {
  const std::string probe = "settle\r\n";
  peers.front().send(probe);
  bool all = true;
  for (auto& peer : peers) {
    all = peer.readBytes(probe.size(), std::chrono::seconds(20)) == probe && all;
    peer.received.clear();
  }
  return all;
}

}  // namespace cluster_tests
