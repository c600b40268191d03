/*
 * Counts connections per host in a map under one lock; admit() takes a place and release() gives
 * it back.
 */
#include "net/AddressCap.h"

#include <new>

namespace net {

AddressCap::Admitted AddressCap::admit(const PeerHost& host) {
  if (limit_ == 0) return Admitted::Yes;
  MutexLock lock(mutex_);
  try {
    Held& held = hosts_[host];
    if (held.connections < limit_) {
      ++held.connections;
      return Admitted::Yes;
    }
    if (held.refusing) return Admitted::Refused;
    held.refusing = true;
    return Admitted::FirstRefusal;
  } catch (const std::bad_alloc&) {
    return Admitted::Refused;
  }
}

void AddressCap::release(const PeerHost& host) {
  if (limit_ == 0) return;
  MutexLock lock(mutex_);
  const auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.connections == 0) return;
  Held& held = it->second;
  // With a limit of 3, going from 3 to 2 ends the stretch, so the next refusal is a first one
  // again.
  if (--held.connections < limit_) held.refusing = false;
  if (held.connections == 0) hosts_.erase(it);
}

}  // namespace net
