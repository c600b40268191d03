#include "net/TcpConnection.h"

#include <algorithm>
#include <thread>

#include "net/SocketError.h"

namespace net {
namespace {

// How often the shutdown looks whether a client has taken what was left.
constexpr std::chrono::milliseconds kDeliveryLook{5};

}  // namespace

std::string TcpConnection::readLn() {
  for (;;) {
    if (auto line = input_.takeLine()) return std::move(*line);
    if (readEnded_.load() || shutDown_.load()) {
      readEnded_.store(true);
      if (input_.empty()) throw ConnectionClosedGracefully();
      input_.clear();  // an unterminated rest is dropped
      return {};
    }
    input_.releaseIfEmpty();
    if (dropped()) {
      takeWhatArrived();
      continue;
    }
    // Blocks in the kernel until data, the peer's close or a shutdown from
    // another thread; an idle connection costs no CPU. The wait runs outside
    // the frame that holds the receive buffer, so an idle thread touches
    // only the top of its stack.
    socket_.waitReadable(std::chrono::milliseconds(-1));
    receiveInto();
  }
}

void TcpConnection::receiveInto() {
  char chunk[kReceiveChunk];
  std::size_t n = 0;
  try {
    n = socket_.receive(chunk, sizeof chunk);
  } catch (const SocketError& e) {
    if (closesSocket(e.number())) shutdown();
    throw;
  }
  if (n == 0) {
    readEnded_.store(true);
    return;
  }
  input_.append(std::string_view(chunk, n));
}

// Once its outbox is dropped, the connection is on its way out, but every
// line the client completed before that still counts. The kernel holds what
// had arrived; it is taken in receives that do not wait, and no more than
// was there at the first look, so that a client that keeps sending cannot
// keep its thread alive. Any error or an empty receive ends it too.
void TcpConnection::takeWhatArrived() {
  if (!arrivedLeft_) arrivedLeft_ = socket_.bytesWaiting();
  char chunk[kReceiveChunk];
  std::size_t n = 0;
  try {
    if (*arrivedLeft_ > 0) n = socket_.receiveNow(chunk, std::min(*arrivedLeft_, sizeof chunk));
  } catch (const SocketError&) {
    n = 0;
  }
  if (n == 0) {
    readEnded_.store(true);
    return;
  }
  *arrivedLeft_ -= n;
  input_.append(std::string_view(chunk, n));
}

void TcpConnection::close() noexcept {
  if (dropped() || undelivered_) {
    socket_.closeReset();
  } else {
    socket_.closeOrderly();
  }
}

void TcpConnection::stopReading() noexcept {
  shutDown_.store(true);
  socket_.shutdownReading();
}

bool TcpConnection::deliverAll(std::chrono::steady_clock::time_point deadline) noexcept {
  undelivered_ = !handOverAll(deadline);
  return !undelivered_;
}

// The flusher sends what the outbox holds as the client takes it; the
// outbox then ends (a broadcast that still offers is refused), the end of
// the stream goes after the bytes in the kernel, and the wait goes on until
// the client's kernel has acknowledged all of it.
bool TcpConnection::handOverAll(std::chrono::steady_clock::time_point deadline) noexcept {
  if (!outbox_) return true;
  const auto within = [deadline](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kDeliveryLook);
    }
    return true;
  };
  if (!within([&] { return !outbox_->holdsBytes() || outbox_->dropped(); }) || outbox_->dropped()) return false;
  outbox_->end();
  socket_.shutdownWriting();
  return within([&] { return queuedForPeer(socket_.fd()) == 0; });
}

void TcpConnection::shutdown() noexcept {
  shutDown_.store(true);
  if (outbox_) outbox_->end();
  socket_.shutdownBoth();
}

}  // namespace net
