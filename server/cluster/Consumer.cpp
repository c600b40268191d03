#include "server/cluster/Consumer.h"

#include <algorithm>
#include <charconv>

#include "protocol/Protocol.h"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kFetchRetry = 100ms;
constexpr auto kLastCallWait = 2s;

std::uint64_t streamSequenceOf(natsMsg* message) {
  jsMsgMetaData* raw = nullptr;
  if (natsMsg_GetMetaData(&raw, message) != NATS_OK) return 0;
  const nats::MetaData meta(raw);
  return meta->Sequence.Stream;
}

std::string_view dataOf(natsMsg* message) {
  return {natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))};
}

}  // namespace

Consumer::Consumer(Engine& engine, std::string stream, const std::string& subject, std::uint64_t after,
                   std::string ownPrefix, Deliver deliver, Report report, const ConsumerLimits& limits)
    : engine_(engine),
      stream_(std::move(stream)),
      subject_(subject),
      ownPrefix_(std::move(ownPrefix)),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      queueLimit_(limits.queueBytes),
      delivered_(after) {
  jsSubOptions options;
  nats::require(jsSubOptions_Init(&options));
  options.Stream = stream_.c_str();
  options.Ordered = true;
  // At the newest message, not after it: the library then has a message to
  // make its consumer again after (see above); it is dropped here.
  options.Config.DeliverPolicy = js_DeliverByStartSequence;
  options.Config.OptStartSeq = std::max<std::uint64_t>(after, 1);
  options.Config.Heartbeat = std::chrono::nanoseconds(limits.heartbeat).count();
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_Subscribe(&raw, engine.jetStream(), subject.c_str(), onMessage, this, nullptr, &options, &code);
  if (status != NATS_OK)
    throw EngineUnavailable("cannot read the chat's stream " + stream_ + " (" + nats::errorText(status) + ")");
  subscription_.reset(raw);
  nats::require(natsSubscription_SetOnCompleteCB(raw, onComplete, this));
  thread_ = std::thread([this] { run(); });
}

Consumer::~Consumer() { finish(kLastCallWait); }

void Consumer::onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  nats::Message owned(message);
  try {
    static_cast<Consumer*>(closure)->receive(std::move(owned));
  } catch (...) {
    // Nothing may pass into the library's thread; the message is fetched
    // again when its turn comes.
  }
}

void Consumer::onComplete(void* closure) {
  auto* self = static_cast<Consumer*>(closure);
  net::MutexLock lock(self->mutex_);
  self->complete_ = true;
  self->changed_.notify_all();
}

// On the library's thread: a moment under the lock, never a wait. A
// message that does not fit leaves a gap, mended in its turn; the newest
// one dropped is noted, so that a gap at the end is mended too.
void Consumer::receive(nats::Message message) {
  const std::size_t size = static_cast<std::size_t>(natsMsg_GetDataLength(message.get()));
  const std::uint64_t sequence = streamSequenceOf(message.get());
  net::MutexLock lock(mutex_);
  if (stopping_) return;
  if (!queue_.empty() && queuedBytes_ + size > queueLimit_) {
    droppedUpTo_ = std::max(droppedUpTo_, sequence);
  } else {
    queuedBytes_ += size;
    queue_.push_back({std::move(message), sequence, size});
  }
  changed_.notify_all();
}

void Consumer::run() {
  for (;;) {
    std::uint64_t fillTo = 0;
    const Received received = next(fillTo);
    if (received.message)
      handle(received.message.get(), received.sequence);
    else if (fillTo > 0)
      fillGap(fillTo + 1);
    else
      return;  // stopped
  }
}

// The oldest message received; or, with none left, the newest sequence
// dropped when messages up to it are still owed; nothing once stopped.
Consumer::Received Consumer::next(std::uint64_t& fillTo) {
  net::MutexLock lock(mutex_);
  while (!stopping_ && queue_.empty() && droppedUpTo_ <= delivered_.load()) lock.wait(changed_);
  if (stopping_) return {};
  if (queue_.empty()) {
    fillTo = droppedUpTo_;
    return {};
  }
  Received received = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= received.size;
  return received;
}

void Consumer::handle(natsMsg* message, std::uint64_t sequence) {
  if (sequence <= delivered_.load()) return;
  if (sequence > delivered_.load() + 1) fillGap(sequence);
  if (!stopping()) deliverOne(message, sequence);
}

// Fetches the messages between the newest delivered and `before`, one by
// one, again and again while the engine does not answer (the relay's
// clients wait meanwhile, and the order holds). Messages of other
// subjects (a stream made by hand may hold them) are passed over.
void Consumer::fillGap(std::uint64_t before) {
  std::uint64_t lost = 0;
  while (!stopping() && delivered_.load() + 1 < before) {
    const std::uint64_t sequence = delivered_.load() + 1;
    natsMsg* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetMsg(&raw, engine_.jetStream(), stream_.c_str(), sequence, nullptr, &code);
    const nats::Message fetched(raw);
    if (status == NATS_OK) {
      if (subject_ == natsMsg_GetSubject(raw))
        deliverOne(raw, sequence);
      else
        delivered_.store(sequence);
    } else if (code == JSNoMessageFoundErr) {
      ++lost;
      delivered_.store(sequence);
    } else {
      std::this_thread::sleep_for(kFetchRetry);
    }
  }
  if (lost > 0)
    report_(std::to_string(lost) + " messages of the chat left its stream before this relay could pass them on");
}

void Consumer::deliverOne(natsMsg* message, std::uint64_t sequence) {
  std::string_view wire = dataOf(message);
  std::string mended;
  if (!wire.empty() && wire.back() != protocol::kLineFeed) {
    // Not from a relay: a publisher that ends no line must not glue its
    // text to the next one.
    mended = std::string(wire) + std::string(protocol::kTerminator);
    wire = mended;
  }
  if (!wire.empty()) deliver_(wire);
  const char* id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id) {
    const std::string_view text(id);
    std::uint64_t number = 0;
    if (text.starts_with(ownPrefix_) &&
        std::from_chars(text.data() + ownPrefix_.size(), text.data() + text.size(), number).ec == std::errc())
      ownDelivered_.store(std::max(ownDelivered_.load(), number));
  }
  delivered_.store(sequence);
}

bool Consumer::stopping() {
  net::MutexLock lock(mutex_);
  return stopping_;
}

void Consumer::stop() {
  net::MutexLock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  changed_.notify_all();
}

bool Consumer::finish(std::chrono::milliseconds limit) {
  stop();
  if (thread_.joinable()) thread_.join();
  natsSubscription_Unsubscribe(subscription_.get());
  net::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!complete_)
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
  return complete_;
}

}  // namespace server::cluster
