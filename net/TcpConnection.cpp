#include "net/TcpConnection.h"

#include "net/SocketError.h"
#include "protocol/Protocol.h"

namespace net {

std::string TcpConnection::readLn() {
  for (;;) {
    if (auto line = input_.takeLine()) return std::move(*line);
    if (closed_.load()) {
      if (input_.empty()) throw ConnectionClosedGracefully();
      input_.clear();  // an unterminated rest is dropped
      return {};
    }
    input_.releaseIfEmpty();
    // Blocks in the kernel until data, the peer's close or a shutdown from
    // another thread; an idle connection costs no CPU. The wait runs outside
    // the frame that holds the receive buffer, so an idle thread touches
    // only the top of its stack.
    socket_.waitReadable(std::chrono::milliseconds(-1));
    receiveInto();
  }
}

void TcpConnection::receiveInto() {
  char chunk[protocol::kReceiveChunk];
  std::size_t n = 0;
  try {
    n = socket_.receive(chunk, sizeof chunk);
  } catch (const SocketError& e) {
    if (closesSocket(e.number())) shutdown();
    throw;
  }
  if (n == 0) {
    closed_.store(true);
    return;
  }
  input_.append(std::string_view(chunk, n));
}

void TcpConnection::writeLn(std::string_view text) {
  write(protocol::withTerminator(text));
}

void TcpConnection::write(std::string_view bytes) {
  if (!socket_.valid()) throw NotConnected();
  if (closed_.load()) throw ConnectionClosedGracefully();
  try {
    socket_.sendWhileTaken(bytes, writeRule_);
  } catch (const SocketError& e) {
    if (closesSocket(e.number())) shutdown();
    throw;
  }
}

void TcpConnection::shutdown() noexcept {
  closed_.store(true);
  socket_.shutdownBoth();
}

}  // namespace net
