#pragma once

// How a target carries the generator's lines (LineFormat.h), both ways: the
// one place that knows a target's framing, so that sending, counting and
// the line tracking stay one code for every target.
//
// - Lines: our relay and ncat carry the 64-byte lines as they are; a line
//   received is one delivery.
// - NATS: nats-server (core pub/sub) carries each line's payload as a
//   message on one subject that every client subscribes to, with echo on
//   (a client gets its own messages too, as from our relay). A client sends
//   CONNECT and SUB first, publishes with PUB, answers each PING with PONG;
//   a MSG received is one delivery.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bench/relay/LineFormat.h"

namespace bench {

enum class Protocol { Lines, Nats };

namespace nats {

// A delivery has a line's wire bytes: "MSG chat 1 47\r\n" (15), the payload
// (47), "\r\n" (2): 64. A publish is "PUB chat 47\r\n" (13), the payload and
// "\r\n": 62.
inline constexpr std::size_t kPayloadBytes = 47;
inline constexpr std::string_view kDeliveryHead = "MSG chat 1 47\r\n";
inline constexpr std::string_view kPublishHead = "PUB chat 47\r\n";
static_assert(kDeliveryHead.size() + kPayloadBytes + 2 == kLineBytes);
static_assert(kPayloadBytes >= kPayloadFields);

// CONNECT with echo on and no +OK after every command, the subscription
// (sid 1), and a PING: its PONG tells that the subscription is in place.
inline constexpr std::string_view kGreeting =
    "CONNECT {\"verbose\":false,\"pedantic\":false,\"echo\":true,\"lang\":\"c++\",\"version\":\"1\","
    "\"protocol\":1,\"name\":\"relay_load\"}\r\n"
    "SUB chat 1\r\n"
    "PING\r\n";
inline constexpr std::string_view kPong = "PONG\r\n";

}  // namespace nats

// Framing out: what a client sends.
class Wire {
 public:
  constexpr explicit Wire(Protocol protocol = Protocol::Lines) noexcept : protocol_(protocol) {}

  constexpr Protocol protocol() const noexcept { return protocol_; }
  constexpr bool nats() const noexcept { return protocol_ == Protocol::Nats; }

  // Bytes of one line as a client sends it.
  constexpr std::size_t sendBytes() const noexcept {
    return nats() ? nats::kPublishHead.size() + nats::kPayloadBytes + 2 : kLineBytes;
  }
  // Writes sendBytes() bytes to `out`.
  void formatSend(char* out, const LineId& id) const {
    if (!nats()) return formatLine(out, id);
    std::memcpy(out, nats::kPublishHead.data(), nats::kPublishHead.size());
    out += nats::kPublishHead.size();
    formatPayload(out, nats::kPayloadBytes, id);
    out[nats::kPayloadBytes] = '\r';
    out[nats::kPayloadBytes + 1] = '\n';
  }
  std::string lineText(const LineId& id) const {
    std::string text(sendBytes(), '\0');
    formatSend(text.data(), id);
    return text;
  }
  // What a client sends once connected, before anything else.
  constexpr std::string_view greeting() const noexcept { return nats() ? nats::kGreeting : std::string_view{}; }

 private:
  Protocol protocol_;
};

// Framing in: splits what one connection receives into deliveries and hands
// each to `sink`: sink.line(const LineId&) for one of our lines,
// sink.foreign() for anything else delivered (a line or payload that is not
// one of ours, an overlong one, a NATS -ERR or a frame it does not know).
// NATS control frames (INFO, PING, PONG, +OK) are counted, not delivered.
//
// Not thread-safe: the one reader of a connection feeds it.
class FrameReader {
 public:
  explicit FrameReader(Protocol protocol = Protocol::Lines) : protocol_(protocol) {}

  // The wire bytes of the deliveries this chunk completed, foreign ones
  // too (for lines: every byte up to the last LF).
  template <class Sink>
  std::uint64_t consume(const char* data, std::size_t size, Sink& sink) {
    return protocol_ == Protocol::Nats ? consumeNats(data, size, sink) : consumeLines(data, size, sink);
  }

  Protocol protocol() const noexcept { return protocol_; }
  // PINGs read since the last call: the caller owes a PONG for each.
  std::uint32_t takePings() noexcept {
    const std::uint32_t pings = pings_;
    pings_ = 0;
    return pings;
  }
  std::uint64_t pongs() const noexcept { return pongs_; }

 private:
  // Longer than any line, payload or control line of ours (an INFO is some
  // hundred bytes): kept no further, and foreign when it ends.
  static constexpr std::size_t kKeepCap = 4096;

  template <class Sink>
  std::uint64_t consumeLines(const char* data, std::size_t size, Sink& sink) {
    std::uint64_t delivered = 0;
    while (size > 0) {
      const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
      const std::size_t take = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
      if (kept_ == 0 && lf) {
        deliverLine({data, take}, sink);  // the common case: no copy
        delivered += take;
      } else {
        keep(data, take);
        if (lf) {
          delivered += kept_;
          if (kept_ <= kKeepCap) deliverLine(partial_, sink);
          else sink.foreign();
          clearKept();
        }
      }
      data += take;
      size -= take;
    }
    return delivered;
  }

  template <class Sink>
  static void deliverLine(std::string_view line, Sink& sink) {
    if (const auto id = parseLine(line)) sink.line(*id);
    else sink.foreign();
  }

  template <class Sink>
  std::uint64_t consumeNats(const char* data, std::size_t size, Sink& sink) {
    std::uint64_t delivered = 0;
    while (size > 0) {
      std::size_t take = 0;
      if (payloadLeft_ == 0) {
        const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
        take = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
        if (kept_ == 0 && lf) {
          onHead({data, take}, sink);
        } else {
          keep(data, take);
          if (lf) {
            if (kept_ <= kKeepCap) onHead(partial_, sink);
            else sink.foreign();
            clearKept();
          }
        }
      } else {
        take = std::min(size, payloadLeft_);
        if (kept_ == 0 && take == payloadLeft_) {
          onPayload({data, take}, sink);  // the common case: no copy
        } else {
          keep(data, take);
          payloadLeft_ -= take;
          if (payloadLeft_ == 0) {
            if (kept_ <= kKeepCap) onPayload(partial_, sink);
            else sink.foreign();
            clearKept();
          }
        }
        if (payloadLeft_ == 0) {
          delivered += frameBytes_;
          frameBytes_ = 0;
        }
      }
      data += take;
      size -= take;
    }
    return delivered;
  }

  // One control line, CR LF included.
  template <class Sink>
  void onHead(std::string_view head, Sink& sink) {
    if (head.starts_with("MSG ")) {
      const auto size = messageSize(head);
      if (!size) return sink.foreign();
      payloadLeft_ = *size + 2;
      frameBytes_ = head.size() + payloadLeft_;
    } else if (head.starts_with("PING")) {
      ++pings_;
    } else if (head.starts_with("PONG")) {
      ++pongs_;
    } else if (!head.starts_with("INFO") && !head.starts_with("+OK")) {
      sink.foreign();  // -ERR, or a frame this client never asked for
    }
  }

  // A message's payload with its CR LF.
  template <class Sink>
  void onPayload(std::string_view payload, Sink& sink) {
    payloadLeft_ = 0;
    const bool ends = payload.ends_with("\r\n");
    const auto id = ends ? parsePayload(payload.substr(0, payload.size() - 2), nats::kPayloadBytes) : std::nullopt;
    if (id) sink.line(*id);
    else sink.foreign();
  }

  // The last field of "MSG <subject> <sid> [reply-to] <#bytes>\r\n".
  static std::optional<std::size_t> messageSize(std::string_view head) {
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
    const std::size_t space = head.rfind(' ');
    if (space == std::string_view::npos || space + 1 == head.size()) return std::nullopt;
    std::size_t size = 0;
    for (char c : head.substr(space + 1)) {
      if (c < '0' || c > '9' || size > (std::size_t{1} << 30)) return std::nullopt;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    return size;
  }

  // Keeps at most kKeepCap + 1 bytes of what is still incomplete; kept_
  // counts all of it.
  void keep(const char* data, std::size_t size) {
    if (partial_.size() <= kKeepCap) partial_.append(data, std::min(size, kKeepCap + 1 - partial_.size()));
    kept_ += size;
  }
  void clearKept() {
    partial_.clear();
    kept_ = 0;
  }

  Protocol protocol_;
  std::string partial_;   // the incomplete line, control line or payload
  std::size_t kept_ = 0;  // its length, also beyond what partial_ keeps
  std::size_t payloadLeft_ = 0;  // of the message being read, CR LF included
  std::size_t frameBytes_ = 0;   // that message's wire bytes
  std::uint32_t pings_ = 0;
  std::uint64_t pongs_ = 0;
};

}  // namespace bench
