#include "tests/lan/FilteredCable.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/lan/TwoHostNetwork.h"
#include "tests/support/Desktop.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/Wait.h"

namespace lan_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Process;

constexpr const char* kFolderPrefix = "lanchat-vde-";
// What wirefilter's console says when it waits for a command, and the
// start of its answer to one it carried out.
constexpr const char* kPrompt = "VDEwf$ ";
constexpr const char* kSuccess = "1000 Success";

// vde_switch and wirefilter in the foreground keep a console on their
// standard input and end at its end of file. A FIFO opened for reading and
// writing (`<>`) never ends and never says anything: their console idles.
constexpr const char* kQuietConsole = "quiet";

fs::path folderRoot() {
  std::error_code error;
  const fs::path root = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : root;
}

// Waits until `file` exists while `process` runs; throws with what the
// process said when it ended or the time ran out.
void awaitFile(const fs::path& file, Process& process, const std::string& what) {
  const bool made = testing_support::waitUntil(
      [&] { return fs::exists(file) || process.waitExit(0ms).has_value(); }, 10s, 20ms);
  if (!made || !fs::exists(file)) throw std::runtime_error(what + " did not start: " + process.stderrText());
}

// A connection to wirefilter's management socket that reads with a bound.
class Console {
 public:
  explicit Console(const fs::path& socketPath)
      : fd_(testing_support::connectedUnixSocket(socketPath.string(), SOCK_STREAM)) {}
  ~Console() { ::close(fd_); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Everything up to and with the next prompt; throws when none comes.
  std::string untilPrompt() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string text;
    while (text.find(kPrompt) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = testing_support::readableWithin(fd_, testing_support::timeLeft(deadline))
                            ? ::recv(fd_, chunk, sizeof chunk, 0)
                            : -1;
      if (n <= 0) throw std::runtime_error("the filter's console went quiet after: " + text);
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  void send(const std::string& line) const {
    const std::string bytes = line + "\n";
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot tell the filter: " + line);
  }

 private:
  const int fd_;
};

}  // namespace

FilteredCable::FilteredCable(const CableEnd& relayEnd, const CableEnd& chatEnd)
    : folder_(folderRoot() / (kFolderPrefix + std::to_string(::getpid()))), relayEnd_(relayEnd), chatEnd_(chatEnd) {
  if (!testing_support::onPath({"vde_switch", "wirefilter"}) && !testing_support::installPackages({"vde2"}))
    throw NetworkUnavailable("vde2 (vde_switch, wirefilter) is missing and cannot be installed here");
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  try {
    if (::mkfifo((folder_ / kQuietConsole).c_str(), 0600) != 0)
      throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
    startSwitch(relayEnd_, relaySwitch_);
    startSwitch(chatEnd_, chatSwitch_);
    startFilter();
  } catch (...) {
    stop();
    throw;
  }
}

FilteredCable::~FilteredCable() { stop(); }

void FilteredCable::stop() noexcept {
  filter_.reset();
  chatSwitch_.reset();
  relaySwitch_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// The switch runs inside the host's namespace, so that the tap device it
// makes is that host's; its socket folder is reachable from anywhere.
void FilteredCable::startSwitch(const CableEnd& end, std::unique_ptr<Process>& process) {
  const std::vector<std::string> command{"sh", "-c", "exec vde_switch --tap \"$1\" --sock \"$2\" <>\"$3\" >/dev/null",
                                         "sh", end.device, socketOf(end).string(), (folder_ / kQuietConsole).string()};
  process = std::make_unique<Process>(TwoHostNetwork::on(*end.host, command), testing_support::kNoDisplay);
  awaitFile(socketOf(end) / "ctl", *process, "vde_switch for " + end.device);
}

void FilteredCable::startFilter() {
  const std::vector<std::string> command{"sh",
                                         "-c",
                                         "exec wirefilter -v \"$1:$2\" -M \"$3\" <>\"$4\" >/dev/null",
                                         "sh",
                                         socketOf(relayEnd_).string(),
                                         socketOf(chatEnd_).string(),
                                         managementSocket().string(),
                                         (folder_ / kQuietConsole).string()};
  filter_ = std::make_unique<Process>(command, testing_support::kNoDisplay);
  awaitFile(managementSocket(), *filter_, "wirefilter");
}

void FilteredCable::filter(const std::string& command) const {
  Console console(managementSocket());
  console.untilPrompt();
  console.send(command);
  const std::string answer = console.untilPrompt();
  if (answer.find(kSuccess) == std::string::npos)
    throw std::runtime_error("wirefilter refused \"" + command + "\": " + answer);
}

// A run killed before its destructor leaves its folder behind (its
// programs died with it); it is recognised by a process id that is gone.
void FilteredCable::removeLeftovers() {
  removeLeftoversIn(folderRoot(), std::string(kFolderPrefix) + "([0-9]+)", [](const fs::path& left) {
    std::error_code ignored;
    fs::remove_all(left, ignored);
  });
}

}  // namespace lan_tests
