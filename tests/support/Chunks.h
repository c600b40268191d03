#pragma once

// Bytes for a relay connection's outbox in tests: the chunk of one text,
// shared and never changed, as a broadcast makes them.

#include <memory>
#include <string>
#include <string_view>

#include "net/Outbox.h"

namespace testing_support {

inline net::Chunk chunkOf(std::string text) {
  struct Bytes {
    explicit Bytes(std::string bytes) : text(std::move(bytes)), view(text) {}
    std::string text;
    std::string_view view;
  };
  auto bytes = std::make_shared<Bytes>(std::move(text));
  return net::Chunk(bytes, &bytes->view);
}

// Offers one text to a connection (or anything with offer()); what it
// returns.
template <class Connection>
auto offerText(Connection& connection, std::string text) {
  const net::Chunk chunk = chunkOf(std::move(text));
  return connection.offer({&chunk, 1});
}

}  // namespace testing_support
