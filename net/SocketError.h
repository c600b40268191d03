#pragma once

// Errors of the network layer. Each carries the exact text that users and
// callers see; socket errors are numbered the way the chat has always shown
// them (10053, 10061, ...), whatever errno the kernel gave.

#include <stdexcept>
#include <string>

namespace net {

// Base of every error this layer raises; what() is the user-visible text.
class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A short name of the kind of error, for last-resort reports.
  virtual const char* kind() const noexcept = 0;
};

// The peer closed its sending direction (or the socket was shut down here).
class ConnectionClosedGracefully : public NetError {
 public:
  ConnectionClosedGracefully() : NetError("Connection Closed Gracefully.") {}
  const char* kind() const noexcept override { return "ConnectionClosedGracefully"; }
};

// No socket was ever opened, or it has been released.
class NotConnected : public NetError {
 public:
  NotConnected() : NetError("Not Connected") {}
  const char* kind() const noexcept override { return "NotConnected"; }
};

// A line grew past the limit before its LF.
class MaxLineLengthExceeded : public NetError {
 public:
  MaxLineLengthExceeded() : NetError("Max line length exceeded.") {}
  const char* kind() const noexcept override { return "MaxLineLengthExceeded"; }
};

// A connect was asked for while a socket is open or an attempt is waiting.
class AlreadyConnected : public NetError {
 public:
  AlreadyConnected() : NetError("Already connected.") {}
  const char* kind() const noexcept override { return "AlreadyConnected"; }
};

// A connect attempt saw no answer within its limit (the name lookup
// included), or its caller's program quit while it waited.
class ConnectTimedOut : public NetError {
 public:
  ConnectTimedOut() : NetError("Connect timed out.") {}
  const char* kind() const noexcept override { return "ConnectTimedOut"; }
};

// The listening port is taken by another live listener.
class CouldNotBindSocket : public NetError {
 public:
  CouldNotBindSocket() : NetError("Could not bind socket. Address and port are already in use.") {}
  const char* kind() const noexcept override { return "CouldNotBindSocket"; }
};

// Connection threads still ran when the relay's shutdown gave up waiting.
class TerminateThreadTimeout : public NetError {
 public:
  TerminateThreadTimeout() : NetError("Terminate Thread Timeout") {}
  const char* kind() const noexcept override { return "TerminateThreadTimeout"; }
};

// A failed socket call: "Socket Error # <number>\r\n<sentence>".
class SocketError : public NetError {
 public:
  explicit SocketError(int number);
  // From an errno value, mapped onto the chat's error numbers.
  static SocketError fromErrno(int errnoValue);

  int number() const noexcept { return number_; }
  const char* kind() const noexcept override { return "SocketError"; }

 private:
  int number_;
};

// Error numbers that the layer's callers test for.
namespace errc {
inline constexpr int kAccessDenied = 10013;
inline constexpr int kAddressInUse = 10048;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNotConnected = 10057;
inline constexpr int kShutDown = 10058;
inline constexpr int kTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
// A host name's lookup failed.
inline constexpr int kHostNotFound = 11001;
inline constexpr int kTryAgain = 11002;
inline constexpr int kNoRecovery = 11003;
inline constexpr int kNoData = 11004;
}  // namespace errc

// The chat's error number for an errno value. Values with no counterpart keep
// their errno number, which has no sentence.
int errorNumberFromErrno(int errnoValue);

// The chat's error number for a failed name lookup, from getaddrinfo's
// status (EAI_NONAME, ...): 11001 to 11004.
int errorNumberFromLookup(int status);

// The fixed sentence for an error number, empty when there is none.
std::string errorSentence(int number);

// The whole text: "Socket Error # %d\r\n%s".
std::string socketErrorText(int number);

// Whether a failure with this number leaves the socket unusable, so that it
// is shut down and closed at once (abort, reset, already shut down).
bool closesSocket(int number);

}  // namespace net
