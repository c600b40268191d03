/*
 * Opens the relay's connection to the engine, keeps what the library's callbacks need, and takes
 * both down in a fixed order. The constructor retries the first connection itself until the
 * deadline; after that the library reconnects on its own, as set in optionsFor(). The callbacks
 * run on library threads and reach only the Hooks object, which therefore has to outlive them.
 * close() and the destructor wait on its closed flag for that reason.
 */
#include "server/cluster/Engine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "net/ThreadSafety.h"
#include "server/cluster/ClusterSettings.h"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

// Upper bound for the timeout of one connect try, so that a silent node does not use up the whole
// time allowed for the start.
constexpr auto kLongestConnectTry = 2000ms;
// A node that stops answering (a frozen host, a cut cable) is given up
// after about kPingInterval * kPingsOut, and another one tried.
constexpr auto kPingInterval = 2000ms;
constexpr int kPingsOut = 3;
constexpr auto kReconnectWait = 250ms;
// A random extra on top of the wait, so that relays cut off together do not all come back at the
// same instant.
constexpr auto kReconnectJitter = 100ms;
constexpr auto kClosedWait = 2000ms;

}  // namespace

// What the library's callbacks reach: they may come on its threads up to
// its "closed" callback, which close() waits for before the hooks go.
struct Engine::Hooks {
  std::function<void()> onLinkChange;
  net::Mutex mutex;
  std::condition_variable closedChanged;
  bool closed GUARDED_BY(mutex) = false;

  // Used for both losing and regaining the link; it does not say which, so the receiver has to ask
  // linked().
  static void linkChanged(natsConnection*, void* closure) { static_cast<Hooks*>(closure)->onLinkChange(); }
  static void connectionClosed(natsConnection*, void* closure) {
    auto* hooks = static_cast<Hooks*>(closure);
    net::MutexLock lock(hooks->mutex);
    hooks->closed = true;
    hooks->closedChanged.notify_all();
  }
  // Slow-consumer and missed-heartbeat reports: the consumer mends both
  // (Consumer.h); nothing to say.
  static void asyncError(natsConnection*, natsSubscription*, natsStatus, void*) {}

  // The loop takes care of wakeups that come without the flag being set, and the fixed deadline
  // keeps them from extending the wait. With a limit of zero it is in effect a check of the flag.
  bool waitClosed(std::chrono::milliseconds limit) EXCLUDES(mutex) {
    net::MutexLock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed)
      if (lock.waitUntil(closedChanged, deadline) == std::cv_status::timeout) break;
    return closed;
  }
};

nats::Options Engine::optionsFor(const std::vector<std::string>& urls, Hooks& hooks) {
  natsOptions* raw = nullptr;
  nats::require(natsOptions_Create(&raw));
  nats::Options options(raw);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  nats::require(natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size())));
  nats::require(natsOptions_SetName(raw, "lanchat relay"));
  // -1 means no limit on reconnect tries, so a long outage does not close the connection for good.
  nats::require(natsOptions_SetMaxReconnect(raw, -1));
  nats::require(natsOptions_SetReconnectWait(raw, kReconnectWait.count()));
  nats::require(natsOptions_SetReconnectJitter(raw, kReconnectJitter.count(), kReconnectJitter.count()));
  nats::require(natsOptions_SetPingInterval(raw, kPingInterval.count()));
  // With a ping every 2 s and 3 allowed unanswered, a dead node is noticed after roughly 6 s.
  nats::require(natsOptions_SetMaxPingsOut(raw, kPingsOut));
  // A publish that waits for its acknowledgement when the link goes fails
  // at once, and is tried again over the next link.
  nats::require(natsOptions_SetFailRequestsOnDisconnect(raw, true));
  nats::require(natsOptions_SetDisconnectedCB(raw, Hooks::linkChanged, &hooks));
  nats::require(natsOptions_SetReconnectedCB(raw, Hooks::linkChanged, &hooks));
  nats::require(natsOptions_SetClosedCB(raw, Hooks::connectionClosed, &hooks));
  nats::require(natsOptions_SetErrorHandler(raw, Hooks::asyncError, &hooks));
  return options;
}

Engine::Engine(const std::vector<std::string>& urls, std::chrono::steady_clock::time_point deadline,
               std::function<void()> onLinkChange)
    : urls_(urls), hooks_(std::make_unique<Hooks>()) {
  // Set before connecting, because the library may call linkChanged() from its own thread as soon
  // as a link exists.
  hooks_->onLinkChange = std::move(onLinkChange);
  const nats::Options options = optionsFor(urls, *hooks_);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Set anew for each try, as the time left shrinks: 5000 ms left gives 2000, 700 gives 700, and
    // a deadline already past gives 100, so the timeout is never zero or negative.
    nats::require(natsOptions_SetTimeout(options.get(), std::clamp(left, 100ms, kLongestConnectTry).count()));
    natsConnection* raw = nullptr;
    const natsStatus status = natsConnection_Connect(&raw, options.get());
    if (status == NATS_OK) {
      connection_.reset(raw);
      break;
    }
    // Stops if the pause would reach the deadline, rather than sleeping for a try that could not
    // start in time.
    if (std::chrono::steady_clock::now() + kStartRetry >= deadline) {
      // The whole time allowed, from start to deadline, not the time actually spent; lround()
      // shows 9.6 s as "10 s".
      const auto waited = std::chrono::duration<double>(deadline - start).count();
      throw EngineUnavailable("no node of the chat's engine answered within " +
                              std::to_string(std::lround(waited)) + " s at " + joinedUrls(urls) + " (" +
                              nats::errorText(status) + ")");
    }
    std::this_thread::sleep_for(kStartRetry);
  }
  jsOptions jsOptions;
  nats::require(jsOptions_Init(&jsOptions));
  // The default wait for requests made through this context, such as the stream lookups that pass
  // no options of their own.
  jsOptions.Wait = kRequestWait.count();
  jsCtx* js = nullptr;
  nats::require(natsConnection_JetStream(&js, connection_.get(), &jsOptions));
  jetStream_.reset(js);
}

Engine::~Engine() {
  close();
  // The context works through the connection, so it goes first.
  jetStream_.reset();
  connection_.reset();
  // The hooks may go only once the library has said its last word.
  if (!hooks_->waitClosed(0ms)) static_cast<void>(hooks_.release());
}

bool Engine::linked() const { return natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED; }

std::size_t Engine::knownNodes() const {
  char** servers = nullptr;
  int count = 0;
  // Falls back on the configured URLs, so the caller still gets a usable count.
  if (natsConnection_GetServers(connection_.get(), &servers, &count) != NATS_OK) return urls_.size();
  // The library hands over both the strings and the array that holds them, so each string is freed
  // before the array.
  for (int i = 0; i < count; ++i) std::free(servers[i]);
  std::free(servers);
  return static_cast<std::size_t>(count);
}

void Engine::close() {
  // Does not reset connection_, so linked() and jetStream() still have their handles after
  // close(). The destructor calls this again; once the closed flag is set, the wait returns at
  // once.
  if (!connection_) return;
  natsConnection_Close(connection_.get());
  hooks_->waitClosed(kClosedWait);
}

}  // namespace server::cluster
