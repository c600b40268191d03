// The address arguments as users write them: what each form means, and the
// one line a bad one is answered with.

#include <gtest/gtest.h>

#include <string>

#include "net/Address.h"

namespace {

using Kind = net::Endpoint::Kind;

// One spelling the parser accepts and what it must yield. The tests pass 1234 as the default port,
// so an expected 1234 means the text named no port, except in the listen rows that write ":1234"
// themselves.
struct Good {
  const char* text;
  // Filled in the order host, port, kind. The host is expected without its brackets: "[::1]:4000"
  // becomes "::1", 4000, IPv6.
  net::Endpoint expected;
};

struct Bad {
  const char* text;
  // Compared in full with what(), so a reworded parser message has to be changed here too.
  const char* message;
};

// Each case is refused by `parse` with exactly its message.
template <std::size_t N>
void expectRefused(net::Endpoint (*parse)(std::string_view, std::uint16_t), const Bad (&cases)[N]) {
  // The array is taken by reference and its length deduced, so a row can be added without keeping
  // a count or an end marker.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text, 1234);
      // Reached only when parse returned normally. It records a failure without leaving the loop,
      // so the rows after it still run; an exception of another type would end the whole test.
      ADD_FAILURE() << "accepted";
    } catch (const net::BadAddress& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ConnectAddress, GoodForms) {
  const Good cases[] = {
      {"relay.lan", {"relay.lan", 1234, Kind::Name}},
      {"relay.lan:4000", {"relay.lan", 4000, Kind::Name}},
      {"localhost", {"localhost", 1234, Kind::Name}},
      {"my_host-2", {"my_host-2", 1234, Kind::Name}},
      {"192.168.1.5", {"192.168.1.5", 1234, Kind::IPv4}},
      {"192.168.1.5:1", {"192.168.1.5", 1, Kind::IPv4}},
      {"10.0.0.1:65535", {"10.0.0.1", 65535, Kind::IPv4}},
      {"[::1]", {"::1", 1234, Kind::IPv6}},
      {"[::1]:4000", {"::1", 4000, Kind::IPv6}},
      {"[fe80::1%eth0]", {"fe80::1%eth0", 1234, Kind::IPv6}},
      {"[fe80::1%eth0]:99", {"fe80::1%eth0", 99, Kind::IPv6}},
      {"[::ffff:1.2.3.4]", {"::ffff:1.2.3.4", 1234, Kind::IPv6}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::parseConnectAddress(c.text, 1234), c.expected);
  }
}

TEST(ConnectAddress, BadFormsSayWhatIsWrong) {
  const Bad cases[] = {
      {"", "bad address \"\": the host is missing"},
      {":4000", "bad address \":4000\": the host is missing"},
      {"host:", "bad port \"\": a port is a number from 1 to 65535"},
      {"host:0", "bad port \"0\": a port is a number from 1 to 65535"},
      {"host:65536", "bad port \"65536\": a port is a number from 1 to 65535"},
      {"host:123456", "bad port \"123456\": a port is a number from 1 to 65535"},
      {"host:-1", "bad port \"-1\": a port is a number from 1 to 65535"},
      {"host:12a", "bad port \"12a\": a port is a number from 1 to 65535"},
      {"::1", "bad address \"::1\": write an IPv6 address in brackets, as [::1]"},
      {"fe80::1:4000", "bad address \"fe80::1:4000\": write an IPv6 address in brackets, as [fe80::1:4000]"},
      {"[::1", "bad address \"[::1\": \"[\" without \"]\""},
      {"[::1]4000", "bad address \"[::1]4000\": only \":PORT\" may follow \"]\""},
      {"[1.2.3.4]", "bad address \"[1.2.3.4]\": \"1.2.3.4\" is not an IPv6 address"},
      {"[]", "bad address \"[]\": \"\" is not an IPv6 address"},
      {"[fe80::1%]", "bad address \"[fe80::1%]\": \"fe80::1%\" is not an IPv6 address"},
      {"999.1.1.1", "bad address \"999.1.1.1\": \"999.1.1.1\" is not an IPv4 address"},
      {"1.2.3", "bad address \"1.2.3\": \"1.2.3\" is not an IPv4 address"},
      {"bad host", "bad address \"bad host\": \"bad host\" is not a host name"},
      {"-flag.lan", "bad address \"-flag.lan\": \"-flag.lan\" is not a host name"},
      {"a..b", "bad address \"a..b\": \"a..b\" is not a host name"},
      {"relay\nbob> hi", "bad address \"relay\\x0abob> hi\": it holds a control character"},
      {"\x7f", "bad address \"\\x7f\": it holds a control character"},
  };
  expectRefused(net::parseConnectAddress, cases);
}

// A NUL cannot come from a command line, but the parser is plain code and
// must not read past one (the system would stop there).
TEST(Address, ANulIsRefusedInEitherForm) {
  // The length is given because a string built from the bare literal would end at the NUL, leaving
  // "[::1" and testing a missing bracket instead. The ten bytes are four before the NUL, the NUL,
  // and "junk]".
  const std::string withNul("[::1\0junk]", 10);
  EXPECT_THROW(net::parseConnectAddress(withNul, 1234), net::BadAddress);
  EXPECT_THROW(net::parseListenAddress(withNul, 1234), net::BadAddress);
  // EXPECT_THROW checks the type alone, so the call is repeated to read the text. Should nothing
  // be thrown here, the check is skipped, but the expectations above have then already failed.
  try {
    net::parseConnectAddress(withNul, 1234);
  } catch (const net::BadAddress& e) {
    EXPECT_STREQ(e.what(), "bad address \"[::1\\x00junk]\": it holds a control character");
  }
}

TEST(ListenAddress, GoodForms) {
  const Good cases[] = {
      {"", {"0.0.0.0", 1234, Kind::IPv4}},
      {":4000", {"0.0.0.0", 4000, Kind::IPv4}},
      {"127.0.0.1", {"127.0.0.1", 1234, Kind::IPv4}},
      {"192.168.1.5:1234", {"192.168.1.5", 1234, Kind::IPv4}},
      {"[::]", {"::", 1234, Kind::IPv6}},
      {"[::]:4000", {"::", 4000, Kind::IPv6}},
      {"[::1]", {"::1", 1234, Kind::IPv6}},
      {"[fe80::1%eth0]:1234", {"fe80::1%eth0", 1234, Kind::IPv6}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::parseListenAddress(c.text, 1234), c.expected);
  }
}

// A lone ":" is refused though "" is accepted, since a colon promises a port. Names are refused
// too, even "localhost"; its message quotes the whole argument first and then only the host part
// that failed.
TEST(ListenAddress, BadFormsSayWhatIsWrong) {
  const Bad cases[] = {
      {":", "bad port \"\": a port is a number from 1 to 65535"},
      {":0", "bad port \"0\": a port is a number from 1 to 65535"},
      {":70000", "bad port \"70000\": a port is a number from 1 to 65535"},
      {"relay.lan", "bad address \"relay.lan\": \"relay.lan\" is not an IPv4 address (an IPv6 one goes in brackets)"},
      {"localhost:1234",
       "bad address \"localhost:1234\": \"localhost\" is not an IPv4 address (an IPv6 one goes in brackets)"},
      {"::", "bad address \"::\": write an IPv6 address in brackets, as [::]"},
      {"[::", "bad address \"[::\": \"[\" without \"]\""},
      {"[nope]", "bad address \"[nope]\": \"nope\" is not an IPv6 address"},
      {"300.1.1.1", "bad address \"300.1.1.1\": \"300.1.1.1\" is not an IPv4 address (an IPv6 one goes in brackets)"},
  };
  expectRefused(net::parseListenAddress, cases);
}

// The port is written even when it equals the default used in these tests. Only the IPv6 host gets
// brackets, which keep its own colons apart from the port's, so "[::1]:4000" can be parsed again
// as the same endpoint.
TEST(Endpoint, WrittenBackAsAUserWouldWriteIt) {
  EXPECT_EQ(net::toString({"::1", 4000, Kind::IPv6}), "[::1]:4000");
  EXPECT_EQ(net::toString({"127.0.0.1", 1234, Kind::IPv4}), "127.0.0.1:1234");
  EXPECT_EQ(net::toString({"relay.lan", 1234, Kind::Name}), "relay.lan:1234");
}

}  // namespace
