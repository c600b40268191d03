#include "server/cluster/Engine.h"

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "net/Resolver.h"
#include "net/ThreadSafety.h"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongestConnectTry = 2000ms;
// A node that stops answering (a frozen host, a cut cable) is given up
// after about kPingInterval * kPingsOut, and another one tried.
constexpr auto kPingInterval = 2000ms;
constexpr int kPingsOut = 3;
constexpr auto kReconnectWait = 250ms;
constexpr auto kReconnectJitter = 100ms;
constexpr auto kClosedWait = 2000ms;
// A move to another node: its connect, each try.
constexpr auto kMoveConnectWait = 1000ms;

// The engine's answer to a connect that the next try would get again: it
// refused the relay's credentials (or their want), TLS was wanted on one
// side only, or the engine's certificate did not pass the check.
bool isRefusal(natsStatus status) {
  return status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED || status == NATS_SSL_ERROR ||
         status == NATS_SECURE_CONNECTION_WANTED || status == NATS_SECURE_CONNECTION_REQUIRED;
}

std::string refusalText(const ClusterSettings& settings, natsStatus status) {
  const std::string engine = "the chat's engine at " + joinedUrls(settings.urls);
  const std::string why = " (" + nats::errorText(status) + ")";
  switch (status) {
    case NATS_SSL_ERROR:
      // With nats:// URLs the library takes up the TLS an engine demands,
      // against the system's CAs only.
      return "no trusted TLS link to " + engine + why +
             (usesTls(settings.urls) ? "" : ": for an engine with TLS give tls:// URLs (and --cluster-ca FILE)");
    case NATS_SECURE_CONNECTION_WANTED:
      return engine + " offers no TLS" + why;
    case NATS_SECURE_CONNECTION_REQUIRED:
      return engine + " wants TLS: give its nodes as tls:// URLs" + why;
    default:
      if (settings.credentials.kind == EngineCredentials::Kind::None)
        return engine + " refused this relay" + why + ": it wants credentials (--cluster-auth FILE)";
      return engine + " refused this relay's credentials from \"" + settings.credentials.file + "\"" + why;
  }
}

// The library says only "No server available for connection" when a node's
// host name has no address: the names are looked up again here, each once,
// and those that fail said so ("; a.lan has no address (Name or service
// not known)").
std::string lookupFailures(const std::vector<std::string>& urls) {
  std::string failures;
  std::set<std::string> looked;
  for (const std::string& url : urls) {
    const net::Endpoint node = endpointOfUrl(url);
    if (node.kind != net::Endpoint::Kind::Name || !looked.insert(node.host).second) continue;
    const net::Resolution found = net::systemResolver()->resolve(node.host, node.port);
    if (found.status != 0) failures += "; " + node.host + " has no address (" + ::gai_strerror(found.status) + ")";
  }
  return failures;
}

void setCredentials(natsOptions* options, const EngineCredentials& credentials) {
  switch (credentials.kind) {
    case EngineCredentials::Kind::None:
      return;
    case EngineCredentials::Kind::Password:
      nats::require(natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.secret.c_str()));
      return;
    case EngineCredentials::Kind::Token:
      nats::require(natsOptions_SetToken(options, credentials.secret.c_str()));
      return;
    case EngineCredentials::Kind::NatsFile:
      // Read by the library at every connect, the seed wiped after use.
      nats::require(natsOptions_SetUserCredentialsFromFiles(options, credentials.file.c_str(), nullptr));
      return;
  }
}

// TLS a must, the engine's certificate checked against `caFile` (else the
// system's CAs) and the URL's host name: the library's way when secure.
void setTls(natsOptions* options, const std::string& caFile) {
  nats::require(natsOptions_SetSecure(options, true));
  if (caFile.empty()) return;
  const natsStatus status = natsOptions_LoadCATrustedCertificates(options, caFile.c_str());
  if (status != NATS_OK)
    throw EngineUnavailable("cannot take the engine's CA from \"" + caFile + "\" (" + nats::errorText(status) + ")");
}

}  // namespace

// What the library's callbacks reach: they may come on its threads up to
// its "closed" callback, which close() waits for before the hooks go.
struct Engine::Hooks {
  std::function<void()> onLinkChange;
  nats::LastCall closed;
  std::atomic<bool> closeAsked{false};  // by close(), not by the library itself

  static void linkChanged(natsConnection*, void* closure) { static_cast<Hooks*>(closure)->onLinkChange(); }
  static void connectionClosed(natsConnection*, void* closure) { static_cast<Hooks*>(closure)->closed.raise(); }
  // Slow-consumer and missed-heartbeat reports: the consumer mends both
  // (Consumer.h); nothing to say.
  static void asyncError(natsConnection*, natsSubscription*, natsStatus, void*) {}

  void askClose() { closeAsked.store(true); }
  bool givenUp() { return closed.waitFor(std::chrono::milliseconds(0)) && !closeAsked.load(); }
};

nats::Options Engine::optionsFor(const ClusterSettings& settings, Hooks& hooks) {
  natsOptions* raw = nullptr;
  nats::require(natsOptions_Create(&raw));
  nats::Options options(raw);
  std::vector<const char*> servers;
  for (const std::string& url : settings.urls) servers.push_back(url.c_str());
  nats::require(natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size())));
  nats::require(natsOptions_SetName(raw, "lanchat relay"));
  if (usesTls(settings.urls)) setTls(raw, settings.caFile);
  setCredentials(raw, settings.credentials);
  nats::require(natsOptions_SetMaxReconnect(raw, -1));
  nats::require(natsOptions_SetReconnectWait(raw, kReconnectWait.count()));
  nats::require(natsOptions_SetReconnectJitter(raw, kReconnectJitter.count(), kReconnectJitter.count()));
  nats::require(natsOptions_SetPingInterval(raw, kPingInterval.count()));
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

Engine::Link::Link(std::function<void()> onLinkChange) : hooks_(std::make_unique<Hooks>()) {
  hooks_->onLinkChange = std::move(onLinkChange);
}

Engine::Link::~Link() {
  const bool opened = connection_ != nullptr;
  close();
  jetStream_.reset();
  connection_.reset();
  // The hooks may go only once the library has said its last word (a
  // connect that failed said none).
  if (opened && !hooks_->closed.waitFor(0ms)) static_cast<void>(hooks_.release());
}

natsStatus Engine::Link::open(natsOptions* options) {
  natsConnection* raw = nullptr;
  const natsStatus status = natsConnection_Connect(&raw, options);
  if (status != NATS_OK) return status;
  connection_.reset(raw);
  jsOptions jsOptions;
  nats::require(jsOptions_Init(&jsOptions));
  jsOptions.Wait = kRequestWait.count();
  jsCtx* js = nullptr;
  nats::require(natsConnection_JetStream(&js, connection_.get(), &jsOptions));
  jetStream_.reset(js);
  return NATS_OK;
}

bool Engine::Link::up() const {
  return connection_ && natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED;
}

std::string Engine::Link::node() const {
  char url[256] = "";
  if (!connection_ || natsConnection_GetConnectedUrl(connection_.get(), url, sizeof url) != NATS_OK) return {};
  return url;
}

std::vector<std::string> Engine::Link::nodes() const {
  char** servers = nullptr;
  int count = 0;
  std::vector<std::string> all;
  if (!connection_ || natsConnection_GetServers(connection_.get(), &servers, &count) != NATS_OK) return all;
  for (int i = 0; i < count; ++i) {
    all.emplace_back(servers[i]);
    std::free(servers[i]);
  }
  std::free(servers);
  return all;
}

std::string Engine::Link::whyDown() const {
  if (!hooks_->givenUp()) return "no node of the engine is reachable";
  const char* last = nullptr;
  natsConnection_GetLastError(connection_.get(), &last);
  return std::string("the engine refused this relay: ") + (last && *last ? last : "the link closed") +
         "; its client library gave the link up, so restart the relay once the engine admits it";
}

void Engine::Link::close() {
  if (!connection_) return;
  hooks_->askClose();
  natsConnection_Close(connection_.get());
  hooks_->closed.waitFor(kClosedWait);
}

Engine::Engine(const ClusterSettings& settings, std::chrono::steady_clock::time_point deadline,
               std::function<void()> onLinkChange, const StopRequest& stop)
    : settings_(settings), onLinkChange_(std::move(onLinkChange)) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    stop.throwIfRequested();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    natsStatus status = NATS_OK;
    if (auto link = connect(urls_, std::clamp(left, 100ms, kLongestConnectTry), Reach::AnyNode, status)) {
      net::MutexLock lock(mutex_);
      link_ = std::move(link);
      return;
    }
    if (isRefusal(status)) throw EngineUnavailable(refusalText(settings_, status));
    if (std::chrono::steady_clock::now() + kStartRetry >= deadline) {
      const auto waited = std::chrono::duration<double>(deadline - start).count();
      const std::string why = nats::errorText(status);
      throw EngineUnavailable("no node of the chat's engine answered within " +
                              std::to_string(std::lround(waited)) + " s at " + joinedUrls(urls_) + " (" + why +
                              (status == NATS_NO_SERVER ? lookupFailures(urls_) : std::string()) + ")");
    }
    stop.pause(kStartRetry);
  }
}

Engine::~Engine() { close(); }

// Relays that start spread over the nodes (the library tries them in a
// random order); a move goes to the node it names first.
std::shared_ptr<Engine::Link> Engine::connect(const std::vector<std::string>& servers, std::chrono::milliseconds wait,
                                              Reach reach, natsStatus& status) const {
  auto link = std::make_shared<Link>(onLinkChange_);
  ClusterSettings reaching = settings_;
  reaching.urls = servers;
  const nats::Options options = optionsFor(reaching, *link->hooks_);
  nats::require(natsOptions_SetTimeout(options.get(), wait.count()));
  if (reach != Reach::AnyNode) nats::require(natsOptions_SetNoRandomize(options.get(), true));
  if (reach == Reach::OnlyTheFirst) {
    nats::require(natsOptions_SetMaxReconnect(options.get(), 0));
    nats::require(natsOptions_SetIgnoreDiscoveredServers(options.get(), true));
  }
  status = link->open(options.get());
  if (status != NATS_OK) return nullptr;
  return link;
}

std::shared_ptr<Engine::Link> Engine::link() const {
  net::MutexLock lock(mutex_);
  return link_;
}

std::size_t Engine::knownNodes() const {
  const std::size_t known = link()->nodes().size();
  return known > 0 ? known : urls_.size();
}

std::vector<std::string> Engine::otherNodes() const {
  const auto current = link();
  std::vector<std::string> others = current->nodes();
  std::erase(others, current->node());
  return others;
}

std::shared_ptr<Engine::Link> Engine::probe(const std::string& url, std::chrono::milliseconds wait) const {
  natsStatus ignored = NATS_OK;
  return connect({url}, wait, Reach::OnlyTheFirst, ignored);
}

bool Engine::moveTo(const std::string& url) {
  std::vector<std::string> servers{url};
  for (const std::string& other : urls_)
    if (other != url) servers.push_back(other);
  natsStatus ignored = NATS_OK;
  std::shared_ptr<Link> fresh = connect(servers, kMoveConnectWait, Reach::TheFirstFirst, ignored);
  if (!fresh) return false;
  std::shared_ptr<Link> old;
  {
    net::MutexLock lock(mutex_);
    if (!closed_) old = std::exchange(link_, fresh);
  }
  if (!old) return false;  // closed meanwhile: `fresh` goes with this call
  old->close();
  return true;
}

void Engine::close() {
  std::shared_ptr<Link> current;
  {
    net::MutexLock lock(mutex_);
    closed_ = true;
    current = link_;
  }
  if (current) current->close();
}

}  // namespace server::cluster
