/*
 * Sets up the two-host network for tests and runs relays, clients and chat windows inside it.
 * LanHosts::SetUp() builds the network or skips the test, and Lan::SetUp() adds a desktop to it.
 * Programs reach their host through TwoHostNetwork::on(), sockets of this process through OnHost.
 * What the relay's host sees is read back with socketsOn(), on which startRelay() and
 * connectionsFrom() rest.
 */
#include "tests/lan/LanFixture.h"

#include <sstream>

#include "tests/support/Desktop.h"
#include "tests/support/TestListener.h"
#include "tests/support/Wait.h"

namespace lan_tests {

using namespace std::chrono_literals;
using testing_support::waitUntil;

std::vector<std::vector<std::string>> socketsOn(const Host& host, const std::vector<std::string>& options) {
  // No header line (-H), TCP only (-t), numbers instead of names (-n): each line left is one
  // socket.
  std::vector<std::string> command{"ss", "-Htn"};
  command.insert(command.end(), options.begin(), options.end());
  std::istringstream lines(outputOn(host, command));
  std::vector<std::vector<std::string>> sockets;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) sockets.push_back(fields);
  }
  return sockets;
}

std::string portFilter(unsigned short port) { return "( sport = :" + std::to_string(port) + " )"; }

// Empty when the step went through. Other exceptions pass on, so that a real failure is not taken
// for a reason to skip.
std::string whyUnavailable(const std::function<void()>& step) {
  try {
    step();
    return {};
  } catch (const NetworkUnavailable& reason) {
    return reason.what();
  }
}

Connection connectAcross(const TwoHostNetwork& network, const char* relayAddress) {
  std::unique_ptr<testing_support::TestListener> listener;
  {
    // A socket stays in the network namespace it was made in, so the listener still accepts on the
    // relay's host after this block, while the client is made on the other.
    OnHost onRelayHost(network.relayHost());
    listener = std::make_unique<testing_support::TestListener>(relayAddress);
  }
  OnHost onChatHost(network.chatHost());
  testing_support::TestPeer client(relayAddress, listener->port());
  return {std::move(client), listener->accept(10s)};
}

void LanHosts::SetUp() {
  const std::string why = whyUnavailable([&] { network = std::make_unique<TwoHostNetwork>(); });
  if (!why.empty()) GTEST_SKIP() << "no two-host network on this machine: " << why;
}

std::string LanHosts::whyHostsCannotVanish() const {
  const std::string why = whyUnavailable([&] { network->checkVanishing(); });
  return why.empty() ? why : "no host can vanish on this machine: " + why;
}

std::string LanHosts::whyNoFilteredCable() {
  const std::string why = whyUnavailable([&] { network->addFilteredCable(); });
  return why.empty() ? why : "no filtered cable on this machine: " + why;
}

void LanHosts::startRelay(std::unique_ptr<testing_support::Process>& relay, const std::vector<std::string>& arguments,
                          unsigned short port, const std::string& program) {
  std::vector<std::string> command{program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  relay = std::make_unique<testing_support::Process>(TwoHostNetwork::on(relayHost(), command),
                                                     testing_support::kNoDisplay);
  // A failed assertion returns from this method only; the caller's test goes on unless it checks
  // for it.
  ASSERT_TRUE(waitUntil([&] { return !socketsOn(relayHost(), {"-l", portFilter(port)}).empty(); }, 20s))
      << relay->stderrText();
}

std::set<std::string> LanHosts::connectionsFrom(const std::string& peerPrefix, unsigned short port) const {
  std::set<std::string> peers;
  // With one state asked for, ss leaves out the state column: the fields are two queues, the local
  // address and, at index 3, the peer's.
  for (const auto& socket : socketsOn(relayHost(), {"state", "established", portFilter(port)}))
    if (socket.size() >= 4 && socket[3].rfind(peerPrefix, 0) == 0) peers.insert(socket[3]);
  return peers;
}

void Lan::SetUp() {
  if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
  LanHosts::SetUp();
  // GTEST_SKIP() in the base returned from the base's SetUp() alone; without this the desktop
  // would be started for a skipped test.
  if (IsSkipped()) return;
  desktop = std::make_unique<testing_support::ChatDesktop>();
}

testing_support::ChatWindow Lan::openChatWindow(const std::string& address) {
  return desktop->open(TwoHostNetwork::on(chatHost(), {CLIENT_PATH, address}));
}

bool Lan::boxesShown(std::size_t count) const {
  // Wants the exact number. A count of 0 holds at once when no box is up, and does not show that
  // none comes later.
  return waitUntil([&] { return desktop->reportBoxes().size() == count; }, 10s);
}

}  // namespace lan_tests
