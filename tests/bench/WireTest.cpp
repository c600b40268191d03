// The load generator's framing (bench/relay/Wire.h): what a client sends to
// each kind of target, and how what it receives is split into deliveries,
// however the bytes are cut into chunks on the way.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/Wire.h"

namespace {

using bench::FrameReader;
using bench::LineId;
using bench::Protocol;
using bench::Wire;

// What one read() collected from a byte string: the lines recognised, in order of arrival, and the
// reader's counts.
struct Seen {
  std::vector<LineId> lines;
  int foreign = 0;
  std::uint64_t delivered = 0;  // wire bytes of the deliveries
  std::uint32_t pings = 0;
  std::uint64_t pongs = 0;
};

// The receiver FrameReader reports to while it consumes: line() for a delivery of ours, foreign()
// for anything else it counts. It writes through to the caller's Seen, which must outlive it.
struct Sink {
  Seen& seen;
  void line(const LineId& id) { seen.lines.push_back(id); }
  void foreign() { ++seen.foreign; }
};

// Feeds `bytes` in chunks of `chunk` bytes (0: all at once).
Seen read(Protocol protocol, const std::string& bytes, std::size_t chunk = 0) {
  // One reader serves all chunks, since a frame cut by a chunk's end is finished from the next
  // chunk.
  FrameReader reader(protocol);
  Seen seen;
  Sink sink{seen};
  const std::size_t step = chunk == 0 ? bytes.size() : chunk;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    seen.delivered += reader.consume(bytes.data() + at, std::min(step, bytes.size() - at), sink);
    // Taking the pings must also clear them: they are added up per chunk, so a count left standing
    // would be added again. The pongs are a running total, read once at the end.
    seen.pings += reader.takePings();
  }
  seen.pongs = reader.pongs();
  return seen;
}

// What nats-server delivers for a line one of our clients published.
std::string natsDelivery(const LineId& id, std::string_view head = bench::nats::kDeliveryHead) {
  // Publish and delivery differ only in their head, so the head is swapped and the payload with
  // its CR LF kept.
  const std::string published = Wire(Protocol::Nats).lineText(id);
  return std::string(head) + published.substr(bench::nats::kPublishHead.size());
}

std::string line(const LineId& id) { return Wire().lineText(id); }

constexpr LineId kFirst{3, 7, 123456789};
constexpr LineId kSecond{0xfff0, 0x1234567, 42};

bool same(const LineId& a, const LineId& b) { return a.sender == b.sender && a.seq == b.seq && a.sentNs == b.sentNs; }

TEST(Wire, NatsPublishAndDeliveryHaveALinesWireBytes) {
  const Wire nats(Protocol::Nats);
  const std::string published = nats.lineText(kFirst);
  // 62 bytes: the 13 of "PUB chat 47", CR LF included, then 47 of payload and its CR LF. A
  // delivery's longer head makes it 64, as long as a plain line.
  EXPECT_EQ(published.size(), nats.sendBytes());
  EXPECT_TRUE(published.starts_with("PUB chat 47\r\n")) << published;
  EXPECT_TRUE(published.ends_with("\r\n"));
  EXPECT_EQ(natsDelivery(kFirst).size(), bench::kLineBytes);
  EXPECT_EQ(line(kFirst).size(), bench::kLineBytes);
  EXPECT_TRUE(Wire().greeting().empty());
  EXPECT_TRUE(nats.greeting().starts_with("CONNECT {")) << nats.greeting();
  // With echo on, the server also sends a client its own messages, so a sender gets its own lines
  // back.
  EXPECT_NE(nats.greeting().find("\"echo\":true"), std::string_view::npos);
  EXPECT_NE(nats.greeting().find("\r\nSUB chat 1\r\n"), std::string_view::npos);
}

struct Case {
  const char* name;
  Protocol protocol;
  std::string bytes;
  std::vector<LineId> lines;
  int foreign;
  // Foreign deliveries count here too: "hello" with CR LF is 7 bytes, and the line after it makes
  // 71. Control frames, errors and unfinished deliveries add nothing.
  std::uint64_t delivered;
  std::uint32_t pings;
  std::uint64_t pongs;
};

std::vector<Case> cases() {
  const std::string info = "INFO {\"server_id\":\"X\",\"max_payload\":1048576} \r\n";
  const std::string overlong = std::string(5000, 'x') + "\r\n";
  return {
      {"two lines", Protocol::Lines, line(kFirst) + line(kSecond), {kFirst, kSecond}, 0, 128, 0, 0},
      {"a line that is not ours, then one", Protocol::Lines, "hello\r\n" + line(kFirst), {kFirst}, 1, 71, 0, 0},
      {"an overlong line, then one", Protocol::Lines, overlong + line(kSecond), {kSecond}, 1,
       overlong.size() + 64, 0, 0},
      {"a line still open is no delivery", Protocol::Lines, line(kFirst) + "L0003", {kFirst}, 0, 64, 0, 0},
      {"NATS: control frames around two deliveries", Protocol::Nats,
       info + "PONG\r\n" + natsDelivery(kFirst) + "PING\r\n" + natsDelivery(kSecond) + "+OK\r\n",
       {kFirst, kSecond}, 0, 128, 1, 1},
      {"NATS: a delivery with a reply subject", Protocol::Nats, natsDelivery(kFirst, "MSG chat 1 _INBOX.a 47\r\n"),
       {kFirst}, 0, 24 + 49, 0, 0},
      {"NATS: a payload that is not ours, an error, then one of ours", Protocol::Nats,
       "MSG chat 1 5\r\nhello\r\n-ERR 'Unknown Protocol Operation'\r\n" + natsDelivery(kSecond), {kSecond}, 2,
       21 + 64, 0, 0},
      {"NATS: an overlong payload, then one of ours", Protocol::Nats,
       "MSG chat 1 5000\r\n" + overlong + natsDelivery(kFirst), {kFirst}, 1, 17 + 5002 + 64, 0, 0},
      {"NATS: a delivery still open is none", Protocol::Nats, natsDelivery(kFirst) + "MSG chat 1 47\r\nL00",
       {kFirst}, 0, 64, 0, 0},
  };
}

// Every case the same whether the bytes come at once, byte by byte, or in
// chunks that cut frames anywhere.
TEST(Wire, ReaderSplitsDeliveriesHoweverTheBytesAreCut) {
  for (const Case& c : cases()) {
    // Two plain lines are 128 bytes: chunks of 64 end exactly between them, chunks of 63 come as
    // 63, 63 and 2.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      const Seen seen = read(c.protocol, c.bytes, chunk);
      // Fatal, because the loop below indexes both lists by the same i.
      ASSERT_EQ(seen.lines.size(), c.lines.size());
      for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(same(seen.lines[i], c.lines[i])) << i;
      EXPECT_EQ(seen.foreign, c.foreign);
      EXPECT_EQ(seen.delivered, c.delivered);
      EXPECT_EQ(seen.pings, c.pings);
      EXPECT_EQ(seen.pongs, c.pongs);
    }
  }
}

// Lines read as NATS, or NATS frames read as lines, are nothing of ours.
TEST(Wire, ReaderOfTheOtherFramingFindsNoLine) {
  EXPECT_TRUE(read(Protocol::Nats, line(kFirst)).lines.empty());
  // Read as lines, a delivery falls apart into its head and a 49-byte payload line, neither of
  // them a 64-byte line.
  EXPECT_TRUE(read(Protocol::Lines, natsDelivery(kFirst)).lines.empty());
}

}  // namespace
