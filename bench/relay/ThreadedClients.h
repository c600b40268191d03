#pragma once

// Clients that each run on a thread of their own, for the scenarios and the
// soak that need a client to behave in one particular way over time: read
// promptly and chat, flood, or read at a fixed pace. Each owns its socket
// from construction; close() ends the thread and closes the socket, and the
// destructor does it when nobody did.
//
// Threads: the owner (a scenario) calls the methods; the client's thread
// alone reads and writes the socket. Counters are atomics, the line tracker
// is read under the client's lock.
//
// Each speaks its target's protocol (Wire.h): a reader's tracker knows it,
// a flooder is told. A PING from the target is answered between two whole
// lines (a flooder: after its burst).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/relay/LineTracker.h"
#include "bench/relay/RawSocket.h"
#include "bench/relay/Wire.h"

namespace bench {

// The thread a client runs on, and the mark that tells it to end.
class ClientThread {
 public:
  template <class Body>
  void start(Body body) {
    thread_ = std::thread(std::move(body));
  }
  // Marks the end and waits for the thread to see it.
  void stop() {
    closing_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool closing() const noexcept { return closing_.load(); }

 private:
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Reads as soon as anything arrives; with a non-zero interval it also sends
// a numbered line (seq 0, 1, ...) that often.
class PromptClient {
 public:
  PromptClient(int fd, std::uint32_t sender, Millis interval, LineTracker tracker = LineTracker());
  ~PromptClient();
  PromptClient(const PromptClient&) = delete;
  PromptClient& operator=(const PromptClient&) = delete;

  int fd() const noexcept { return fd_; }
  void start();
  // Before start(): reads what has arrived, without waiting.
  void readNow();
  // Sends no further line.
  void stopSending() { sending_.store(false); }
  // Ends the thread; an orderly close (our FIN, then the relay's) unless
  // the relay has ended the connection already.
  void close();

  template <class Look>
  auto withTracker(Look look) {
    std::lock_guard lock(mutex_);
    return look(tracker_);
  }

  std::atomic<std::uint64_t> sent{0};  // lines numbered [0, sent) have gone out whole
  std::atomic<bool> dropped{false};    // the other side ended the connection first
  std::atomic<bool> endedByReset{false};  // ... with a reset rather than a FIN
  std::atomic<std::int64_t> droppedNs{0};
  std::atomic<bool> sendFailed{false};
  std::atomic<bool> endedOrderly{false};

 private:
  void run();
  bool readLocked();
  void sendNext(std::chrono::steady_clock::time_point& next);

  int fd_;
  std::uint32_t sender_;
  Millis interval_;
  Wire wire_;
  std::atomic<bool> sending_{true};
  std::mutex mutex_;
  LineTracker tracker_;  // guarded by mutex_
  ClientThread thread_;
};

// Sends bursts of numbered lines as fast as the other side takes them, a
// pause after each, and reads whatever comes back as fast as it comes, so
// that nobody has reason to drop it. A burst is always finished in whole
// lines, also when told to stop.
class Flooder {
 public:
  // Bursts of burstBytes / 64 lines, `bursts` at most (0: until
  // stopSending()).
  Flooder(int fd, std::uint32_t sender, std::size_t burstBytes, Millis pause, std::uint64_t bursts = 0,
          Protocol protocol = Protocol::Lines);
  ~Flooder();
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  void start();
  void stopSending() { sending_.store(false); }
  void close();

  std::atomic<std::uint64_t> linesSent{0};  // whole lines handed to the socket
  std::atomic<bool> sendingDone{false};
  std::atomic<std::int64_t> sendingDoneNs{0};
  std::atomic<bool> dropped{false};
  std::atomic<std::uint64_t> bytesRead{0};

 private:
  void run();
  bool burst();
  void readFor(Millis total);
  bool readSome();
  void answerPings();

  int fd_;
  std::uint32_t sender_;
  Wire wire_;
  FrameReader reader_;  // for the target's PINGs; the flood's echoes are only counted
  std::uint32_t pongsOwed_ = 0;
  std::size_t burstLines_;
  Millis pause_;
  std::uint64_t bursts_;
  std::atomic<bool> sending_{true};
  ClientThread thread_;
};

// Takes at most `chunk` bytes every `interval`, whatever is waiting, in as
// many receives as that takes: the chat window's pace (32768 bytes every
// 300 ms), a reader slower than the chat, or a trickle.
class PacedReader {
 public:
  PacedReader(int fd, Millis interval, std::size_t chunk, LineTracker tracker = LineTracker());
  ~PacedReader();
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

  int fd() const noexcept { return fd_; }
  void start();
  void close();

  template <class Look>
  auto withTracker(Look look) {
    std::lock_guard lock(mutex_);
    return look(tracker_);
  }

  std::atomic<bool> ended{false};  // the other side ended the connection
  std::atomic<std::int64_t> endedNs{0};

 private:
  void run();
  bool takeChunk(std::vector<char>& buffer);

  int fd_;
  Millis interval_;
  std::size_t chunk_;
  std::mutex mutex_;
  LineTracker tracker_;  // guarded by mutex_
  ClientThread thread_;
};

}  // namespace bench
