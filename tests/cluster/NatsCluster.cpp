/*
 * Turns a list of nodes into running nats-server processes and asks them about their state over
 * the network. Both constructors fill in addresses and ports, then startAll() writes the configs,
 * launches the nodes and polls until they are healthy. From then on a node's `process` pointer is
 * the shared state: kill() clears it, start() sets it, and the health and leader queries skip
 * nodes without one. To bring a node back empty, call kill(), wipe(), start() and then
 * waitHealthy(), since start() does not wait.
 */
#include "tests/cluster/NatsCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/TestPeer.h"
#include "tests/support/Wait.h"

namespace cluster_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::Process;

constexpr auto kHealthyLimit = 30s;

}  // namespace

// `count` ports free right now, all different: each is held until all are
// found (one at a time, the system may hand the same one out twice).
std::vector<std::uint16_t> freePorts(std::size_t count) {
  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  while (ports.size() < count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() picks an unused one and getsockname() reads back which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no free port");
    held.push_back(fd);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int fd : held) ::close(fd);
  return ports;
}

// `nats-server --version`, its answer on stdout kept out of the test's.
std::optional<std::string> NatsCluster::unavailable() {
  try {
    const testing_support::Spawned version =
        testing_support::spawn({"nats-server", "--version"}, testing_support::Environment{}, STDOUT_FILENO);
    ::fcntl(version.output, F_SETFL, O_NONBLOCK);
    int status = 0;
    // Each poll drains the pipe before asking for the exit, so the child cannot block on a full
    // pipe. The descriptor is non-blocking: with nothing to read, the loop ends and waitpid() gets
    // its turn.
    const bool ended = testing_support::waitUntil(
        [&] {
          char ignored[256];
          while (::read(version.output, ignored, sizeof ignored) > 0) {
          }
          return ::waitpid(version.pid, &status, WNOHANG) == version.pid;
        },
        10s, 10ms);
    ::close(version.output);
    // Only a child that has not been reaped is killed; once waitpid() has returned its pid, that
    // number may belong to another process.
    if (!ended) ::kill(version.pid, SIGKILL), ::waitpid(version.pid, &status, 0);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("nats-server cannot run here (scripts/install-deps test installs it): ") +
           (ended && WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "not found" : "it does not answer --version");
  } catch (const std::exception& e) {
    return std::string("nats-server cannot run here: ") + e.what();
  }
}

NatsCluster::NatsCluster(int nodes, const ConfigWriter& writer) : nodes_(static_cast<std::size_t>(nodes)) {
  // Three consecutive ports per node: node 1 gets ports[3] for clients, ports[4] for routes and
  // ports[5] for monitoring.
  const std::vector<std::uint16_t> ports = freePorts(3 * nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].place.address = "127.0.0.1";
    nodes_[i].clientPort = ports[3 * i];
    nodes_[i].routePort = ports[3 * i + 1];
    nodes_[i].monitorPort = ports[3 * i + 2];
  }
  startAll(writer);
}

NatsCluster::NatsCluster(std::vector<Place> places, const ConfigWriter& writer) : nodes_(places.size()) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].place = std::move(places[i]);
    // Every node uses the same three ports here, so each place needs an address of its own.
    nodes_[i].clientPort = 4222;
    nodes_[i].routePort = 6222;
    nodes_[i].monitorPort = 8222;
  }
  startAll(writer);
}

void NatsCluster::startAll(const ConfigWriter& writer) {
  // The writer may ask for any node's address, ports or store, as the constructors have set them
  // all by now.
  for (int i = 0; i < size(); ++i) writeConfig(i, writer);
  for (int i = 0; i < size(); ++i) start(i);
  // The logs go into the message here because the folder is destroyed with the other members when
  // a constructor throws.
  if (!waitHealthy(kHealthyLimit)) throw std::runtime_error("the engine did not become healthy:\n" + logs());
}

std::string NatsCluster::openNode(const NatsCluster& engine, int node) {
  std::ostringstream out;
  // A custom writer must also use name() as the server name: streamLeader() maps the leader's name
  // back to an index through it.
  out << "server_name: " << engine.name(node) << "\n"
      << "listen: " << engine.address(node) << ":" << engine.clientPort(node) << "\n"
      << "jetstream { store_dir: \"" << engine.store(node) << "\", max_memory_store: 64MB, max_file_store: 2GB }\n";
  if (engine.size() > 1) {
    out << "cluster { name: lanchat-test, listen: " << engine.address(node) << ":" << engine.routePort(node)
        << ", routes: [";
    // Every node lists all routes, its own included, so the list is the same in each config.
    for (int j = 0; j < engine.size(); ++j)
      out << (j ? ", " : "") << "nats-route://" << engine.address(j) << ":" << engine.routePort(j);
    out << "] }\n";
  }
  return out.str();
}

void NatsCluster::writeConfig(int i, const ConfigWriter& writer) {
  Node& node = nodes_[i];
  // Config and log sit beside the store directory (n1, n1.conf, n1.log), so wipe() leaves them in
  // place.
  node.config = store(i) + ".conf";
  std::ofstream out(node.config);
  out << "http: " << node.place.address << ":" << node.monitorPort << "\n"
      << "log_file: \"" << store(i) << ".log\"\n"
      << writer(*this, i);
}

void NatsCluster::reload(int node) {
  if (nodes_[node].process) nodes_[node].process->signal(SIGHUP);
}

std::string NatsCluster::urls() const {
  std::string all;
  for (int i = 0; i < size(); ++i) all += (i ? "," : "") + url(i);
  return all;
}

std::string NatsCluster::url(int node) const {
  return "nats://" + address(node) + ":" + std::to_string(nodes_[node].clientPort);
}

int NatsCluster::indexOf(const std::string& nodeName) const {
  for (int i = 0; i < size(); ++i)
    if (name(i) == nodeName) return i;
  return -1;
}

void NatsCluster::kill(int node) {
  if (!nodes_[node].process) return;
  // SIGKILL also ends a node stopped by freeze().
  nodes_[node].process->signal(SIGKILL);
  nodes_[node].process->waitExit(10s);
  nodes_[node].process.reset();
}

void NatsCluster::start(int node) {
  // Without a prefix the command is plain nats-server. Kill a running node first: the new process
  // is created before the assignment releases the old one, and both would want the same ports.
  std::vector<std::string> command = nodes_[node].place.runPrefix;
  command.insert(command.end(), {"nats-server", "-c", nodes_[node].config});
  nodes_[node].process = std::make_unique<Process>(command, testing_support::Environment{});
}

void NatsCluster::wipe(int node) {
  // running() only tells whether a Process is held, so a node that exited by itself still needs
  // kill() before this.
  if (running(node)) throw std::logic_error("a running node's store cannot be wiped");
  std::filesystem::remove_all(store(node));
}

void NatsCluster::freeze(int node) {
  // A frozen node still counts as running, so waitHealthy() cannot succeed until thaw().
  if (nodes_[node].process) nodes_[node].process->signal(SIGSTOP);
}

void NatsCluster::thaw(int node) {
  if (nodes_[node].process) nodes_[node].process->signal(SIGCONT);
}

// `inside` must finish `connect` before it returns: callers read the results from their captured
// locals straight afterwards.
void NatsCluster::reach(const Node& node, const std::function<void()>& connect) const {
  if (node.place.inside)
    node.place.inside(connect);
  else
    connect();
}

bool NatsCluster::healthy(const Node& node) const {
  bool ok = false;
  try {
    reach(node, [&] {
      testing_support::TestPeer http(node.place.address, node.monitorPort);
      http.send("GET /healthz HTTP/1.0\r\n\r\n");
      http.readToEnd(2s);
      ok = http.received.starts_with("HTTP/1.0 200") || http.received.starts_with("HTTP/1.1 200");
    });
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
  return ok;
}

// Killed nodes are left out: with one of three down, two healthy nodes are enough.
bool NatsCluster::waitHealthy(std::chrono::milliseconds limit) {
  return testing_support::waitUntil(
      [&] {
        for (const Node& node : nodes_)
          if (node.process && !healthy(node)) return false;
        return true;
      },
      limit, 100ms);
}

// Asks the running nodes in turn and returns the first answer that names a known node; nullopt
// when none does, as during an election.
std::optional<int> NatsCluster::streamLeader(const std::string& stream) {
  for (int i = 0; i < size(); ++i) {
    if (!running(i)) continue;
    natsConnection* connection = nullptr;
    natsStatus connected = NATS_ERR;
    reach(nodes_[i], [&] { connected = natsConnection_ConnectTo(&connection, url(i).c_str()); });
    if (connected != NATS_OK) continue;
    jsCtx* js = nullptr;
    jsStreamInfo* info = nullptr;
    std::optional<int> leader;
    // Each step runs only if the one before succeeded. The index is taken before `info` is
    // destroyed, because the Leader string belongs to it.
    if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
        js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK && info->Cluster &&
        info->Cluster->Leader)
      leader = indexOf(info->Cluster->Leader);
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    // A name that indexOf() does not know gives -1, and the next node is asked.
    if (leader && *leader >= 0) return leader;
  }
  return std::nullopt;
}

std::string NatsCluster::log(int node) const {
  std::ifstream in(folder_.file(name(node) + ".log"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string NatsCluster::logs() const {
  std::ostringstream all;
  for (int i = 0; i < size(); ++i) {
    std::istringstream log(this->log(i));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(log, line)) lines.push_back(line);
    all << "--- " << name(i) << " (last lines)\n";
    // The comparison keeps the unsigned subtraction from wrapping: 50 lines start at 30, 7 lines
    // at 0.
    for (std::size_t j = lines.size() > 20 ? lines.size() - 20 : 0; j < lines.size(); ++j) all << lines[j] << "\n";
  }
  return all.str();
}

}  // namespace cluster_tests
