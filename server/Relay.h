#pragma once

// The relay: every non-empty line that any client sends goes to every
// connected client, the sender included, all of them in one common order.
// Holds no window; the relay program's window and its service mode both run
// one of these.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/Report.h"
#include "net/TcpServer.h"
#include "net/ThreadSafety.h"
#include "server/Broadcaster.h"
#include "server/cluster/ClusterSettings.h"

namespace server {

namespace cluster {
class ChatLink;
struct Sender;
}

// How a relay is doing, for its service manager's status line.
struct RelayStatus {
  std::size_t clients = 0;
  std::uint64_t lines = 0;           // relayed to its clients since it started
  std::optional<bool> engineLinked{};  // with a chat: whether the engine is reached
};

// Where a relay listens, and, with --cluster, the engine and the chat it
// shares with other relays; how many connections one address may hold;
// where its lines for the admin go, who hears how it is doing, and what may
// call its start off.
struct RelaySettings {
  net::Endpoint address{};
  std::optional<cluster::ClusterSettings> cluster{};
  // At most this many connections from one address at a time; 0: any number.
  std::size_t maxPerAddress = 0;
  // The relay's one report sink: its connections' drops and refusals, a
  // listener in trouble, the engine away or back. None: nowhere. A relay's
  // process passes stderr (runRelayProcess).
  net::Report report{};
  // Told how the relay is doing every statusInterval while it runs; none:
  // nobody, and no thread for it.
  std::function<void(const RelayStatus&)> status{};
  std::chrono::milliseconds statusInterval{3000};
  // A stop asked while the relay joins its chat's engine calls the start off
  // (cluster::StartCancelled); none: a start is waited out.
  const cluster::StopRequest* stop = nullptr;
};

class Relay {
 public:
  // Starts listening on `port` of every IPv4 address at once; throws what
  // activation throws.
  explicit Relay(std::uint16_t port);
  // The same on one address (or "::" for IPv6 and IPv4 both).
  explicit Relay(const net::Endpoint& address);
  // With a cluster, the relay first joins the chat's stream in the engine
  // (throwing cluster::EngineUnavailable when it cannot within 10 s, and
  // cluster::StartCancelled as soon as settings.stop is requested),
  // then listens; its clients' lines then go through the stream
  // (ChatLink.h).
  explicit Relay(const RelaySettings& settings);
  // Ends the connections first, when shutdown() has not: their threads use
  // the broadcaster. A relay whose threads outlive that wait cannot be torn
  // down under them, and a destructor has nobody to tell: so a program ends
  // its relay with shutdown() first and decides what a time-out means
  // (endRelay(), RelayProcess.h). Reached here, the time-out ends the
  // process with std::terminate.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const noexcept { return IdTCPServer1.port(); }

  // Connections that get every line sent now (accepted and not yet gone).
  std::size_t connectionCount() { return broadcaster_.memberCount(); }

  // The clients, the lines relayed so far, and with a chat the engine's link.
  RelayStatus status();

  // Orderly end of every connection (with a chat, then of the link to the
  // engine: bounded, ChatLink::close()), after the last status; throws
  // TerminateThreadTimeout when
  // their threads do not leave in time. What then becomes of the process is
  // not the relay's to say: endRelay() (RelayProcess.h) decides it for every
  // program that runs one. False when lines its clients sent were lost at
  // the end (the engine did not take them in time; said on stderr).
  bool shutdown();

 private:
  // Called again and again by every connection thread.
  void IdTCPServer1Execute(net::PeerThread& thread);
  // One client's batch to every client: by the broadcast, or through the
  // chat's stream when the relay shares a chat.
  void relay(std::string_view wire);
  // As the calling thread's own sender, or as `sender` (Broadcaster::Pace).
  void broadcast(std::string_view wire);
  void broadcast(std::string_view wire, const std::shared_ptr<Broadcaster::Pace>& sender);
  // What the chat's consumer delivers, each part as its original sender.
  void broadcastFromStream(std::string_view wire, const std::vector<cluster::Sender>& senders);
  const std::shared_ptr<Broadcaster::Pace>& paceOf(const std::string& sender);
  // The status thread: tells settings.status how the relay is doing, once
  // an interval, until stopStatus().
  void tellStatus(const std::function<void(const RelayStatus&)>& status, std::chrono::milliseconds interval)
      EXCLUDES(statusMutex_);
  void stopStatus() EXCLUDES(statusMutex_);

  const net::Report report_;
  std::atomic<std::uint64_t> lines_{0};
  Broadcaster broadcaster_;  // outlives the connections' threads
  net::ThreadMgrDefault IdThreadMgrDefault1;
  net::TcpServer IdTCPServer1;
  std::unique_ptr<cluster::ChatLink> chat_;  // goes first: its consumer feeds broadcaster_
  // The chat's senders, each a pace of its own: the consumer's thread's.
  std::unordered_map<std::string, std::shared_ptr<Broadcaster::Pace>> streamSenders_;

  // The status thread's end; its lock is held for moments, never with another.
  net::Mutex statusMutex_;
  std::condition_variable statusWake_;
  bool statusEnding_ GUARDED_BY(statusMutex_) = false;
  std::thread statusThread_;
};

}  // namespace server
