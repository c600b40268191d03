/*
 * Turns an address written as text into an Endpoint, or throws BadAddress with a one-line message
 * that quotes the text at fault. Both parsers start with parseSharedParts, which reads the port
 * and finishes a bracketed IPv6 address; a host without brackets is then judged by each parser's
 * own rules. The parts that split returns are views into the caller's text and hold only while it
 * lives. endpointOf skips these checks and only sorts a bare host into a kind.
 */
#include "net/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace net {
namespace {

// The text in quotes, as one line: a control byte shows as \xNN, so that an
// argument cannot break the line that answers it.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, bytes from 0x80 up, such as those of UTF-8 text, stay out of this
    // branch where char is signed.
    if (byte < 0x20 || byte == 0x7f) {
      shown.append("\\x").push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 0xf]);
    } else {
      shown.push_back(c);
    }
  }
  return shown + "\"";
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// No form of an address holds a control byte; a NUL would also cut the text
// short where the system reads it.
void refuseControlBytes(std::string_view text) {
  if (hasControlByte(text)) throw BadAddress("bad address " + quoted(text) + ": it holds a control character");
}

// inet_pton takes just the full four-part form, so "10.1" is no literal here. c_str() ends at the
// first NUL, so the parsers refuse control bytes before they call this.
bool isIPv4Literal(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6Literal(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool onlyDigitsAndDots(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isNameCharacter(char c) {
  // isalnum is undefined for most negative values, which a plain char can hold, hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// A DNS name as people write them: letters, digits, "-", "_" and dots
// between labels of at most 63 characters, 253 in all.
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
  if (!std::all_of(text.begin(), text.end(), isNameCharacter)) return false;
  std::size_t label = 0;
  for (char c : text) {
    label = c == '.' ? 0 : label + 1;
    if (label > 63) return false;
  }
  // An empty label inside the name is refused here, a leading one above; a single dot at the end
  // passes, as in "example.org.".
  return text.find("..") == std::string_view::npos;
}

std::uint16_t parsePort(std::string_view text) {
  // Five digits at most keep value at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros count: "00080" is 80, "000080" is refused.
  const bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long value = 0;
  if (digits)
    for (char c : text) value = value * 10 + static_cast<unsigned long>(c - '0');
  if (!digits || value < 1 || value > 65535)
    throw BadAddress("bad port " + quoted(text) + ": a port is a number from 1 to 65535");
  return static_cast<std::uint16_t>(value);
}

struct Split {
  std::string_view host;
  bool bracketed = false;
  std::string_view port;  // empty when none was given
  // Tells "host:" from "host": both leave the port empty, but the first goes to parsePort and is
  // refused, while the second gets the default.
  bool hasPort = false;
};

// Cuts "host:port", "[v6]:port", "host", "[v6]" and ":port" apart.
Split split(std::string_view text) {
  Split parts;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos)
      throw BadAddress("bad address " + quoted(text) + ": \"[\" without \"]\"");
    // For "[::1]:80", close is 4: the host is the 3 characters after the bracket, "::1", and rest
    // is ":80".
    parts.host = text.substr(1, close - 1);
    parts.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        throw BadAddress("bad address " + quoted(text) + ": only \":PORT\" may follow \"]\"");
      parts.port = rest.substr(1);
      parts.hasPort = true;
    }
    return parts;
  }
  // A single colon parts host and port. With two or more, as in "::1", the port's colon could not
  // be told from the address's.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
    throw BadAddress("bad address " + quoted(text) + ": write an IPv6 address in brackets, as [" +
                     std::string(text) + "]");
  parts.host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    parts.port = text.substr(colon + 1);
    parts.hasPort = true;
  }
  return parts;
}

// The inside of the brackets: an IPv6 address, with a zone after "%" for
// link-local ones.
std::string bracketedIPv6(std::string_view host, std::string_view whole) {
  // inet_pton takes no zone after "%", so the address is tested without it and the zone's
  // characters apart. "fe80::1%" fails, as its zone is empty.
  const std::size_t percent = host.find('%');
  const std::string address(host.substr(0, percent));
  const bool zoneOk = percent == std::string_view::npos ||
                      (percent + 1 < host.size() &&
                       std::all_of(host.begin() + static_cast<std::ptrdiff_t>(percent) + 1, host.end(), isNameCharacter));
  if (!isIPv6Literal(address) || !zoneOk)
    throw BadAddress("bad address " + quoted(whole) + ": " + quoted(host) + " is not an IPv6 address");
  return std::string(host);
}

// What both forms share: no control byte, the port, and a bracketed IPv6
// address. True when that already made the whole endpoint.
bool parseSharedParts(std::string_view text, std::uint16_t defaultPort, Split& parts, Endpoint& endpoint) {
  refuseControlBytes(text);
  parts = split(text);
  // Read before any host is checked, so a text with both a bad port and a bad host is answered
  // about the port.
  endpoint.port = parts.hasPort ? parsePort(parts.port) : defaultPort;
  if (!parts.bracketed) return false;
  endpoint.host = bracketedIPv6(parts.host, text);
  endpoint.kind = Endpoint::Kind::IPv6;
  return true;
}

}  // namespace

Endpoint parseConnectAddress(std::string_view text, std::uint16_t defaultPort) {
  Split parts;
  Endpoint endpoint;
  if (parseSharedParts(text, defaultPort, parts, endpoint)) return endpoint;
  if (parts.host.empty()) throw BadAddress("bad address " + quoted(text) + ": the host is missing");
  endpoint.host = std::string(parts.host);
  if (onlyDigitsAndDots(parts.host)) {
    if (!isIPv4Literal(endpoint.host))
      throw BadAddress("bad address " + quoted(text) + ": " + quoted(parts.host) + " is not an IPv4 address");
    endpoint.kind = Endpoint::Kind::IPv4;
    return endpoint;
  }
  if (!isHostName(parts.host))
    throw BadAddress("bad address " + quoted(text) + ": " + quoted(parts.host) + " is not a host name");
  endpoint.kind = Endpoint::Kind::Name;
  return endpoint;
}

Endpoint parseListenAddress(std::string_view text, std::uint16_t defaultPort) {
  Split parts;
  Endpoint endpoint;
  if (parseSharedParts(text, defaultPort, parts, endpoint)) return endpoint;
  // Both an empty text and ":8080" end here, the first with the default port.
  if (parts.host.empty()) return anyIPv4(endpoint.port);
  endpoint.host = std::string(parts.host);
  if (!isIPv4Literal(endpoint.host))
    throw BadAddress("bad address " + quoted(text) + ": " + quoted(parts.host) +
                     " is not an IPv4 address (an IPv6 one goes in brackets)");
  endpoint.kind = Endpoint::Kind::IPv4;
  return endpoint;
}

Endpoint endpointOf(std::string host, std::uint16_t port) {
  Endpoint::Kind kind = Endpoint::Kind::Name;
  // The zone is cut off for the IPv6 test only; the endpoint's host keeps it.
  if (isIPv4Literal(host))
    kind = Endpoint::Kind::IPv4;
  else if (isIPv6Literal(host.substr(0, host.find('%'))))
    kind = Endpoint::Kind::IPv6;
  return Endpoint{std::move(host), port, kind};
}

std::string toString(const Endpoint& endpoint) {
  const std::string host = endpoint.kind == Endpoint::Kind::IPv6 ? "[" + endpoint.host + "]" : endpoint.host;
  return host + ":" + std::to_string(endpoint.port);
}

}  // namespace net
