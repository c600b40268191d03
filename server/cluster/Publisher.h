#pragma once

// Sends the outbox's lines to the chat's stream, one message at a time, in
// the order the relay read them, and removes each from the outbox once the
// engine has acknowledged it.
//
// One message is in flight for the whole relay: it carries whatever whole
// lines had come in (at most kMessageBytes) while the one before it was on
// its way. A message that fails (a node gone, no stream leader yet, the
// whole engine away) is tried again, the same message under the same id,
// until it is stored, so every client's lines keep their order and a
// message whose acknowledgement was lost is stored once: the engine drops a
// second copy of an id it has seen within its duplicate window. A message
// still unacknowledged after most of that window is first looked for in the
// stream itself, through the relay's own consumer, which sees every message
// stored (and tells which of them are this relay's: Witness.h).
//
// A relay's lines do not run ahead of its own broadcast by more than
// kMessagesAhead messages: the publisher waits for the relay's consumer to
// deliver them first, so that a flood from one client is paced by that
// relay's slowest reader, as without a cluster (the outbox fills, then the
// flooder's socket). Relays behind others catch up from the stream, which
// holds the chat for its age and byte limit.
//
// When the engine takes no lines for longer than kOutageGrace (a node
// failing over takes less), one line says so on stderr, and one more when
// it takes them again.
//
// Thread: one of its own. It holds no lock while it waits for the engine;
// mutex_ guards only its end (taken for moments by the thread that stops
// it), and is never held with the outbox's lock or the witness's. It waits
// for the consumer on the witness, which the consumer signals as it
// delivers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "net/ThreadSafety.h"
#include "server/cluster/Engine.h"
#include "server/cluster/EngineOutbox.h"
#include "server/cluster/Witness.h"

namespace server::cluster {

class Publisher {
 public:
  using Report = std::function<void(const std::string&)>;
  static constexpr std::size_t kMessageBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kOutageGrace{1000};
  static constexpr std::uint64_t kMessagesAhead = 16;

  struct Where {
    std::string stream;
    std::string subject;
    std::chrono::nanoseconds duplicates;  // the stream's duplicate window
    // Tests only: the first acknowledgements are taken for failures, as when
    // a node dies after storing a message and before answering.
    int acksToLose = 0;
  };

  // Message ids come from `witness` (Witness::idFor).
  Publisher(Engine& engine, EngineOutbox& outbox, Witness& witness, Where where, Report report);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Lets the thread send what the (closed) outbox still holds for at most
  // `drain`, then end; waits for its end for `drain` and a little at most.
  // A thread still waiting for an acknowledgement then ends once the
  // engine's connection closes.
  void stop(std::chrono::milliseconds drain) EXCLUDES(mutex_);

  // Since when the engine has taken no message (or answered no look while
  // lines waited); nothing while all is well.
  std::optional<std::chrono::steady_clock::time_point> failingSince() const;

 private:
  // These wait for the engine: never under mutex_.
  void run() EXCLUDES(mutex_);
  // A message as it goes: its lines, and who sent them (sendersHeader()).
  struct Outgoing {
    std::string lines;
    std::string senders;
  };
  bool sendUntilStored(const Outgoing& message, std::uint64_t number) EXCLUDES(mutex_);
  enum class Found { Yes, No, Unknown };
  Found storedAlready(std::uint64_t number) EXCLUDES(mutex_);
  bool publish(const Outgoing& message, const std::string& id, std::string& error) EXCLUDES(mutex_);
  void waitForOwnBroadcast(std::uint64_t number) EXCLUDES(mutex_);
  void checkIdleLink() EXCLUDES(mutex_);
  void noteTrouble(const std::string& reason);
  void noteStored();
  bool stopRequested() EXCLUDES(mutex_);
  bool pastDrain() EXCLUDES(mutex_);
  std::chrono::steady_clock::time_point drainEnd() EXCLUDES(mutex_);
  void nap(std::chrono::milliseconds length) EXCLUDES(mutex_);

  Engine& engine_;
  EngineOutbox& outbox_;
  Witness& witness_;
  const Where where_;
  const Report report_;

  // The thread's own view of the engine.
  std::uint64_t number_ = 0;
  int acksToLose_;
  std::optional<std::chrono::steady_clock::time_point> troubleSince_;
  bool announced_ = false;
  std::atomic<std::chrono::steady_clock::rep> failingSince_{0};  // troubleSince_, for the watch; 0: none
  std::atomic<bool> stopAsked_{false};  // stopping_, for the waits on the witness

  net::Mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point drainUntil_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace server::cluster
