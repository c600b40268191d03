#include "server/cluster/Consumer.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>

#include "net/SocketError.h"
#include "protocol/Protocol.h"
#include "server/RelayedLines.h"
#include "server/cluster/ChatStream.h"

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

std::string_view headerOf(natsMsg* message, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || !value) return {};
  return value;
}

std::string_view idOf(natsMsg* message) { return headerOf(message, "Nats-Msg-Id"); }

// A part of a message's data and who sent it.
struct Piece {
  std::string_view bytes;
  std::string sender;
};

// The message's data cut where its senders header says ("S:N S:N ..."),
// each part named by the message's id prefix and S; one part when it has
// no such header, or one that does not add up to the data.
std::vector<Piece> piecesOf(natsMsg* message) {
  const std::string_view data = dataOf(message);
  const std::string_view id = idOf(message);
  const std::string prefix(id.substr(0, id.find('.')));
  std::istringstream shares{std::string(headerOf(message, kSendersHeader.data()))};
  std::vector<Piece> pieces;
  std::size_t at = 0;
  for (std::string share; shares >> share;) {
    const std::size_t colon = share.find(':');
    std::size_t bytes = 0;
    if (colon == std::string::npos ||
        std::from_chars(share.data() + colon + 1, share.data() + share.size(), bytes).ec != std::errc() ||
        bytes > data.size() - at)
      return {{data, prefix}};
    pieces.push_back({data.substr(at, bytes), prefix + "." + share.substr(0, colon)});
    at += bytes;
  }
  if (at != data.size()) return {{data, prefix}};
  return pieces;
}

}  // namespace

class Consumer::Feed {
 public:
  Feed(Consumer& owner, std::shared_ptr<Engine::Link> on) : consumer(owner), link(std::move(on)) {}

  static void onComplete(void* closure) { static_cast<Feed*>(closure)->complete.raise(); }

  Consumer& consumer;
  const std::shared_ptr<Engine::Link> link;  // outlives the subscription made on it
  nats::Subscription subscription;
  nats::LastCall complete;
};

Consumer::Consumer(Engine& engine, std::string stream, const std::string& subject, Witness& witness, Deliver deliver,
                   Report report, const ConsumerLimits& limits)
    : engine_(engine),
      stream_(std::move(stream)),
      subject_(subject),
      witness_(witness),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      limits_(limits) {
  feed_ = subscribe(witness_.lastDelivered());
  thread_ = std::thread([this] { run(); });
}

Consumer::~Consumer() { finish(kLastCallWait); }

// At `after`, not after it: the library then has a message to make its
// consumer again after (see above); it is dropped here.
std::unique_ptr<Consumer::Feed> Consumer::subscribe(std::uint64_t after) {
  auto feed = std::make_unique<Feed>(*this, engine_.link());
  jsSubOptions options;
  nats::require(jsSubOptions_Init(&options));
  options.Stream = stream_.c_str();
  options.Ordered = true;
  options.Config.DeliverPolicy = js_DeliverByStartSequence;
  options.Config.OptStartSeq = std::max<std::uint64_t>(after, 1);
  options.Config.Heartbeat = std::chrono::nanoseconds(limits_.heartbeat).count();
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_Subscribe(&raw, feed->link->jetStream(), subject_.c_str(), onMessage, feed.get(),
                                         nullptr, &options, &code);
  if (status != NATS_OK)
    throw EngineUnavailable("cannot read the chat's stream " + stream_ + " (" + nats::errorText(status) + ")");
  feed->subscription.reset(raw);
  nats::require(natsSubscription_SetOnCompleteCB(raw, Feed::onComplete, feed.get()));
  return feed;
}

bool Consumer::retire(std::unique_ptr<Feed> feed, std::chrono::milliseconds limit) {
  if (!feed) return true;
  natsSubscription_Unsubscribe(feed->subscription.get());
  if (feed->complete.waitFor(limit)) return true;
  static_cast<void>(feed.release());  // the library may still call into it
  return false;
}

void Consumer::resubscribe() {
  std::unique_ptr<Feed> fresh = subscribe(witness_.lastDelivered());
  retire(std::exchange(feed_, std::move(fresh)), kLastCallWait);
}

// The old stream's feed ends first, and what it left in the queue goes,
// so that nothing of it mixes with the new stream's sequence.
void Consumer::restart() {
  retire(std::move(feed_), kLastCallWait);
  {
    net::MutexLock lock(mutex_);
    queue_.clear();
    queuedBytes_ = 0;
    droppedUpTo_ = receivedUpTo_ = 0;
    restartPending_ = true;
    changed_.notify_all();
    // The delivering thread takes it on between two messages; a broadcast
    // under way ends within the progress rule's time.
    const auto deadline = std::chrono::steady_clock::now() + kLastCallWait;
    while (restartPending_ && !stopping_)
      if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
  }
  feed_ = subscribe(0);
}

std::uint64_t Consumer::received() {
  net::MutexLock lock(mutex_);
  return receivedUpTo_;
}

void Consumer::onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  nats::Message owned(message);
  try {
    static_cast<Feed*>(closure)->consumer.receive(std::move(owned));
  } catch (...) {
    // Nothing may pass into the library's thread; the message is fetched
    // again when its turn comes.
  }
}

// On the library's thread: a moment under the lock, never a wait. A
// message that does not fit leaves a gap, mended in its turn; the newest
// one dropped is noted, so that a gap at the end is mended too.
void Consumer::receive(nats::Message message) {
  const std::size_t size = static_cast<std::size_t>(natsMsg_GetDataLength(message.get()));
  const std::uint64_t sequence = streamSequenceOf(message.get());
  net::MutexLock lock(mutex_);
  if (stopping_) return;
  receivedUpTo_ = std::max(receivedUpTo_, sequence);
  if (!queue_.empty() && queuedBytes_ + size > limits_.queueBytes) {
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
    bool restarted = false;
    const Received received = next(fillTo, restarted);
    if (restarted)
      takeRestart();
    else if (received.message)
      handle(received.message.get(), received.sequence);
    else if (fillTo > 0)
      fillGap(fillTo + 1);
    else
      return;  // stopped
  }
}

// A restart to take on first; else the oldest message received; or, with
// none left, the newest sequence dropped when messages up to it are still
// owed; nothing once stopped.
Consumer::Received Consumer::next(std::uint64_t& fillTo, bool& restarted) {
  net::MutexLock lock(mutex_);
  while (!stopping_ && !restartPending_ && queue_.empty() && droppedUpTo_ <= witness_.lastDelivered())
    lock.wait(changed_);
  if (stopping_) return {};
  if (restartPending_) {
    restarted = true;
    return {};
  }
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
  if (sequence <= witness_.lastDelivered()) return;
  if (sequence > witness_.lastDelivered() + 1) fillGap(sequence);
  if (!interrupted()) deliverOne(message, sequence);
}

// Fetches the messages between the newest delivered and `before`, one by
// one, again and again while the engine does not answer (the relay's
// clients wait meanwhile, and the order holds). Messages of other
// subjects (a stream made by hand may hold them) are passed over.
void Consumer::fillGap(std::uint64_t before) {
  std::uint64_t lost = 0;
  while (!interrupted() && witness_.lastDelivered() + 1 < before) {
    const std::uint64_t sequence = witness_.lastDelivered() + 1;
    natsMsg* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetMsg(&raw, engine_.link()->jetStream(), stream_.c_str(), sequence, nullptr, &code);
    const nats::Message fetched(raw);
    if (status == NATS_OK) {
      if (subject_ == natsMsg_GetSubject(raw))
        deliverOne(raw, sequence);
      else
        passOver(raw, sequence);
    } else if (code == JSNoMessageFoundErr) {
      ++lost;
      passOver(nullptr, sequence);
    } else {
      std::this_thread::sleep_for(kFetchRetry);
    }
  }
  if (lost > 0)
    report_(std::to_string(lost) + " messages of the chat left its stream before this relay could pass them on");
}

// The relay's own lines already obey the rules; anybody else's message is
// made to, or dropped whole for a line over the limit.
void Consumer::deliverOne(natsMsg* message, std::uint64_t sequence) {
  std::string wire;
  std::vector<Sender> senders;
  try {
    for (const Piece& piece : piecesOf(message)) {
      const std::string lines = relayedLinesOf(piece.bytes);
      if (lines.empty()) continue;
      wire += lines;
      senders.push_back({piece.sender, lines.size()});
    }
    overlongFrom_.reset();
  } catch (const net::MaxLineLengthExceeded&) {
    wire.clear();
    if (!overlongFrom_)
      report_("messages of the chat's stream with a line over " + std::to_string(protocol::kMaxLineLength) +
              " bytes are not passed on (the first at sequence " + std::to_string(sequence) + ")");
    overlongFrom_ = sequence;
  }
  if (!wire.empty()) deliver_(wire, senders);
  passOver(message, sequence);
}

void Consumer::passOver(natsMsg* message, std::uint64_t sequence) {
  witness_.delivered(sequence, message ? idOf(message) : std::string_view());
}

void Consumer::takeRestart() {
  witness_.restarted(0);
  net::MutexLock lock(mutex_);
  restartPending_ = false;
  changed_.notify_all();
}

bool Consumer::interrupted() {
  net::MutexLock lock(mutex_);
  return stopping_ || restartPending_;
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
  return retire(std::move(feed_), limit);
}

}  // namespace server::cluster
