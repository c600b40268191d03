// What one connection's outbox costs while its reader is behind, and after:
// the time offers take into an outbox that already holds a long backlog
// (each offer goes behind what waits), and the heap the outbox still keeps
// once a backlog has drained. Prints one JSON object.
//
//   outbox_bench
//
// The reader is the other end of a socket pair that takes nothing until
// told to; the flusher's progress rule is set loose, so that nobody is
// dropped while the figures are taken.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/Outbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOffers = 100'000;
constexpr std::size_t kTimedFrom = 90'000;  // the offers timed: the last ten thousand
constexpr std::size_t kBacklog = 20'000;    // chunks held, then drained, for the memory figure

struct Bytes {
  std::string text;
  std::string_view view{text};
};

net::Chunk lineChunk() {
  auto bytes = std::make_shared<Bytes>();
  bytes->text = std::string(62, 'x') + "\r\n";
  bytes->view = bytes->text;
  return net::Chunk(bytes, &bytes->view);
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An outbox whose reader takes nothing until drain().
class BackedUp {
 public:
  explicit BackedUp(net::Flusher& flusher) : flusher_(flusher) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("no socket pair");
    ours_ = fds[0];
    reader_ = fds[1];
    const int small = 4096;
    ::setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    outbox_ = flusher.watch(ours_);
    if (!outbox_) throw std::runtime_error("no outbox");
  }
  ~BackedUp() {
    flusher_.release(*outbox_);
    ::close(ours_);
    ::close(reader_);
  }
  void offer(const net::Chunk& chunk) { outbox_->offer({&chunk, 1}); }
  // Reads until `bytes` have come.
  void drain(std::size_t bytes) {
    char buffer[65536];
    for (std::size_t got = 0; got < bytes;) {
      const ssize_t n = ::recv(reader_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("the reader's end closed");
      got += static_cast<std::size_t>(n);
    }
  }

 private:
  net::Flusher& flusher_;
  int ours_ = -1;
  int reader_ = -1;
  std::shared_ptr<net::Outbox> outbox_;
};

}  // namespace

int main() {
  net::Flusher flusher({std::chrono::seconds(600), 1});
  const net::Chunk line = lineChunk();

  double timedMs = 0;
  {
    BackedUp outbox(flusher);
    for (std::size_t i = 0; i < kTimedFrom; ++i) outbox.offer(line);
    const auto start = Clock::now();
    for (std::size_t i = kTimedFrom; i < kOffers; ++i) outbox.offer(line);
    timedMs = msSince(start);
  }

  std::size_t keptBytes = 0;
  {
    BackedUp outbox(flusher);
    const std::size_t before = heapInUse();
    for (std::size_t i = 0; i < kBacklog; ++i) outbox.offer(line);
    const std::size_t backedUp = heapInUse();
    outbox.drain(kBacklog * line->size());
    // The last send returns to the flusher after the reader may have read
    // it: a moment for the outbox to see itself empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t after = heapInUse();
    keptBytes = after > before ? after - before : 0;
    std::printf("{\"scenario\": \"outbox\", \"offers\": %zu, \"offers_timed_from\": %zu, \"timed_offers_ms\": %.3f, "
                "\"backlog_chunks\": %zu, \"backlog_heap_bytes\": %zu, \"heap_kept_after_drain_bytes\": %zu}\n",
                kOffers, kTimedFrom, timedMs, kBacklog, backedUp > before ? backedUp - before : 0, keptBytes);
  }
  return 0;
}
