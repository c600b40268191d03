#include "tests/support/Desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> environmentWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if (display.empty() || variable.rfind("DISPLAY=", 0) != 0) env.push_back(variable);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// Spawns `args` with its stdout (or, for Xvfb, the fd it is told to use)
// going into a pipe whose read end is returned. A test killed on its
// time-out takes the child along, so that no X server outlives it.
pid_t spawnWithPipe(const std::vector<std::string>& args, const std::string& display, int& readEnd,
                    int childFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto argv = argvOf(args);
  auto envStrings = environmentWith(display);
  auto envp = argvOf(envStrings);
  const pid_t test = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(127);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 onto itself would keep the close-on-exec flag.
    const bool wired = fds[1] == childFd ? ::fcntl(childFd, F_SETFD, 0) == 0 : ::dup2(fds[1], childFd) >= 0;
    if (!wired || nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  readEnd = fds[0];
  return pid;
}

// Reads until the pipe ends or the deadline passes.
std::string drain(int fd, Clock::time_point deadline, bool stopAtNewline = false) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (stopAtNewline && text.find('\n') != std::string::npos) break;
  }
  return text;
}

std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::string& display) {
  const auto deadline = Clock::now() + limit;
  int out = -1;
  const pid_t pid = spawnWithPipe(args, display, out, STDOUT_FILENO);
  CommandResult result;
  result.output = drain(out, deadline);
  ::close(out);
  result.exitCode = reap(pid, deadline);
  return result;
}

bool onPath(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    const auto found = runCommand({"sh", "-c", "command -v " + program}, 10s);
    if (found.exitCode != 0) return false;
  }
  return true;
}

bool installPackages(const std::vector<std::string>& packages) {
  std::string list;
  for (const auto& package : packages) list += " " + package;
  const std::string install = "DEBIAN_FRONTEND=noninteractive apt-get install -y -q" + list;
  const std::string asRoot = "(" + install + " || (apt-get update -q && " + install + "))";
  const std::string script = "if [ \"$(id -u)\" = 0 ]; then " + asRoot +
                             "; elif sudo -n true 2>/dev/null; then sudo -n sh -c '" + asRoot +
                             "'; else exit 1; fi >/dev/null 2>&1";
  return runCommand({"sh", "-c", script}, 240s).exitCode == 0;
}

VirtualDisplay::VirtualDisplay() {
  int ready = -1;
  // Xvfb picks a free display number and writes it to fd 3.
  pid_ = spawnWithPipe({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
                       ready, 3);
  const std::string number = trimmed(drain(ready, Clock::now() + 20s, true));
  ::close(ready);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  reap(pid_, Clock::now() + 5s);
}

std::string VirtualDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  return trimmed(runCommand(command, 10s, name_).output);
}

std::vector<std::string> VirtualDisplay::windowsTitled(const std::string& title) const {
  const std::string found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> windows;
  for (std::size_t start = 0; start < found.size();) {
    const std::size_t end = std::min(found.find('\n', start), found.size());
    windows.push_back(found.substr(start, end - start));
    start = end + 1;
  }
  return windows;
}

std::string VirtualDisplay::newWindowTitled(const std::string& title, const std::vector<std::string>& known,
                                            std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const auto& window : windowsTitled(title))
      if (std::find(known.begin(), known.end(), window) == known.end()) return window;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

void VirtualDisplay::clickAt(const std::string& window, int x, int y) const {
  xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

void VirtualDisplay::type(const std::string& text) const { xdotool({"type", "--delay", "100", text}); }

void VirtualDisplay::focus(const std::string& window) const { xdotool({"windowfocus", "--sync", window}); }

void VirtualDisplay::key(const std::string& keyName) const { xdotool({"key", keyName}); }

}  // namespace testing_support
