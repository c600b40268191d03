#pragma once

// The load generator's clients: non-blocking loopback sockets spread over a
// few worker threads, each with its own epoll. Workers read every byte that
// arrives, split it into lines, check each sender's sequence and count what
// they saw; senders write as much as their socket takes.
//
// Threads: the scenario (main) thread creates clients and reads their
// counters; a client's reading state belongs to the one worker it was given
// to. Counters the main thread looks at are atomics.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench/relay/LineFormat.h"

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
  Client(int fd, std::uint32_t index, bool reads) : fd_(fd), index_(index), reads_(reads) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const noexcept { return fd_; }
  std::uint32_t index() const noexcept { return index_; }
  // The target's port this client is connected to (one of a pool's).
  std::uint16_t targetPort() const noexcept { return targetPort_; }
  bool reads() const noexcept { return reads_; }

  std::atomic<bool> open{true};             // false once EOF or an error was seen
  std::atomic<std::uint64_t> bytes{0};       // every byte received
  std::atomic<std::uint64_t> lines{0};       // well-formed lines received
  std::atomic<std::uint64_t> malformed{0};   // lines that were not one of ours
  std::atomic<std::uint64_t> outOfOrder{0};  // a sender's line that was not its next one
  std::atomic<std::int64_t> lastLineNs{0};   // when the latest line arrived
  // Set by the scenario while the client is quiet; the worker notes the time
  // at which bytes first reach it.
  std::atomic<std::uint64_t> expectedBytes{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::int64_t> completedNs{0};
  std::atomic<std::uint32_t> linesSent{0};  // by the bulk plan, whole lines only
  std::atomic<bool> sendDone{false};

  // Hash of the sequence of lines seen: equal on two clients that saw the
  // same lines in the same order. Read it only after the traffic has ended.
  std::uint64_t orderHash() const noexcept { return orderHash_.load(); }

 private:
  friend class Worker;
  friend class ClientPool;

  void consume(const char* data, std::size_t size, std::int64_t now, LineObserver* observer, int worker);
  void handleLine(std::string_view line, std::int64_t now, LineObserver* observer, int worker);
  void checkSequence(const LineId& id);
  void noteBytes(std::size_t size, std::int64_t now);
  // Writes until the socket is full or the plan is done; true when done.
  bool writeSome();

  int fd_;
  std::uint32_t index_;
  bool reads_;
  std::uint16_t targetPort_ = 0;

  // Worker only.
  std::array<char, kLineBytes> partial_{};
  std::size_t partialLength_ = 0;  // may exceed the array: an overlong line
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nextSeq_;  // sender -> next seq
  std::atomic<std::uint64_t> orderHash_{1469598103934665603ULL};

  // Sending: set by the main thread before writing is switched on.
  BulkPlan plan_;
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
  ClientPool(std::uint16_t port, int workers, LineObserver* observer = nullptr);
  // Clients spread over several ports in turn (relays sharing one chat).
  ClientPool(std::vector<std::uint16_t> ports, int workers, LineObserver* observer = nullptr);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Opens `count` more connections to 127.0.0.1:port (the ports in turn),
  // `batch` at a time,
  // and hands them to the workers once the target has accepted them. A
  // client made with reads=false is never read (a stalled reader).
  ConnectReport connect(std::size_t count, bool reads = true, double timeLimitSeconds = 30.0,
                        std::size_t batch = 8);

  // Starts `count` connects all at once, with no pause for the target's
  // accept queue (a burst), and hands each to the workers as soon as its
  // handshake is done, after calling `onConnected` for it.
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

 private:
  class WorkerSet;
  ConnectReport connectAtOnceImpl(std::size_t count, double timeLimitSeconds,
                                  const std::function<void(Client&)>& onConnected);
  void waitForAcceptedAll(std::int64_t deadline) const;
  std::uint16_t nextPort() noexcept { return ports_[started_++ % ports_.size()]; }
  std::vector<std::uint16_t> ports_;
  std::size_t started_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<WorkerSet> workers_;
};

}  // namespace bench
