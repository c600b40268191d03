#pragma once

// The load generator's clients: non-blocking loopback sockets spread over a
// few worker threads, each with its own epoll. Workers read every byte that
// arrives, split it into deliveries by the target's framing (Wire.h), check
// each sender's sequence and count what they saw; senders write as much as
// their socket takes.
//
// Threads: the scenario (main) thread creates clients and reads their
// counters; a client's reading and writing state belongs to the one worker
// it was given to. Counters the main thread looks at are atomics. The main
// thread writes to a socket only one line at a time, while its client sends
// no plan (sendLine); the worker's answers to the target's PINGs are as
// small, and a socket with room takes each small send whole.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/relay/LineFormat.h"
#include "bench/relay/Wire.h"

namespace bench {

class Client;

// Told about every well-formed line, on the worker that read it.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void onLine(Client& client, const LineId& id, std::int64_t arrivedNs, int worker) = 0;
};

// A sender's plan: lines [0, lineCount) or until stopNs, whichever is first.
struct BulkPlan {
  std::uint32_t sender = 0;
  std::uint32_t lineCount = std::numeric_limits<std::uint32_t>::max();
  std::int64_t stopNs = std::numeric_limits<std::int64_t>::max();
};

class Client {
 public:
  Client(int fd, std::uint32_t index, bool reads, Wire wire = Wire())
      : fd_(fd), index_(index), reads_(reads), wire_(wire), reader_(wire.protocol()) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const noexcept { return fd_; }
  std::uint32_t index() const noexcept { return index_; }
  // The target's port this client is connected to (one of a pool's).
  std::uint16_t targetPort() const noexcept { return targetPort_; }
  bool reads() const noexcept { return reads_; }

  std::atomic<bool> open{true};             // false once EOF or an error was seen
  // The target has answered the greeting (NATS: the PONG after SUB), so it
  // delivers to this client; at once for lines.
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> bytes{0};       // wire bytes of every delivery received
  std::atomic<std::uint64_t> lines{0};       // well-formed lines received
  std::atomic<std::uint64_t> malformed{0};   // deliveries that were not one of ours
  std::atomic<std::uint64_t> outOfOrder{0};  // a sender's line that was not its next one
  std::atomic<std::int64_t> lastLineNs{0};   // when the latest line arrived
  // Set by the scenario while the client is quiet; the worker notes the time
  // at which bytes first reach it.
  std::atomic<std::uint64_t> expectedBytes{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::int64_t> completedNs{0};
  std::atomic<std::uint32_t> linesSent{0};  // by the bulk plan, whole lines only
  std::atomic<bool> sendDone{false};

  // Hash of the sequence of lines seen since the last resetOrder(): equal on
  // two clients that saw the same lines in the same order. Reset it and
  // read it only while no line is on its way to the client.
  std::uint64_t orderHash() const noexcept { return orderHash_.load(); }
  void resetOrder() noexcept { orderHash_.store(kOrderSeed); }

 private:
  friend class Worker;
  friend class ClientPool;

  static constexpr std::uint64_t kOrderSeed = 1469598103934665603ULL;

  void consume(const char* data, std::size_t size, std::int64_t now, LineObserver* observer, int worker);
  void handleLine(const LineId& id, std::int64_t now, LineObserver* observer, int worker);
  void checkSequence(const LineId& id);
  void noteBytes(std::uint64_t size, std::int64_t now);
  // Sends the greeting; false when the socket did not take it whole.
  bool greet();
  // Owes a PONG for each PING read; sends them at once unless a plan is
  // sending, which puts them between two of its batches.
  void answerPings();
  // Writes until the socket is full or the plan is done; true when done.
  bool writeSome();
  // The next batch into pending_: PONGs owed, then the plan's next lines;
  // false when there is nothing to send.
  bool refill();

  int fd_;
  std::uint32_t index_;
  bool reads_;
  Wire wire_;
  std::uint16_t targetPort_ = 0;

  // Worker only.
  FrameReader reader_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nextSeq_;  // sender -> next seq
  std::atomic<std::uint64_t> orderHash_{kOrderSeed};
  std::uint32_t pongsOwed_ = 0;
  std::string pongTail_;  // the part of a PONG the socket did not take

  // The plan, set by the main thread before it posts it; the worker takes
  // it over at its next batch.
  BulkPlan postedPlan_;
  std::atomic<bool> planPosted_{false};

  // Sending, worker only.
  BulkPlan plan_;
  bool planned_ = false;
  std::uint32_t nextLine_ = 0;
  std::vector<char> pending_;
  std::size_t pendingBegin_ = 0;
};

struct ConnectReport {
  std::size_t connected = 0;
  std::size_t refused = 0;  // ECONNREFUSED
  std::size_t failed = 0;   // any other error, or no answer in time
  double seconds = 0;
};

class ClientPool {
 public:
  ClientPool(std::uint16_t port, int workers, LineObserver* observer = nullptr, Wire wire = Wire());
  // Clients spread over several ports in turn (relays sharing one chat).
  ClientPool(std::vector<std::uint16_t> ports, int workers, LineObserver* observer = nullptr, Wire wire = Wire());
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Opens `count` more connections to 127.0.0.1:port (the ports in turn),
  // `batch` at a time, greets the target on each, and hands them to the
  // workers once the target has accepted them; then waits, within the
  // limit, until the target has answered every reader's greeting. A client
  // made with reads=false is never read (a stalled reader).
  ConnectReport connect(std::size_t count, bool reads = true, double timeLimitSeconds = 30.0,
                        std::size_t batch = 8);

  // Starts `count` connects all at once, with no pause for the target's
  // accept queue (a burst), and hands each to the workers as soon as its
  // handshake is done and the greeting has gone, after calling
  // `onConnected` for it.
  template <class OnConnected>
  ConnectReport connectAtOnce(std::size_t count, double timeLimitSeconds, OnConnected onConnected) {
    return connectAtOnceImpl(count, timeLimitSeconds, [&](Client& c) { onConnected(c); });
  }

  std::size_t size() const noexcept { return clients_.size(); }
  Client& client(std::size_t i) { return *clients_[i]; }
  const std::vector<std::unique_ptr<Client>>& clients() const noexcept { return clients_; }

  // Starts `client` writing by `plan` on its worker.
  void startSending(Client& client, const BulkPlan& plan);

  // One line from the calling thread; false when the socket would block.
  bool sendLine(Client& client, const LineId& id);

  std::uint16_t port() const noexcept { return ports_.front(); }
  const Wire& wire() const noexcept { return wire_; }

 private:
  class WorkerSet;
  ConnectReport connectAtOnceImpl(std::size_t count, double timeLimitSeconds,
                                  const std::function<void(Client&)>& onConnected);
  void waitForAcceptedAll(std::int64_t deadline) const;
  void waitForReady(std::int64_t deadline) const;
  // Makes a client of a connected socket: greeted, and counted in `report`.
  Client& adopt(int fd, bool reads, ConnectReport& report);
  std::uint16_t nextPort() noexcept { return ports_[started_++ % ports_.size()]; }
  std::vector<std::uint16_t> ports_;
  Wire wire_;
  std::size_t started_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<WorkerSet> workers_;
};

}  // namespace bench
