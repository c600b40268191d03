#pragma once

// A child program for whole-program tests: started with a chosen
// environment, its stderr captured, its end awaited with a bound.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Environment = std::map<std::string, std::string>;

// A child just started: its process id, and the read end of the pipe that
// the descriptor it was asked to give gets written into.
struct Spawned {
  pid_t pid;
  int output;
};

// The one way tests start a program: `command` is the program (a path, or a
// name looked up on the test's PATH) and its arguments; `env` entries
// override the inherited environment, and an empty value removes the
// variable. The child's descriptor `outputFd` writes into a pipe whose read
// end the test gets (close-on-exec), its stdin reads nothing, and no signal
// is blocked in it. A test killed on its time-out takes the child along, so
// that no program outlives it (holding a display or a network namespace).
// Throws when no child can be made; one whose program cannot run exits 127.
Spawned spawn(const std::vector<std::string>& command, const Environment& env, int outputFd);

class Process {
 public:
  // Starts `path`; `env` entries override the inherited environment, and an
  // empty value removes the variable.
  Process(const std::string& path, const std::map<std::string, std::string>& env);
  // Starts `command`: the program (a path, or a name looked up on PATH)
  // followed by its arguments.
  Process(const std::vector<std::string>& command, const std::map<std::string, std::string>& env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit code once the child has ended within `limit`; -signal when a
  // signal ended it; nothing when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // Everything the child wrote to stderr so far (after it ended: all of it).
  std::string stderrText();

 private:
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::optional<int> exit_;
};

// True once something accepts connections on 127.0.0.1:port within `limit`.
bool waitForListener(unsigned short port, std::chrono::milliseconds limit);

// Environments for a child: no display at all (the relay runs as a
// service), and Qt's offscreen platform (a window nobody sees).
inline const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
inline const std::map<std::string, std::string> kOffscreen = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}};

}  // namespace testing_support
