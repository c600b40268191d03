#pragma once

// The chat window's side of a connection: connect on a worker thread with a
// deadline, poll with a short wait, one receive per poll, line writes.
//
// Threads: everything here is called on one thread, the owner's (the window
// thread). The only other thread is an attempt's connect worker. It looks the
// host name up, when the address is one, and then connects to its
// addresses the way RFC 8305 ("Happy Eyeballs") has it: the families take
// turns, the next address starts when the ones started have not answered
// within kConnectionAttemptDelay (at once when one fails), and the first
// connection made wins. Each address gets a socket of its own, which the
// worker creates and alone closes; the losers close as soon as one wins.
// The owner and the worker share nothing but the Attempt, under its lock:
// the sockets the worker is waiting on (published before the wait,
// withdrawn before the worker closes them), the owner's hook to wake, and
// the outcome.
//   - An outcome (connected, or failed): the worker leaves it in the
//     Attempt, a connected socket included, and ends; the owner joins it (a
//     short wait) and owns that socket from then on.
//   - Giving up (the limit ran out, or the owner's program quits): the owner
//     marks the attempt abandoned, forgets its hook and shuts the published
//     sockets down, all under the Attempt's lock, so the descriptors are
//     still the worker's and open; the shutdown wakes the worker out of its
//     wait.
//     The owner then detaches the worker instead of joining it: a name
//     lookup (getaddrinfo) cannot be interrupted and may take many seconds,
//     and a window that is closed must end its program at once. The
//     abandoned worker finishes on its own, touching only the Attempt and the
//     resolver, which its shares keep alive; it closes its sockets and drops
//     a connection it may still have made. One still inside a lookup when
//     the program exits simply ends with the process.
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

#include "net/Address.h"
#include "net/Resolver.h"
#include "net/Socket.h"
#include "net/SocketOptions.h"
#include "protocol/Protocol.h"

namespace net {

// An attempt that has not succeeded by then fails with "Connect timed out.";
// the name lookup counts.
inline constexpr std::chrono::milliseconds kConnectTimeout{120000};
// The caller's events run in slices this long while an attempt waits.
inline constexpr std::chrono::milliseconds kAntiFreezeSlice{125};
// The longest a poll waits for data before it reports that nothing came.
inline constexpr std::chrono::milliseconds kPollWait{5};
// A send that cannot hand its bytes to the kernel for this long fails
// (10060); a relay that stopped reading must not freeze the window forever.
// The default of Settings::writeTimeout.
inline constexpr std::chrono::milliseconds kClientWriteTimeout{30000};
// How long the addresses started so far have to answer before the next one
// starts (RFC 8305's "Connection Attempt Delay"): a black-holed first
// address costs this much, not the whole limit. The default of
// Settings::attemptDelay.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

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
    // This machine's relay: 127.0.0.1 on the relay's port; nothing is looked up.
    Settings() = default;
    // An address as parseConnectAddress() gives it, the attempt's limit, and
    // the lookup of names (null: the system's).
    Settings(Endpoint where, std::chrono::milliseconds limit = kConnectTimeout,
             std::shared_ptr<const Resolver> lookup = nullptr);
    // A bare host, told apart by its form (see endpointOf): "127.0.0.1",
    // "::1", "relay.lan".
    Settings(std::string host, std::uint16_t port, std::chrono::milliseconds limit = kConnectTimeout);

    Endpoint address{std::string(kLoopbackIPv4), protocol::kPort, Endpoint::Kind::IPv4};
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    std::chrono::milliseconds writeTimeout = kClientWriteTimeout;
    std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay;
    // How the connection notices a relay whose host vanished: a poll or a
    // send then fails with 10060.
    DeadPeerRule deadPeerRule = kDeadPeerRule;
    // Looks up an address of Endpoint::Kind::Name; literals never reach it.
    std::shared_ptr<const Resolver> resolver;
  };

  TcpClient() : TcpClient(Settings{}) {}
  explicit TcpClient(Settings settings);
  // An open socket is closed in an orderly way; nothing is written first.
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Without a hook, a waiting attempt simply blocks the calling thread.
  void setAntiFreeze(AntiFreeze* hook) noexcept { antiFreeze_ = hook; }

  // Opens the connection. A name is looked up first, on the worker, within
  // the same limit; its addresses are then raced (see above) until one
  // connects or all have failed, within what is left of the limit. The
  // connection sends at once (no Nagle delay) and watches for a dead peer
  // by `deadPeerRule`. Throws AlreadyConnected
  // while a socket is open (an attempt that waits included), ConnectTimedOut
  // (also when the hook gives up because its program quits), or SocketError:
  // 11001 to 11004 when the lookup fails, 10049 for a literal with a zone
  // this machine lacks, else the connect's error. When every address fails
  // it is a refusal (10061) if any address refused, since that says a host
  // answered and nothing listens on the port, else the error of the address
  // that failed last.
  // After a failure the socket is closed.
  void connect();

  // True while a socket is open, an attempt that still waits included. No
  // I/O: it turns false only once a read or write noticed the close.
  bool connected() const noexcept { return state_ == State::Connecting || socket_.valid(); }

  // Waits at most `wait` for data and then makes exactly one receive of at
  // most kReceiveChunk bytes into the input buffer. Returns the count of
  // this receive, or 0 when nothing came (the hook then runs the pending
  // events once); while an attempt waits, it only waits and finds nothing.
  // Throws NotConnected with no socket; on the peer's close, closes the
  // socket and throws ConnectionClosedGracefully; SocketError on a failed
  // receive, after closing the socket for 10053, 10058 and 10060 (the
  // connection is dead: its peer vanished). A reset (10054) leaves it open.
  std::size_t readFromStack(std::chrono::milliseconds wait = kPollWait);

  // Moves the first `count` bytes of the input buffer to `buffer`; the
  // caller asks for no more than the buffer holds.
  void readBuffer(char* buffer, std::size_t count);
  std::size_t inputBufferSize() const noexcept { return input_.size(); }

  // Sends text followed by CR LF, handed to the socket at once. Throws
  // NotConnected before any connection, ConnectionClosedGracefully once
  // the connection is known to be closed, SocketError 10057 while the
  // attempt still waits, and SocketError on a failed send (10060 after
  // `writeTimeout`, or once the connection died of `deadPeerRule`). A
  // failed send closes the socket first when part of the line went out,
  // whatever the number; before its first byte, for 10053, 10054, 10058 and
  // 10060.
  void writeLn(std::string_view text);

 private:
  class Attempt;
  enum class State { NeverConnected, Connecting, Connected, Closed };

  void startAttempt();
  void waitForAttempt();
  void abandonAttempt() noexcept;
  void finishAttempt();
  void closeAfterFailure() noexcept;

  Settings settings_;
  AntiFreeze* antiFreeze_ = nullptr;
  State state_ = State::NeverConnected;
  Socket socket_;                     // the connection, once the worker handed it over
  std::string input_;                 // bytes received and not yet taken
  std::shared_ptr<Attempt> attempt_;  // shared with the worker while it runs
  std::thread worker_;
};

}  // namespace net
