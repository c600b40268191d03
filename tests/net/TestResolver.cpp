/*
 * Plays a scripted lookup so that a test can drive code that resolves names. resolve() records who
 * asked and for what, then hands back the fixed answer, at once or after release(). One mutex
 * guards the records, and one condition variable serves both directions: it wakes a test waiting
 * in asked() and a lookup waiting for release().
 */
#include "tests/net/TestResolver.h"

#include <netdb.h>

#include <stdexcept>
#include <string>
#include <utility>


namespace net_tests {

TestResolver::TestResolver(net::Resolution answer, bool blocks, std::chrono::milliseconds blockLimit)
    : answer_(std::move(answer)), blocks_(blocks), blockLimit_(blockLimit) {}

net::Resolution TestResolver::addresses(std::vector<net::SocketAddress> addresses) {
  return net::Resolution{0, std::move(addresses)};
}

net::Resolution TestResolver::failure(int status) { return net::Resolution{status, {}}; }

net::Resolution TestResolver::resolve(const std::string& host, std::uint16_t port) const {
  std::unique_lock lock(mutex_);
  ++calls_;
  askedOn_ = std::this_thread::get_id();
  askedFor_ = host + ":" + std::to_string(port);
  changed_.notify_all();
  // The wait gives up the mutex, so release() and asked() can run meanwhile. It yields false only
  // when blockLimit_ passes without a release; after release() it returns at once.
  const bool released = !blocks_ || changed_.wait_for(lock, blockLimit_, [this] { return released_; });
  ++answers_;
  changed_.notify_all();
  return released ? answer_ : failure(EAI_FAIL);
}

void TestResolver::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool TestResolver::asked(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return calls_ > 0; });
}

bool TestResolver::answered() const {
  std::lock_guard lock(mutex_);
  return answers_ > 0;
}

int TestResolver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::thread::id TestResolver::askedOn() const {
  std::lock_guard lock(mutex_);
  return askedOn_;
}

std::string TestResolver::askedFor() const {
  std::lock_guard lock(mutex_);
  return askedFor_;
}

net::SocketAddress socketAddress(const char* literal, std::uint16_t port) {
  const auto address = net::literalAddress(net::endpointOf(literal, port));
  // Throwing names the wrong literal in the test's output, where the next line would dereference
  // an empty optional.
  if (!address) throw std::invalid_argument(std::string("not an address literal: ") + literal);
  return *address;
}

}  // namespace net_tests
