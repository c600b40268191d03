#include "tests/support/ChatDesktop.h"

#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace testing_support {
namespace {

// Points inside the chat window's designed layout (the bar starts at 177).
constexpr int kBarTop = 177;
struct Point {
  int x, y;
};
constexpr Point kConnectButton{380 + 37, kBarTop + 8 + 12};
constexpr Point kUserNameField{8 + 40, kBarTop + 8 + 10};
constexpr Point kMessageField{100 + 130, kBarTop + 8 + 10};
// Where the second window goes: clear of the first at its designed place.
constexpr Point kSecondWindowPlace{252, 420};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

ChatWindow ChatDesktop::open(const std::vector<std::string>& command, const Environment& extra) {
  Environment environment = display_.environment();
  for (const auto& [name, value] : extra) environment[name] = value;
  ChatWindow chat;
  chat.process = std::make_unique<Process>(command, environment);
  chat.window = display_.newWindowTitled("Form1", windows_, 20s);
  if (chat.window.empty()) return chat;
  if (windows_.size() == 1)
    display_.xdotool({"windowmove", chat.window, std::to_string(kSecondWindowPlace.x),
                      std::to_string(kSecondWindowPlace.y)});
  windows_.push_back(chat.window);
  return chat;
}

void ChatDesktop::clickConnect(const ChatWindow& chat) const {
  display_.clickAt(chat.window, kConnectButton.x, kConnectButton.y);
}

void ChatDesktop::clickUserName(const ChatWindow& chat) const {
  display_.clickAt(chat.window, kUserNameField.x, kUserNameField.y);
}

void ChatDesktop::clickMessage(const ChatWindow& chat) const {
  display_.clickAt(chat.window, kMessageField.x, kMessageField.y);
}

// With no window manager, a click does not move the keyboard focus to its
// window at once; a person's keys would go astray the same way.
void ChatDesktop::say(const ChatWindow& chat, const std::string& name, const std::string& message) const {
  display_.focus(chat.window);
  clickUserName(chat);
  display_.type(name);
  clickMessage(chat);
  display_.type(message);
  display_.key("Return");
}

void ChatDesktop::answer(const std::string& box) const {
  display_.focus(box);
  display_.key("Return");
}

bool reported(ChatWindow& chat, const std::string& text, std::chrono::milliseconds limit, std::size_t times) {
  return waitUntil([&] { return occurrences(chat.process->stderrText(), "Client: " + text) >= times; }, limit);
}

}  // namespace testing_support
