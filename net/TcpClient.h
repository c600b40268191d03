#pragma once

// The chat window's side of a connection: connect on a worker thread with a
// deadline, poll with a short wait, one receive per poll, line writes.
//
// Threads: everything here is called on one thread, the owner's (the window
// thread). The only other thread is the connect worker, which is handed the
// bare descriptor of the socket being connected and does nothing else with
// it than connect and wait; it never closes it. To give up on an attempt the
// owner shuts the socket down (which wakes the worker), joins it, and only
// then closes. The worker's result passes through Attempt, under its lock.
//
// While the owner waits, an AntiFreeze hook lets the caller's event loop run,
// so that its handlers may be called nested inside connect() and
// readFromStack(); both are written to stay correct under that nesting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/Socket.h"
#include "protocol/Protocol.h"

namespace net {

using namespace std::chrono_literals;

// An attempt that has not succeeded by then fails with "Connect timed out.".
inline constexpr std::chrono::milliseconds kConnectTimeout = 120000ms;
// The caller's events run in slices this long while an attempt waits.
inline constexpr std::chrono::milliseconds kAntiFreezeSlice = 125ms;
// The longest a poll waits for data before it reports that nothing came.
inline constexpr std::chrono::milliseconds kPollWait = 5ms;
// A send that cannot hand its bytes to the kernel for this long fails
// (10060); a relay that stopped reading must not freeze the window forever.
// The default of Settings::writeTimeout.
inline constexpr std::chrono::milliseconds kClientWriteTimeout = 30000ms;

// The hook through which a waiting call lets its caller's events run. net/
// knows no toolkit; the window layer implements this on its event loop.
class AntiFreeze {
 public:
  virtual ~AntiFreeze() = default;
  // Runs the caller's events for at most `slice`, or until wake() is called.
  // False when the caller's event loop is ending (its program quits): the
  // waiting call then gives up instead of spinning on a loop that is gone.
  virtual bool runEventsFor(std::chrono::milliseconds slice) = 0;
  // Runs the events that are pending now, once, without waiting.
  virtual void runPendingEvents() = 0;
  // Makes a runEventsFor() in progress return soon. Called from the connect
  // worker thread, so it must be thread-safe.
  virtual void wake() noexcept = 0;
};

class TcpClient {
 public:
  struct Settings {
    std::string host = std::string(protocol::kClientHost);
    std::uint16_t port = protocol::kPort;
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    std::chrono::milliseconds writeTimeout = kClientWriteTimeout;
  };

  TcpClient() : TcpClient(Settings{}) {}
  explicit TcpClient(Settings settings);
  // An open socket is closed in an orderly way; nothing is written first.
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Without a hook, a waiting attempt simply blocks the calling thread.
  void setAntiFreeze(AntiFreeze* hook) noexcept { antiFreeze_ = hook; }

  // Opens the connection. Throws AlreadyConnected while a socket is open
  // (an attempt that waits included), ConnectTimedOut (also when the hook
  // gives up because its program quits), or SocketError (for instance 10061
  // when refused). After a failure the socket is closed.
  void connect();

  // True while a socket is open, an attempt that still waits included. No
  // I/O: it turns false only once a read or write noticed the close.
  bool connected() const noexcept { return socket_.valid(); }

  // Waits at most `wait` for data and then makes exactly one receive of at
  // most kReceiveChunk bytes into the input buffer. Returns the count of
  // this receive, or 0 when nothing came (the hook then runs the pending
  // events once). Throws NotConnected with no socket; on the peer's close,
  // closes the socket and throws ConnectionClosedGracefully; SocketError on
  // a failed receive, after closing the socket for 10053 and 10058.
  std::size_t readFromStack(std::chrono::milliseconds wait = kPollWait);

  // Moves the first `count` bytes of the input buffer to `buffer`; the
  // caller asks for no more than the buffer holds.
  void readBuffer(char* buffer, std::size_t count);
  std::size_t inputBufferSize() const noexcept { return input_.size(); }

  // Sends text followed by CR LF, handed to the socket at once. Throws
  // NotConnected before any connection, ConnectionClosedGracefully once
  // the connection is known to be closed, SocketError 10057 while the
  // attempt still waits, and SocketError on a failed send (10060 after
  // `writeTimeout`). A failed send closes the socket first when part of the
  // line went out, whatever the number; before its first byte, only for
  // 10053, 10054 and 10058.
  void writeLn(std::string_view text);

 private:
  class Attempt;
  enum class State { NeverConnected, Connecting, Connected, Closed };

  void startAttempt();
  void waitForAttempt();
  void abandonAttempt();
  void finishAttempt();
  void closeAfterFailure() noexcept;

  Settings settings_;
  AntiFreeze* antiFreeze_ = nullptr;
  State state_ = State::NeverConnected;
  Socket socket_;
  std::string input_;                // bytes received and not yet taken
  std::shared_ptr<Attempt> attempt_; // shared with the worker while it runs
  std::thread worker_;
};

}  // namespace net
