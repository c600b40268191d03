#pragma once

// Chat windows on a private X server, driven the way a person would: click
// "접속", type a name and a message, press Enter, answer a box. Each window
// is a real Client process whose stderr tells which reports it showed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Desktop.h"
#include "tests/support/Process.h"

namespace testing_support {

struct ChatWindow {
  std::unique_ptr<Process> process;
  std::string window;  // its X window id; empty when it never showed
};

class ChatDesktop {
 public:
  ChatDesktop() = default;  // starts Xvfb; throws when it does not come up

  const VirtualDisplay& display() const { return display_; }

  // Starts `command` (the Client program and its arguments, possibly behind
  // a launcher such as `ip netns exec NS`) on this display and waits for its
  // window (at most 20 s). `extra` is laid over the display's environment;
  // as in any Environment, an empty value removes the variable. With no
  // window manager every window opens at its designed place; the second one
  // is moved aside so that the two do not overlap.
  ChatWindow open(const std::vector<std::string>& command, const Environment& extra = {});

  void clickConnect(const ChatWindow& chat) const;
  void clickUserName(const ChatWindow& chat) const;
  void clickMessage(const ChatWindow& chat) const;
  // Types `name` and `message` into their fields and presses Enter.
  void say(const ChatWindow& chat, const std::string& name, const std::string& message) const;

  // The shown report boxes (titled after the program, "Client").
  std::vector<std::string> reportBoxes() const { return display_.windowsTitled("Client"); }
  // Presses the box's OK button (Enter on the focused box).
  void answer(const std::string& box) const;

 private:
  VirtualDisplay display_;
  std::vector<std::string> windows_;  // every chat window opened so far
};

// True once `chat` has written the report "Client: <text>" to stderr
// `times` times, within `limit`.
bool reported(ChatWindow& chat, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
              std::size_t times = 1);

}  // namespace testing_support
