#pragma once

// Looks, once a second, whether the relay still follows the chat, and mends
// what the client library cannot see, since its link is up all the while:
//   - a stream the engine lost (it came back with an empty store): made
//     again as at start, with one line, and read from its beginning; one
//     that another relay made anew meanwhile (the newest message delivered
//     that had an id is no longer there under it, though the stream began
//     before it) is read from its beginning too;
//   - a node that no longer serves the stream though the relay still
//     reaches it: one cut off from the other nodes, which chat on (its
//     answers time out, or it still leads the stream by its own view and
//     hears from none of the copies). Once that lasts kUnwellLimit, or the
//     engine has taken none of the relay's lines for as long, the other
//     nodes are asked, each over a short connection of its own, and the
//     relay moves to the first that serves the stream, with one line; when
//     none does (an election under way, the whole engine away), it stays;
//   - a feed that fell silent while the stream grows (an old consumer left
//     on a node that died): a new one after the newest message delivered,
//     with one line, once the stream has been ahead of it for kStuckLimit.
// A relay that moved reads on after the newest message it delivered, and
// its publisher sends the message it was trying again on the new link,
// under the same id: nothing is lost or doubled.
//
// Thread: one of its own, which alone makes the consumer's feeds and the
// engine's moves. It holds no lock while it asks the engine; mutex_ guards
// only its end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "net/ThreadSafety.h"
#include "server/cluster/ChatStream.h"
#include "server/cluster/Consumer.h"
#include "server/cluster/Engine.h"
#include "server/cluster/Publisher.h"

namespace server::cluster {

class StreamWatch {
 public:
  using Report = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds kLook{1000};
  static constexpr std::chrono::milliseconds kUnwellLimit{3000};
  static constexpr std::chrono::milliseconds kStuckLimit{3000};

  StreamWatch(Engine& engine, const StreamPlan& plan, const Witness& witness, Consumer& consumer,
              const Publisher& publisher, Report report);
  // stop().
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Ends the thread, after the look under way (bounded by the engine's
  // request waits).
  void stop() EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;

  void run() EXCLUDES(mutex_);
  // These ask the engine: never under mutex_.
  void look();
  void remake(const Engine::Link& link);
  void restartFeed();
  void checkFeed(const StreamLook& own);
  // The stream there is another than the one the relay read.
  bool madeAnew(const Engine::Link& link, const StreamLook& own);
  void moveFrom(const std::string& node, const std::string& why);
  // The relay's own node serves the stream right now.
  bool servesNow();
  bool sleep(std::chrono::milliseconds length) EXCLUDES(mutex_);

  Engine& engine_;
  const StreamPlan plan_;
  const Witness& witness_;
  Consumer& consumer_;
  const Publisher& publisher_;
  const Report report_;

  // The thread's own view.
  std::optional<Clock::time_point> unwellSince_;  // the relay's node did not serve the stream
  std::optional<Clock::time_point> behindSince_;  // the feed stayed behind the stream
  std::uint64_t behindTarget_ = 0;                // what the stream held then
  bool feedLost_ = false;                         // the consumer's feed is to be made again

  net::Mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace server::cluster
