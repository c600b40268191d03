#pragma once

// The relay's connection to the engine (NATS with JetStream), and its
// JetStream context: one link at a time. The client library keeps a link
// up on its own: when the node it talks to goes, it tries the others (the
// URLs given and those the engine names) again and again, without end, and
// the subscriptions and requests go on through whichever node it reaches.
// A node that is there but no longer serves the chat's stream (cut off from
// the other nodes, which chat on) is another matter, which the library
// cannot see: the relay's watch (StreamWatch.h) then moves the relay to
// another node with moveTo(), a new link, and the old one closes.
//
// Whoever uses the link holds it (link(), a shared pointer) for the call,
// so that a move closes it under nobody: a request on it then fails at
// once, and is tried again on the new one.
//
// With tls:// URLs every link is TLS or nothing, the engine's certificate
// checked against the CA given (else the system's) and against the host
// name of the URL; the library does all of it. Credentials, when given, go
// with every connect.
//
// Threads: the library runs its own per link (reading, flushing,
// reconnecting, and one that calls the connection callbacks). Those
// callbacks only note that the link changed and call `onLinkChange`, which
// must return at once and take no lock but for a moment. mutex_ guards
// which link is the relay's, held for moments, never with another lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/ThreadSafety.h"
#include "server/cluster/ClusterSettings.h"
#include "server/cluster/Nats.h"

namespace server::cluster {

class Engine {
  struct Hooks;

 public:
  // Time a JetStream request (and a publish) waits for its answer.
  static constexpr std::chrono::milliseconds kRequestWait{2000};
  // The pause before a step of the relay's start (connecting, readying the
  // chat's stream, starting its consumer) is tried again.
  static constexpr std::chrono::milliseconds kStartRetry{250};

  // One connection to a node and its JetStream context.
  class Link {
   public:
    explicit Link(std::function<void()> onLinkChange);
    // close(), then the connection's end.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    jsCtx* jetStream() const noexcept { return jetStream_.get(); }
    // True while the connection is up (not reconnecting, not closed).
    bool up() const;
    // The URL of the node it is connected to now; empty when none.
    std::string node() const;
    // Every node it knows of: the URLs it was given and those the engine told.
    std::vector<std::string> nodes() const;
    // Why it is not up, for a message: no node reachable (the library tries
    // again), or the library gave the link up for good, which it does when a
    // node refuses the relay's credentials twice in a row.
    std::string whyDown() const;
    // Requests that wait fail at once, subscriptions end, and no callback
    // comes after the library's "closed" one (waited for, a little while).
    void close();

   private:
    friend class Engine;
    natsStatus open(natsOptions* options);

    std::unique_ptr<Hooks> hooks_;  // what the library's callbacks reach
    nats::Connection connection_;
    nats::Context jetStream_;
  };

  // Connects to one node of the settings' URLs, trying all of them again
  // until `deadline`; throws EngineUnavailable naming the URLs, at once
  // when the engine refuses the relay, or StartCancelled once `stop` is
  // requested.
  Engine(const ClusterSettings& settings, std::chrono::steady_clock::time_point deadline,
         std::function<void()> onLinkChange, const StopRequest& stop = StopRequest::never());
  // close(), then the link's end.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The relay's link now; hold it for as long as the call that uses it.
  std::shared_ptr<Link> link() const EXCLUDES(mutex_);

  // True while the relay's link is up; why it is not (Link::whyDown()).
  bool linked() const { return link()->up(); }
  std::string whyUnlinked() const { return link()->whyDown(); }
  // The nodes the relay knows of: the URLs given and those the engine told.
  std::size_t knownNodes() const;
  const std::vector<std::string>& urls() const noexcept { return urls_; }
  // Every known node but the one the relay's link is on.
  std::vector<std::string> otherNodes() const;

  // A link of its own to the node at `url` alone, for a question: it never
  // reconnects. Nothing when it cannot be made within `wait`.
  std::shared_ptr<Link> probe(const std::string& url, std::chrono::milliseconds wait) const;
  // The relay's link moves to the node at `url` (and to the others after
  // it, should that one go too); the old link closes. False when no link
  // can be made now, or once closed.
  bool moveTo(const std::string& url) EXCLUDES(mutex_);

  // Closes the relay's link for good (Link::close()).
  void close() EXCLUDES(mutex_);

 private:
  static nats::Options optionsFor(const ClusterSettings& settings, Hooks& hooks);
  enum class Reach {
    AnyNode,        // any of the servers, tried in a random order, and again when it goes
    TheFirstFirst,  // the same, tried in their order
    OnlyTheFirst,   // the first server alone, never again
  };
  // A link as `reach` says, each server given `wait` to answer; nothing,
  // and why in `status`, when none did.
  std::shared_ptr<Link> connect(const std::vector<std::string>& servers, std::chrono::milliseconds wait, Reach reach,
                                natsStatus& status) const;

  const ClusterSettings settings_;
  const std::vector<std::string>& urls_ = settings_.urls;
  const std::function<void()> onLinkChange_;
  mutable net::Mutex mutex_;
  std::shared_ptr<Link> link_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace server::cluster
