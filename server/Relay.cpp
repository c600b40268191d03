#include "server/Relay.h"

#include <algorithm>
#include <exception>

#include "net/SocketError.h"
#include "server/RelayedLines.h"
#include "server/cluster/ChatLink.h"

namespace server {

Relay::Relay(std::uint16_t port) : Relay(net::anyIPv4(port)) {}

Relay::Relay(const net::Endpoint& address) : Relay(RelaySettings{.address = address}) {}

Relay::Relay(const RelaySettings& settings)
    : report_(settings.report),
      broadcaster_(defaultWriterCount()),
      IdTCPServer1(IdThreadMgrDefault1, [this](net::PeerThread& t) { IdTCPServer1Execute(t); },
                   {.report = settings.report, .maxPerAddress = settings.maxPerAddress,
                    .members = &broadcaster_.members()}) {
  if (settings.cluster)
    chat_ = std::make_unique<cluster::ChatLink>(
        *settings.cluster,
        [this](std::string_view wire, const std::vector<cluster::Sender>& senders) {
          broadcastFromStream(wire, senders);
        },
        [this](const std::string& line) { net::tell(report_, line); }, cluster::ChatTuning{},
        settings.stop ? *settings.stop : cluster::StopRequest::never());
  IdTCPServer1.activate(settings.address);
  if (settings.status)
    statusThread_ = std::thread([this, status = settings.status, interval = settings.statusInterval] {
      tellStatus(status, interval);
    });
}

Relay::~Relay() {
  try {
    static_cast<void>(shutdown());
  } catch (const net::TerminateThreadTimeout&) {
    std::terminate();  // threads still use what goes now; nothing safe is left
  }
}

// With a chat, threads that wait for room in its outbox are let go first:
// they would not notice their connections' end.
bool Relay::shutdown() {
  stopStatus();
  if (chat_) chat_->stopTakingLines();
  IdTCPServer1.deactivate();
  return !chat_ || chat_->close() == 0;
}

void Relay::relay(std::string_view wire) {
  if (chat_)
    chat_->publish(wire);  // waits while its outbox is full
  else
    broadcast(wire);
}

void Relay::broadcast(std::string_view wire) { broadcast(wire, Broadcaster::ownPace()); }

// The sender (a connection thread, or one the chat's consumer delivers for)
// waits while too much of what it sent is still on its way to some reader:
// a flood goes at the pace of its slowest live reader.
void Relay::broadcast(std::string_view wire, const std::shared_ptr<Broadcaster::Pace>& sender) {
  broadcaster_.keepPace(wire.size(), *sender);
  broadcaster_.send(wire, sender);
  lines_.fetch_add(static_cast<std::uint64_t>(std::count(wire.begin(), wire.end(), protocol::kLineFeed)),
                   std::memory_order_relaxed);
}

// The consumer relays every relay's clients: each part of a delivery goes
// as its original sender, who waits for its own pace as its connection
// thread would without a chat, so that a slow reader holds back only the
// senders whose lines it holds.
void Relay::broadcastFromStream(std::string_view wire, const std::vector<cluster::Sender>& senders) {
  for (const cluster::Sender& sender : senders) {
    broadcast(wire.substr(0, sender.bytes), paceOf(sender.name));
    wire.remove_prefix(sender.bytes);
  }
}

// A sender that has nothing on its way is forgotten once many are known.
const std::shared_ptr<Broadcaster::Pace>& Relay::paceOf(const std::string& sender) {
  constexpr std::size_t kSendersKept = 4096;
  if (streamSenders_.size() > kSendersKept)
    std::erase_if(streamSenders_, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto& pace = streamSenders_[sender];
  if (!pace) pace = std::make_shared<Broadcaster::Pace>();
  return pace;
}

RelayStatus Relay::status() {
  RelayStatus now{.clients = connectionCount(), .lines = lines_.load(std::memory_order_relaxed)};
  if (chat_) now.engineLinked = chat_->engineLinked();
  return now;
}

void Relay::tellStatus(const std::function<void(const RelayStatus&)>& status, std::chrono::milliseconds interval) {
  net::MutexLock lock(statusMutex_);
  while (!statusEnding_) {
    const auto next = std::chrono::steady_clock::now() + interval;
    while (!statusEnding_ && lock.waitUntil(statusWake_, next) == std::cv_status::no_timeout) {
    }
    if (statusEnding_) return;
    lock.unlock();
    try {
      status(this->status());
    } catch (const std::exception&) {
      // The status of this interval is lost, nothing else.
    }
    lock.lock();
  }
}

void Relay::stopStatus() {
  {
    net::MutexLock lock(statusMutex_);
    statusEnding_ = true;
  }
  statusWake_.notify_all();
  if (statusThread_.joinable()) statusThread_.join();
}

// Reads the next line and every further complete line the same receive
// brought in, and relays them together as one batch: one send per
// connection, in the one order every client sees. Before the batch is
// ordered, the sender waits while too much of what it sent is still on its
// way to some reader (broadcast()), or, with a chat, while the relay's
// outbox for the engine is full. An overlong line ends
// the sender after the good lines before it have gone out, and relays
// nothing of itself.
void Relay::IdTCPServer1Execute(net::PeerThread& thread) {
  net::TcpConnection& connection = thread.connection();
  std::string wire;
  std::exception_ptr overlong;
  try {
    addRelayedLine(wire, connection.readLn());
    while (auto line = connection.takeBufferedLine()) addRelayedLine(wire, *line);
  } catch (const net::MaxLineLengthExceeded&) {
    if (wire.empty()) throw;
    overlong = std::current_exception();
  }
  if (!wire.empty()) relay(wire);
  if (overlong) std::rethrow_exception(overlong);
}

}  // namespace server
