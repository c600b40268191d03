/*
 * Starts child programs and follows them to their end. spawn builds the argument and environment
 * arrays, forks, and hands the parent a process id and the read end of a pipe; Process uses it
 * with stderr on that pipe. No thread works in the background, so the pipe is emptied and the
 * child reaped as the caller calls in.
 */
#include "tests/support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/Wait.h"

extern char** environ;

namespace testing_support {

namespace {

// The inherited environment with `overrides` applied, as "NAME=value"
// entries; made before the fork, since the child may only exec.
std::vector<std::string> environmentWith(const Environment& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    // With DISPLAY overridden by an empty value, an inherited "DISPLAY=:0" is dropped here by its
    // name and not added again below, which removes the variable.
    if (!overrides.count(variable.substr(0, variable.find('=')))) entries.push_back(variable);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers borrow from `words`, which must outlive them unchanged; the closing null is the end
// mark that exec looks for.
std::vector<char*> pointersTo(const std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (const auto& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Spawned spawn(const std::vector<std::string>& command, const Environment& env, int outputFd) {
  if (command.empty()) throw std::invalid_argument("no program to start");
  auto argv = pointersTo(command);
  const auto environment = environmentWith(env);
  auto envp = pointersTo(environment);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Taken before the fork so that the child can tell whether its parent died before the death
  // signal was set up; no signal would come for a death already past.
  const pid_t test = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(127);
    // dup2 onto itself would keep the close-on-exec flag.
    const bool wired = fds[1] == outputFd ? ::fcntl(outputFd, F_SETFD, 0) == 0 : ::dup2(fds[1], outputFd) >= 0;
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // after the wiring: never onto outputFd
    if (!wired || nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) ::_exit(127);
    // A signal mask survives both fork and exec, so one set in the test would otherwise carry over
    // into the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + command.front());
  }
  return {pid, fds[0]};
}

Process::Process(const std::string& path, const std::map<std::string, std::string>& env)
    : Process(std::vector<std::string>{path}, env) {}

Process::Process(const std::vector<std::string>& command, const std::map<std::string, std::string>& env) {
  const Spawned child = spawn(command, env, STDERR_FILENO);
  pid_ = child.pid;
  stderrFd_ = child.output;
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  // Once exit_ is set the child has been reaped and its process id may belong to another process,
  // so it must not be signalled here.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

void Process::signal(int number) { ::kill(pid_, number); }

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
  // Each poll also empties the pipe, since a child blocked writing to a full one would never end.
  // A child ended by SIGKILL yields -9, and the stored result answers later calls.
  const auto ended = [this] {
    int status = 0;
    if (!exit_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (!exit_) stderrText();  // keep the pipe drained
    return exit_.has_value();
  };
  waitUntil(ended, limit, std::chrono::milliseconds(10));
  return exit_;
}

// The descriptor does not block, so the loop stops when the pipe is empty for now as well as at
// its end. Text accumulates over calls.
std::string Process::stderrText() {
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(stderrFd_, chunk, sizeof chunk)) > 0) stderr_.append(chunk, static_cast<std::size_t>(n));
  return stderr_;
}

bool waitForListener(unsigned short port, std::chrono::milliseconds limit) {
  const auto listening = [port] {
    // Each try takes a fresh socket, and the successful one reaches the listener as a connection
    // that closes at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  };
  return waitUntil(listening, limit, std::chrono::milliseconds(20));
}

}  // namespace testing_support
