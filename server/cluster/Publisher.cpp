#include "server/cluster/Publisher.h"

#include <algorithm>

#include "server/cluster/ChatStream.h"
#include "server/cluster/ClusterSettings.h"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// While the engine is in trouble, the thread looks again this often.
constexpr auto kTroubleLook = 100ms;
constexpr auto kFirstRetry = 50ms;
constexpr auto kLongestRetry = 1000ms;
// A message is looked for in the stream before its next try once its
// first try is this close to leaving the duplicate window.
constexpr auto kWindowMargin = 20s;
constexpr auto kCatchUpWait = 5s;
constexpr auto kEndMargin = 200ms;

std::string sendersHeader(const std::vector<EngineOutbox::Share>& shares) {
  std::string header;
  for (const EngineOutbox::Share& share : shares)
    header += (header.empty() ? "" : " ") + std::to_string(share.sender) + ":" + std::to_string(share.bytes);
  return header;
}

}  // namespace

Publisher::Publisher(Engine& engine, EngineOutbox& outbox, Witness& witness, Where where, Report report)
    : engine_(engine),
      outbox_(outbox),
      witness_(witness),
      where_(std::move(where)),
      report_(std::move(report)),
      acksToLose_(where_.acksToLose) {
  thread_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
  stop(0ms);
  if (thread_.joinable()) thread_.join();
}

void Publisher::stop(std::chrono::milliseconds drain) {
  outbox_.close();
  stopAsked_.store(true);
  witness_.wake();
  net::MutexLock lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    drainUntil_ = Clock::now() + drain;
  }
  changed_.notify_all();
  const auto deadline = drainUntil_ + kEndMargin;
  while (!ended_)
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) return;
}

// Waits for lines (or, while the engine is in trouble, looks at it again
// now and then), sends them, and removes them once stored. Once stopped, the
// closed outbox hands over at once what it still holds, until the drain's
// time is up.
void Publisher::run() {
  for (;;) {
    const auto wait = troubleSince_ ? std::chrono::milliseconds(kTroubleLook) : std::chrono::milliseconds(1h);
    std::optional<std::string> lines = outbox_.front(kMessageBytes, wait);
    if (lines) {
      std::string senders = sendersHeader(outbox_.sendersOf(lines->size()));
      const Outgoing message{std::move(*lines), std::move(senders)};
      waitForOwnBroadcast(number_ + 1);
      if (!sendUntilStored(message, ++number_)) break;
      outbox_.remove(message.lines.size());
    } else if (!outbox_.closed()) {
      checkIdleLink();
    } else if (stopRequested()) {
      break;  // all sent
    } else {
      nap(std::chrono::hours(1));  // nothing can come before stop()
    }
  }
  net::MutexLock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Until the relay has broadcast its own messages up to kMessagesAhead
// before `number` (or is stopped).
void Publisher::waitForOwnBroadcast(std::uint64_t number) {
  const auto caughtUp = [&] { return witness_.ownDelivered() + kMessagesAhead >= number || stopAsked_.load(); };
  while (!witness_.waitUntil(caughtUp, Clock::now() + 1h)) {
  }
}

// The same message under the same id until the engine has it; false only
// when the drain's time is up first.
bool Publisher::sendUntilStored(const Outgoing& message, std::uint64_t number) {
  const std::string id = witness_.idFor(number);
  std::optional<Clock::time_point> firstTry;  // since the last look into the stream
  auto retry = std::chrono::milliseconds(kFirstRetry);
  while (!pastDrain()) {
    if (witness_.ownDelivered() >= number) {  // stored; its acknowledgement was lost
      noteStored();
      return true;
    }
    if (!engine_.linked()) {
      noteTrouble(engine_.whyUnlinked());
      nap(kTroubleLook);
      continue;
    }
    if (firstTry && Clock::now() - *firstTry > where_.duplicates - kWindowMargin) {
      const Found found = storedAlready(number);
      if (found == Found::Yes) {
        noteStored();
        return true;
      }
      if (found == Found::Unknown) {
        nap(kTroubleLook);
        continue;
      }
      firstTry.reset();
    }
    if (!firstTry) firstTry = Clock::now();
    std::string error;
    if (publish(message, id, error)) {
      witness_.acknowledged(number);
      noteStored();
      return true;
    }
    noteTrouble(error);
    nap(retry);
    retry = std::min(retry * 2, std::chrono::milliseconds(kLongestRetry));
  }
  return false;
}

// Whether the stream holds message `number` of this relay: once the
// relay's consumer has delivered everything the stream holds now, it has
// seen that message if it is there. No try of it is under way meanwhile.
Publisher::Found Publisher::storedAlready(std::uint64_t number) {
  const StreamLook look = lookAt(*engine_.link(), where_.stream);
  if (look.answer != StreamLook::Answer::Holds) return Found::Unknown;
  const bool wasStopping = stopAsked_.load();
  const auto caughtUp = [&] { return witness_.lastDelivered() >= look.lastSequence || stopAsked_.load() != wasStopping; };
  if (!witness_.waitUntil(caughtUp, std::min(Clock::now() + kCatchUpWait, drainEnd())) ||
      witness_.lastDelivered() < look.lastSequence)
    return Found::Unknown;
  return witness_.ownDelivered() >= number ? Found::Yes : Found::No;
}

bool Publisher::publish(const Outgoing& message, const std::string& id, std::string& error) {
  jsPubOptions options;
  nats::require(jsPubOptions_Init(&options));
  options.MsgId = id.c_str();
  options.ExpectStream = where_.stream.c_str();
  options.MaxWait = Engine::kRequestWait.count();
  natsMsg* rawMessage = nullptr;
  nats::require(natsMsg_Create(&rawMessage, where_.subject.c_str(), nullptr, message.lines.data(),
                               static_cast<int>(message.lines.size())));
  const nats::Message outgoing(rawMessage);
  if (!message.senders.empty()) nats::require(natsMsgHeader_Set(rawMessage, kSendersHeader.data(), message.senders.c_str()));
  jsPubAck* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_PublishMsg(&raw, engine_.link()->jetStream(), rawMessage, &options, &code);
  const nats::PubAck ack(raw);
  if (status == NATS_OK && acksToLose_ > 0) {
    --acksToLose_;
    error = "an acknowledgement lost";
    return false;
  }
  if (status == NATS_OK) return true;
  error = nats::errorText(status);
  return false;
}

// With nothing to send: a lost link is noted, and in trouble the stream is
// asked whether it answers again.
void Publisher::checkIdleLink() {
  if (!engine_.linked()) {
    noteTrouble(engine_.whyUnlinked());
    return;
  }
  if (!troubleSince_) return;
  if (lookAt(*engine_.link(), where_.stream).answer == StreamLook::Answer::Holds)
    noteStored();
  else
    noteTrouble("the chat's stream does not answer");
}

void Publisher::noteTrouble(const std::string& reason) {
  const auto now = Clock::now();
  if (!troubleSince_) {
    troubleSince_ = now;
    failingSince_.store(now.time_since_epoch().count());
  }
  if (announced_ || now - *troubleSince_ < kOutageGrace) return;
  announced_ = true;
  report_("the chat's engine at " + joinedUrls(engine_.urls()) + " takes no lines (" + reason +
          "); clients' lines wait, up to " + std::to_string(outbox_.limit() >> 20) +
          " MiB in the relay and then in their own connections, until it is back");
}

void Publisher::noteStored() {
  if (announced_) report_("the chat's engine takes lines again; the lines that waited go out in order");
  announced_ = false;
  troubleSince_.reset();
  failingSince_.store(0);
}

std::optional<Clock::time_point> Publisher::failingSince() const {
  const Clock::rep since = failingSince_.load();
  if (since == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

bool Publisher::stopRequested() {
  net::MutexLock lock(mutex_);
  return stopping_;
}

bool Publisher::pastDrain() {
  net::MutexLock lock(mutex_);
  return stopping_ && Clock::now() >= drainUntil_;
}

Clock::time_point Publisher::drainEnd() {
  net::MutexLock lock(mutex_);
  return stopping_ ? drainUntil_ : Clock::time_point::max();
}

// A pause between tries; cut short by stop().
void Publisher::nap(std::chrono::milliseconds length) {
  net::MutexLock lock(mutex_);
  const bool wasStopping = stopping_;
  const auto deadline = Clock::now() + length;
  while (stopping_ == wasStopping)
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) return;
}

}  // namespace server::cluster
