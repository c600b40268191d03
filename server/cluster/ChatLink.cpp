#include "server/cluster/ChatLink.h"

#include <random>
#include <thread>

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kLastCallWait = 5s;

// Message ids begin with this relay's own name, made anew at each start,
// so that no two relays, and no two runs of one, share an id.
std::string newInstanceName() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) name.push_back(kHex[random() & 0xf]);
  return name;
}

// The consumer, made again while JetStream is not ready, until `deadline`.
std::unique_ptr<Consumer> startConsumer(Engine& engine, const StreamPlan& plan, std::uint64_t after,
                                        const std::string& ownPrefix, Consumer::Deliver deliver,
                                        const ChatLink::Report& report, const ConsumerLimits& limits,
                                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    try {
      return std::make_unique<Consumer>(engine, plan.name, plan.subject, after, ownPrefix, deliver, report, limits);
    } catch (const EngineUnavailable&) {
      if (std::chrono::steady_clock::now() + Engine::kStartRetry >= deadline) throw;
    }
    std::this_thread::sleep_for(Engine::kStartRetry);
  }
}

}  // namespace

ChatLink::ChatLink(const ClusterSettings& settings, Deliver deliver, Report report, const ChatTuning& tuning)
    : tuning_(tuning), outbox_(tuning.outboxLimit) {
  const auto deadline = std::chrono::steady_clock::now() + tuning.startWait;
  engine_ = std::make_unique<Engine>(settings, deadline, [this] { outbox_.wake(); });
  plan_ = planFor(settings.chat, engine_->knownNodes());
  const StreamState state = readyStream(*engine_, plan_, deadline, report);
  const std::string ownPrefix = newInstanceName() + ".";
  consumer_ = startConsumer(*engine_, plan_, state.lastSequence, ownPrefix, std::move(deliver), report,
                            tuning.consumer, deadline);
  publisher_ = std::make_unique<Publisher>(
      *engine_, outbox_, *consumer_, Publisher::Where{plan_.name, plan_.subject, ownPrefix, state.duplicates, tuning.acksToLose},
      std::move(report));
}

ChatLink::~ChatLink() { close(); }

// In this order: the publisher sends what it still can; the consumer
// delivers no more; the connection closes, which ends a publish or a fetch
// still waiting for the engine; then the library's last call into the
// consumer is waited for. An object the library may still call is left to
// the end of the process rather than freed under it.
void ChatLink::close() {
  if (closed_) return;
  closed_ = true;
  publisher_->stop(tuning_.drain);
  consumer_->stop();
  engine_->close();
  publisher_.reset();
  if (!consumer_->finish(kLastCallWait)) static_cast<void>(consumer_.release());
}

}  // namespace server::cluster
