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

#define NET_DECLARE_ERROR(Name, Text)                          \
  class Name : public NetError {                               \
   public:                                                     \
    Name() : NetError(Text) {}                                 \
    const char* kind() const noexcept override { return #Name; } \
  };

// The peer closed its sending direction (or the socket was shut down here).
NET_DECLARE_ERROR(ConnectionClosedGracefully, "Connection Closed Gracefully.")
// No socket was ever opened, or it has been released.
NET_DECLARE_ERROR(NotConnected, "Not Connected")
// A line grew past the limit before its LF.
NET_DECLARE_ERROR(MaxLineLengthExceeded, "Max line length exceeded.")
// A connect was asked for while a socket is open or an attempt is waiting.
NET_DECLARE_ERROR(AlreadyConnected, "Already connected.")
// A connect attempt saw no answer within its limit.
NET_DECLARE_ERROR(ConnectTimedOut, "Connect timed out.")
// The listening port is taken by another live listener.
NET_DECLARE_ERROR(CouldNotBindSocket, "Could not bind socket. Address and port are already in use.")
// Connection threads still ran when the relay's shutdown gave up waiting.
NET_DECLARE_ERROR(TerminateThreadTimeout, "Terminate Thread Timeout")

#undef NET_DECLARE_ERROR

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
}  // namespace errc

// The chat's error number for an errno value. Values with no counterpart keep
// their errno number, which has no sentence.
int errorNumberFromErrno(int errnoValue);

// The fixed sentence for an error number, empty when there is none.
std::string errorSentence(int number);

// The whole text: "Socket Error # %d\r\n%s".
std::string socketErrorText(int number);

// Whether a failure with this number leaves the socket unusable, so that it
// is shut down and closed at once (abort, reset, already shut down).
bool closesSocket(int number);

}  // namespace net
