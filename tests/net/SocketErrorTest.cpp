// The texts users see for the layer's errors, and the numbers that failed
// system calls and name lookups are shown with.

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <functional>
#include <string>

#include "net/SocketError.h"

namespace {

// Each row throws one error type and catches it through the shared base NetError, so kind() and
// what() are checked as a caller holding only the base sees them. SocketError is the one row whose
// text depends on an argument: 10061 gives the number's line, CR LF, then its sentence.
TEST(NetErrors, EachKindHasItsFixedText) {
  struct Case {
    // A callable rather than a stored exception, since the rows throw different types and a copy
    // held as the base would be sliced.
    std::function<void()> raise;
    const char* kind;
    const char* text;
  };
  const Case cases[] = {
      {[] { throw net::ConnectionClosedGracefully(); }, "ConnectionClosedGracefully", "Connection Closed Gracefully."},
      {[] { throw net::NotConnected(); }, "NotConnected", "Not Connected"},
      {[] { throw net::MaxLineLengthExceeded(); }, "MaxLineLengthExceeded", "Max line length exceeded."},
      {[] { throw net::AlreadyConnected(); }, "AlreadyConnected", "Already connected."},
      {[] { throw net::ConnectTimedOut(); }, "ConnectTimedOut", "Connect timed out."},
      {[] { throw net::CouldNotBindSocket(); }, "CouldNotBindSocket",
       "Could not bind socket. Address and port are already in use."},
      {[] { throw net::TerminateThreadTimeout(); }, "TerminateThreadTimeout", "Terminate Thread Timeout"},
      {[] { throw net::SocketError(10061); }, "SocketError", "Socket Error # 10061\r\nConnection refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      c.raise();
      // Reached only when raise returns normally. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const net::NetError& e) {
      // Compares characters; a plain == on two C strings would compare their addresses.
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Runs a getaddrinfo status through errorNumberFromLookup and then SocketError: EAI_AGAIN becomes
// 11002, which brings its own sentence.
TEST(NetErrors, FailedLookupsShowTheirNumberAndSentence) {
  struct Case {
    int status;
    const char* name;
    const char* text;
  };
  const char* const notFound = "Socket Error # 11001\r\nHost not found.";
  const char* const tryAgain = "Socket Error # 11002\r\nNon-authoritative host not found.";
  const char* const broken = "Socket Error # 11003\r\nThis is a non-recoverable error.";
  const char* const noData = "Socket Error # 11004\r\nValid name, no data record of requested type.";
  // Only four numbers come out. EAI_ADDRFAMILY shares 11004 with EAI_NODATA, and a status without
  // a closer match, even an undefined one such as -12345, falls back to 11003.
  const Case cases[] = {
      {EAI_NONAME, "EAI_NONAME", notFound},       {EAI_AGAIN, "EAI_AGAIN", tryAgain},
      {EAI_FAIL, "EAI_FAIL", broken},             {EAI_NODATA, "EAI_NODATA", noData},
      {EAI_ADDRFAMILY, "EAI_ADDRFAMILY", noData}, {EAI_MEMORY, "EAI_MEMORY", broken},
      {EAI_SYSTEM, "EAI_SYSTEM", broken},         {EAI_FAMILY, "EAI_FAMILY", broken},
      {EAI_SOCKTYPE, "EAI_SOCKTYPE", broken},     {EAI_SERVICE, "EAI_SERVICE", broken},
      {EAI_BADFLAGS, "EAI_BADFLAGS", broken},     {EAI_OVERFLOW, "EAI_OVERFLOW", broken},
      {-12345, "a status this system does not define", broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The SocketError is a temporary, but it lives until the comparison is done, so the pointer
    // from what() stays valid. The std::string makes this a comparison of text.
    EXPECT_EQ(net::SocketError(net::errorNumberFromLookup(c.status)).what(), std::string(c.text));
  }
}

// fromErrno translates before the text is built, whereas the constructor takes the number to show
// as it is.
TEST(NetErrors, ErrnoValuesShowTheChatsNumbers) {
  struct Case {
    int errnoValue;
    const char* text;
  };
  const Case cases[] = {
      {EACCES, "Socket Error # 10013\r\nAccess denied."},
      {ECONNABORTED, "Socket Error # 10053\r\nSoftware caused connection abort."},
      {ECONNRESET, "Socket Error # 10054\r\nConnection reset by peer."},
      {ENOTCONN, "Socket Error # 10057\r\nSocket is not connected."},
      {EPIPE, "Socket Error # 10058\r\nCannot send or receive after socket is closed."},
      {ETIMEDOUT, "Socket Error # 10060\r\nConnection timed out."},
      {ECONNREFUSED, "Socket Error # 10061\r\nConnection refused."},
      {EHOSTDOWN, "Socket Error # 10064\r\nHost is down."},
      {EHOSTUNREACH, "Socket Error # 10065\r\nNo route to host."},
      {EAFNOSUPPORT, "Socket Error # 10047\r\n"},  // a number without a sentence
      {EDOM, "Socket Error # 33\r\n"},            // no counterpart: errno's own number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::SocketError::fromErrno(c.errnoValue).what(), std::string(c.text));
  }
}

// The CR LF stays even with no sentence after it, so the text keeps its two-line shape.
TEST(NetErrors, ANumberWithoutASentenceLeavesTheSecondLineEmpty) {
  EXPECT_STREQ(net::SocketError(10099).what(), "Socket Error # 10099\r\n");
}

}  // namespace
