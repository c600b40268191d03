// What the relay tells its admin of the connections it ends, and the cap
// per address, on their own: the lines, the minute that folds them, the
// count of what was folded; a cap's stretches of refusals.

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/AddressCap.h"
#include "net/EndLog.h"
#include "tests/support/ReportedLines.h"

namespace {

using namespace std::chrono_literals;
using net::EndReason;
using Clock = net::EndLog::Clock;

net::PeerAddress ipv4(const char* host, std::uint16_t port) {
  net::PeerAddress peer;
  in_addr address{};
  ::inet_pton(AF_INET, host, &address);
  std::memcpy(peer.host.bytes.data(), &address, 4);
  peer.port = port;
  return peer;
}

net::PeerAddress ipv6(const char* host, std::uint16_t port) {
  net::PeerAddress peer;
  peer.host.ipv4 = false;
  ::inet_pton(AF_INET6, host, peer.host.bytes.data());
  peer.port = port;
  return peer;
}

TEST(PeerAddress, NamesTheHostAndPortAsAUserWritesThem) {
  EXPECT_EQ(ipv4("10.0.0.7", 51234).text(), "10.0.0.7:51234");
  EXPECT_EQ(ipv6("fe80::1", 40000).text(), "[fe80::1]:40000");
  EXPECT_EQ(ipv6("fe80::1", 40000).host.text(), "fe80::1");
}

// One line a drop, naming the client, why, and what it never got; a second
// of the same host and reason within the minute is only counted, and told
// with the next line after it; another reason or host is told at once.
TEST(EndLog, AtMostOneLineAMinutePerHostAndReasonWithTheCountOfTheFolded) {
  testing_support::ReportedLines said;
  net::EndLog log(said.sink());
  const auto start = Clock::now();
  log.dropped(ipv4("10.0.0.7", 1000), EndReason::NoProgress, 65536, start);
  log.dropped(ipv4("10.0.0.7", 1001), EndReason::NoProgress, 100, start + 10s);
  log.dropped(ipv4("10.0.0.7", 1002), EndReason::NoProgress, 1, start + 59s);
  log.dropped(ipv4("10.0.0.7", 1003), EndReason::Overlong, 0, start + 59s);
  log.dropped(ipv4("10.0.0.8", 1004), EndReason::NoProgress, 5, start + 59s);
  log.dropped(ipv4("10.0.0.7", 1005), EndReason::NoProgress, 7, start + 60s);
  log.dropped(ipv4("10.0.0.7", 1006), EndReason::NoProgress, 8, start + 61s);
  log.dropped(ipv6("fe80::1", 1007), EndReason::Vanished, 1, start + 61s);
  log.flush();
  EXPECT_EQ(said.lines(), (std::vector<std::string>{
                              "dropped 10.0.0.7:1000: no progress for 2 s; 65536 bytes unsent",
                              "dropped 10.0.0.7:1003: a line longer than 16384 bytes; 0 bytes unsent",
                              "dropped 10.0.0.8:1004: no progress for 2 s; 5 bytes unsent",
                              "dropped 10.0.0.7:1005: no progress for 2 s; 7 bytes unsent (and 2 more from "
                              "10.0.0.7 since the last line, 101 bytes unsent)",
                              "dropped [fe80::1]:1007: vanished (its host stopped answering); 1 byte unsent",
                              "dropped 1 more from 10.0.0.7 since the last line: no progress for 2 s; 8 bytes unsent",
                          }));
}

// A stretch of refusals is told once as it starts; a new stretch within the
// minute is counted with the rest, and all of them are told at the end.
TEST(EndLog, RefusalsAreToldAsAStretchStartsAndCountedAfter) {
  testing_support::ReportedLines said;
  net::EndLog log(said.sink());
  const auto start = Clock::now();
  log.refused(ipv4("10.0.0.7", 1), 64, true, start);
  for (std::uint16_t port = 2; port < 5; ++port) log.refused(ipv4("10.0.0.7", port), 64, false, start + 1s);
  log.refused(ipv4("10.0.0.7", 5), 64, true, start + 30s);  // a new stretch, within the minute
  log.refused(ipv4("10.0.0.7", 6), 64, true, start + 90s);
  log.refused(ipv4("10.0.0.7", 7), 64, false, start + 91s);
  log.flush();
  EXPECT_EQ(said.lines(), (std::vector<std::string>{
                              "64 connections from 10.0.0.7 already; refusing more",
                              "64 connections from 10.0.0.7 already; refusing more (and refused 4 more since the "
                              "last line)",
                              "refused 1 more connection from 10.0.0.7 since the last line (64 at a time)",
                          }));
}

TEST(EndLog, TheShutdownSaysOnceHowManyItCloses) {
  testing_support::ReportedLines said;
  net::EndLog log(said.sink());
  log.shuttingDown(0);
  log.shuttingDown(1);
  log.shuttingDown(37);
  EXPECT_EQ(said.lines(), (std::vector<std::string>{"closing 1 connection for the shutdown",
                                                    "closing 37 connections for the shutdown"}));
}

TEST(AddressCap, EachHostUpToItsLimitWithOneFirstRefusalAStretch) {
  using Admitted = net::AddressCap::Admitted;
  net::AddressCap cap(2);
  const net::PeerHost one = ipv4("10.0.0.7", 0).host, other = ipv4("10.0.0.8", 0).host;
  EXPECT_EQ(cap.admit(one), Admitted::Yes);
  EXPECT_EQ(cap.admit(one), Admitted::Yes);
  EXPECT_EQ(cap.admit(one), Admitted::FirstRefusal);
  EXPECT_EQ(cap.admit(one), Admitted::Refused);
  EXPECT_EQ(cap.admit(other), Admitted::Yes) << "another host has places of its own";
  cap.release(one);
  EXPECT_EQ(cap.admit(one), Admitted::Yes) << "a place given back is taken again";
  EXPECT_EQ(cap.admit(one), Admitted::FirstRefusal) << "a new stretch after one below the cap";
  cap.release(one);
  cap.release(one);
  cap.release(one);  // one more than it holds: nothing
  EXPECT_EQ(cap.admit(one), Admitted::Yes);
  EXPECT_EQ(cap.admit(one), Admitted::Yes);
  EXPECT_EQ(cap.admit(one), Admitted::FirstRefusal);
}

TEST(AddressCap, NoLimitAdmitsEveryone) {
  net::AddressCap cap(0);
  const net::PeerHost host = ipv4("127.0.0.1", 0).host;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(cap.admit(host), net::AddressCap::Admitted::Yes);
}

}  // namespace
