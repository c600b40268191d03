#include "server/cluster/StreamWatch.h"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

// A question to another node: its connect, and then its answer.
constexpr auto kProbeWait = 1000ms;

}  // namespace

StreamWatch::StreamWatch(Engine& engine, const StreamPlan& plan, const Witness& witness, Consumer& consumer,
                         const Publisher& publisher, Report report)
    : engine_(engine), plan_(plan), witness_(witness), consumer_(consumer), publisher_(publisher), report_(std::move(report)) {
  thread_ = std::thread([this] { run(); });
}

StreamWatch::~StreamWatch() { stop(); }

void StreamWatch::stop() {
  {
    net::MutexLock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void StreamWatch::run() {
  while (!sleep(kLook)) {
    try {
      look();
    } catch (const std::exception&) {
      // Out of memory for a request: the next look tries again.
    }
  }
}

// While the link is down the library looks for a node itself; the relay's
// watch only looks at a node it reaches.
void StreamWatch::look() {
  const std::shared_ptr<Engine::Link> link = engine_.link();
  if (!link->up()) {
    unwellSince_.reset();
    behindSince_.reset();
    return;
  }
  if (feedLost_) {
    try {
      consumer_.resubscribe();
      feedLost_ = false;
    } catch (const std::exception&) {
      // Tried again at the next look.
    }
  }
  const StreamLook own = lookAt(*link, plan_.name);
  if (own.answer == StreamLook::Answer::Missing) return remake(*link);
  const auto now = Clock::now();
  if (own.answer == StreamLook::Answer::Holds && own.led) {
    unwellSince_.reset();
    if (madeAnew(*link, own)) {
      report_("the chat's stream " + plan_.name + " was made anew in the engine: this relay reads it from its start");
      return restartFeed();
    }
    return checkFeed(own);
  }
  if (!unwellSince_) unwellSince_ = now;
  const auto failing = publisher_.failingSince();
  if (now - *unwellSince_ >= kUnwellLimit || (failing && now - *failing >= kUnwellLimit))
    moveFrom(link->node(), own.answer == StreamLook::Answer::Silent
                               ? "does not answer for the chat's stream"
                               : "leads the chat's stream without hearing from its other copies");
}

void StreamWatch::remake(const Engine::Link& link) {
  switch (remakeStream(link, plan_)) {
    case Remade::Failed:
      return;  // the next look tries again
    case Remade::Made:
      report_("the chat's stream " + plan_.name +
              " was missing from the engine: this relay made it again as at start, and reads it from its start");
      break;
    case Remade::Found:
      report_("the chat's stream " + plan_.name + " was made anew in the engine: this relay reads it from its start");
      break;
  }
  restartFeed();
}

// By the newest message delivered that had an id: gone from a stream that
// began before it, or another message there.
bool StreamWatch::madeAnew(const Engine::Link& link, const StreamLook& own) {
  const Witness::Mark mark = witness_.lastMark();
  if (mark.sequence == 0 || own.firstSequence > mark.sequence) return false;
  return holdsAt(link, plan_.name, mark.sequence, mark.id) == Holding::Other;
}

void StreamWatch::restartFeed() {
  behindSince_.reset();
  try {
    consumer_.restart();
  } catch (const std::exception&) {
    feedLost_ = true;
  }
}

// A feed that stays behind what the stream held a while ago has stopped.
void StreamWatch::checkFeed(const StreamLook& own) {
  const std::uint64_t received = consumer_.received();
  if (own.lastSequence <= received) {
    behindSince_.reset();
    return;
  }
  if (!behindSince_ || received >= behindTarget_) {
    behindSince_ = Clock::now();
    behindTarget_ = own.lastSequence;
    return;
  }
  if (Clock::now() - *behindSince_ < kStuckLimit) return;
  const std::uint64_t delivered = consumer_.lastDelivered();
  try {
    consumer_.resubscribe();
  } catch (const std::exception&) {
    return;  // the next look tries again
  }
  behindSince_.reset();
  report_("this relay's reading of the chat's stream stopped at message " + std::to_string(delivered) +
          " while the stream went on to " + std::to_string(own.lastSequence) + ": it reads on from there");
}

// To the first other node that serves the stream; nowhere when none does.
void StreamWatch::moveFrom(const std::string& node, const std::string& why) {
  for (const std::string& url : engine_.otherNodes()) {
    std::shared_ptr<Engine::Link> probe = engine_.probe(url, kProbeWait);
    if (!probe) continue;
    const StreamLook there = lookAt(*probe, plan_.name);
    probe.reset();
    if (there.answer != StreamLook::Answer::Holds || !there.led) continue;
    if (servesNow()) return;  // it answered meanwhile (an election ended)
    if (!engine_.moveTo(url)) return;
    report_("the chat's engine node " + node + " " + why + "; this relay moved to " + url);
    unwellSince_.reset();
    behindSince_.reset();
    feedLost_ = true;  // it was on the old link
    try {
      consumer_.resubscribe();
      feedLost_ = false;
    } catch (const std::exception&) {
      // Tried again at the next look.
    }
    return;
  }
}

bool StreamWatch::servesNow() {
  const StreamLook own = lookAt(*engine_.link(), plan_.name);
  return own.answer == StreamLook::Answer::Holds && own.led;
}

// True once stopped.
bool StreamWatch::sleep(std::chrono::milliseconds length) {
  net::MutexLock lock(mutex_);
  const auto deadline = Clock::now() + length;
  while (!stopping_)
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
  return stopping_;
}

}  // namespace server::cluster
