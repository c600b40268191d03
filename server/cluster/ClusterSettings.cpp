/*
 * Turns the text of the cluster and chat options into checked values, and carries the request to
 * stop into a start that may be waiting. An engine list is split at its commas, and each part is
 * parsed and rebuilt in one form, so usesTls() and endpointOfUrl() rely on that form and check
 * little themselves. Text is searched for control bytes before any of it is quoted in an error.
 * StopRequest is one flag under a mutex: once set it stays set, so a wait begun after the request
 * ends at once.
 */
#include "server/cluster/ClusterSettings.h"

#include <algorithm>

#include "net/Address.h"

namespace server::cluster {
namespace {

constexpr std::string_view kPlainScheme = "nats://";
constexpr std::string_view kTlsScheme = "tls://";

// The view returned is of the constant, not of `url`, so it stays valid after the caller's text is
// gone. The match is case-sensitive, and empty means neither scheme.
std::string_view schemeOf(std::string_view url) {
  for (std::string_view scheme : {kPlainScheme, kTlsScheme})
    if (url.starts_with(scheme)) return scheme;
  return {};
}

// A dot, "*" or ">" must stay out: the name becomes part of a NATS subject, where they separate
// tokens or act as wildcards.
bool isChatCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The URL in quotes, for messages. Appended piece by piece: GCC 12's
// -Wrestrict misreads the same made with operator+ in an optimised build.
std::string quoted(std::string_view url) {
  std::string shown(1, '"');
  shown.append(url);
  shown.push_back('"');
  return shown;
}

std::string parseEngineUrl(std::string_view url) {
  const std::string shown = quoted(url);
  if (url.empty()) throw BadClusterValue("bad --cluster value: an empty URL between commas");
  const std::string_view scheme = schemeOf(url);
  if (scheme.empty())
    throw BadClusterValue("bad --cluster URL " + shown + ": it starts with " + std::string(kPlainScheme) + " or " +
                          std::string(kTlsScheme));
  const std::string_view hostAndPort = url.substr(scheme.size());
  if (hostAndPort.find_first_of("@/?#") != std::string_view::npos)
    throw BadClusterValue("bad --cluster URL " + shown + ": only " + std::string(scheme) + "HOST:PORT is taken");
  try {
    return std::string(scheme) + net::toString(net::parseConnectAddress(hostAndPort, kEnginePort));
  } catch (const net::BadAddress& bad) {
    throw BadClusterValue("bad --cluster URL " + shown + ": " + bad.what());
  }
}

}  // namespace

std::vector<std::string> parseEngineUrls(std::string_view text) {
  // Checked first, so that no message below can hold a line break.
  if (holdsControlByte(text)) throw BadClusterValue("bad --cluster value: it holds a control character");
  if (text.empty()) throw BadClusterValue("bad --cluster value: no URL");
  std::vector<std::string> urls;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = text.find(',', begin);
    urls.push_back(parseEngineUrl(text.substr(begin, comma == std::string_view::npos ? comma : comma - begin)));
    if (schemeOf(urls.back()) != schemeOf(urls.front()))
      throw BadClusterValue("bad --cluster value: nats:// and tls:// mixed (TLS is for every node or none)");
    if (comma == std::string_view::npos) return urls;
    begin = comma + 1;
  }
}

bool usesTls(const std::vector<std::string>& urls) {
  return !urls.empty() && schemeOf(urls.front()) == kTlsScheme;
}

net::Endpoint endpointOfUrl(std::string_view url) {
  return net::parseConnectAddress(url.substr(schemeOf(url).size()), kEnginePort);
}

bool holdsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control byte
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string checkChatName(std::string_view text) {
  if (holdsControlByte(text)) throw BadClusterValue("bad --chat name: it holds a control character");
  if (text.empty()) throw BadClusterValue("bad --chat name: it is empty");
  if (text.size() > kLongestChatName)
    throw BadClusterValue("bad --chat name \"" + std::string(text) + "\": at most " +
                          std::to_string(kLongestChatName) + " characters");
  if (!std::all_of(text.begin(), text.end(), isChatCharacter))
    throw BadClusterValue("bad --chat name \"" + std::string(text) + "\": only letters, digits, \"-\" and \"_\"");
  return std::string(text);
}

const StopRequest& StopRequest::never() {
  static const StopRequest none;
  return none;
}

void StopRequest::request() {
  net::MutexLock lock(mutex_);
  // Set under the lock, so that a waiter between its check of the flag and its sleep can't miss
  // the wake-up.
  request_ = true;
  requested_.notify_all();
}

void StopRequest::wait() const {
  net::MutexLock lock(mutex_);
  while (!request_) lock.wait(requested_);
}

void StopRequest::throwIfRequested() const {
  net::MutexLock lock(mutex_);
  if (request_) throw StartCancelled();
}

void StopRequest::pause(std::chrono::milliseconds length) const {
  {
    net::MutexLock lock(mutex_);
    // Fixed once, so that spurious wake-ups don't lengthen the pause.
    const auto deadline = std::chrono::steady_clock::now() + length;
    while (!request_)
      if (lock.waitUntil(requested_, deadline) == std::cv_status::timeout) break;
  }
  // Takes mutex_ itself, hence the inner block that releases it first.
  throwIfRequested();
}

std::string streamOf(const std::string& chat) { return "lanchat_" + chat; }

std::string subjectOf(const std::string& chat) { return "lanchat." + chat; }

std::string joinedUrls(const std::vector<std::string>& urls) {
  std::string joined;
  for (const std::string& url : urls) joined += (joined.empty() ? "" : ", ") + url;
  return joined;
}

}  // namespace server::cluster
