#pragma once

// The relay's one connection to the engine (NATS with JetStream), and its
// JetStream context. The client library keeps it up on its own: when the
// node it talks to goes, it tries the others (the URLs given and those the
// engine names) again and again, without end, and the subscriptions and
// requests go on through whichever node it reaches.
//
// With tls:// URLs the link is TLS or nothing, the engine's certificate
// checked against the CA given (else the system's) and against the host
// name of the URL; the library does all of it. Credentials, when given, go
// with every connect.
//
// Threads: the library runs its own (reading, flushing, reconnecting, and
// one that calls the connection callbacks). Those callbacks only note that
// the link changed and call `onLinkChange`, which must return at once and
// take no lock but for a moment.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/cluster/ClusterSettings.h"
#include "server/cluster/Nats.h"

namespace server::cluster {

class Engine {
 public:
  // Time a JetStream request (and a publish) waits for its answer.
  static constexpr std::chrono::milliseconds kRequestWait{2000};
  // The pause before a step of the relay's start (connecting, readying the
  // chat's stream, starting its consumer) is tried again.
  static constexpr std::chrono::milliseconds kStartRetry{250};

  // Connects to one node of the settings' URLs, trying all of them again
  // until `deadline`; throws EngineUnavailable naming the URLs, at once
  // when the engine refuses the relay.
  Engine(const ClusterSettings& settings, std::chrono::steady_clock::time_point deadline,
         std::function<void()> onLinkChange);
  // close(), then the connection's end.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  jsCtx* jetStream() const noexcept { return jetStream_.get(); }

  // True while the connection is up (not reconnecting).
  bool linked() const;
  // Why it is not, for a message: no node reachable (the library tries
  // again), or the library gave the link up for good, which it does when a
  // node refuses the relay's credentials twice in a row.
  std::string whyUnlinked() const;
  // The nodes the relay knows of: the URLs given and those the engine told.
  std::size_t knownNodes() const;
  const std::vector<std::string>& urls() const noexcept { return urls_; }

  // Closes the connection: requests that wait fail at once, subscriptions
  // end, and no callback comes after the library's "closed" one (waited
  // for, a little while).
  void close();

 private:
  struct Hooks;
  static nats::Options optionsFor(const ClusterSettings& settings, Hooks& hooks);

  std::vector<std::string> urls_;
  std::unique_ptr<Hooks> hooks_;  // what the library's callbacks reach
  nats::Connection connection_;
  nats::Context jetStream_;
};

}  // namespace server::cluster
