#include "server/cluster/ChatLink.h"

#include <atomic>

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kLastCallWait = 5s;

// The consumer, made again while JetStream is not ready, until `deadline`.
std::unique_ptr<Consumer> startConsumer(Engine& engine, const StreamPlan& plan, Witness& witness,
                                        Consumer::Deliver deliver, const ChatLink::Report& report,
                                        const ConsumerLimits& limits, std::chrono::steady_clock::time_point deadline,
                                        const StopRequest& stop) {
  for (;;) {
    try {
      return std::make_unique<Consumer>(engine, plan.name, plan.subject, witness, deliver, report, limits);
    } catch (const EngineUnavailable&) {
      if (std::chrono::steady_clock::now() + Engine::kStartRetry >= deadline) throw;
    }
    stop.pause(Engine::kStartRetry);
  }
}


}  // namespace

ChatLink::ChatLink(const ClusterSettings& settings, Deliver deliver, Report report, const ChatTuning& tuning,
                   const StopRequest& stop)
    : tuning_(tuning), report_(std::move(report)), outbox_(tuning.outboxLimit) {
  const auto deadline = std::chrono::steady_clock::now() + tuning.startWait;
  engine_ = std::make_unique<Engine>(settings, deadline, [this] { outbox_.wake(); }, stop);
  plan_ = planFor(settings.chat, engine_->knownNodes());
  const StreamState state = readyStream(*engine_, plan_, deadline, report_, stop);
  witness_ = std::make_unique<Witness>(state.lastSequence);
  consumer_ =
      startConsumer(*engine_, plan_, *witness_, std::move(deliver), report_, tuning.consumer, deadline, stop);
  publisher_ = std::make_unique<Publisher>(
      *engine_, outbox_, *witness_, Publisher::Where{plan_.name, plan_.subject, state.duplicates, tuning.acksToLose},
      report_);
  watch_ = std::make_unique<StreamWatch>(*engine_, plan_, *witness_, *consumer_, *publisher_, report_);
}

ChatLink::~ChatLink() { close(); }

// Each connection has a thread of its own: the thread names the sender.
void ChatLink::publish(std::string_view wire) {
  static std::atomic<std::uint64_t> senders{0};
  thread_local const std::uint64_t sender = ++senders;
  outbox_.add(wire, sender);
}

// In this order: the watch moves nothing any more; the publisher sends
// what it still can; the consumer delivers no more; the connection closes,
// which ends a publish or a fetch still waiting for the engine; then the
// library's last call into the consumer is waited for. An object the
// library may still call is left to the end of the process rather than
// freed under it.
std::size_t ChatLink::close() {
  if (closed_) return 0;
  closed_ = true;
  watch_.reset();
  publisher_->stop(tuning_.drain);
  consumer_->stop();
  engine_->close();
  publisher_.reset();
  if (!consumer_->finish(kLastCallWait)) static_cast<void>(consumer_.release());
  const std::size_t lost = outbox_.lines();
  if (lost > 0)
    report_(std::to_string(lost) + (lost == 1 ? " line" : " lines") +
            " of this relay's clients never reached the chat's engine before the end: lost");
  return lost;
}

}  // namespace server::cluster
