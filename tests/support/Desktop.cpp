#include "tests/support/Desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "tests/support/Process.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the pipe ends or the deadline passes.
std::string drain(int fd, Clock::time_point deadline, bool stopAtNewline = false) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const auto left = timeLeft(deadline);
    if (left.count() == 0 || !readableWithin(fd, left)) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (stopAtNewline && text.find('\n') != std::string::npos) break;
  }
  return text;
}

// The child's exit code once it has ended by `deadline`; killed then, and
// nothing, when it has not.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, timeLeft(deadline), 10ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// The keysyms of the characters beyond ASCII in UTF-8 `text`: Latin-1 as
// itself, the rest as Unicode keysyms (0x01000000 + the code point).
std::set<xcb_keysym_t> keysymsBeyondAscii(const std::string& text) {
  std::set<xcb_keysym_t> keysyms;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    if (point >= 0x80) keysyms.insert(point < 0x100 ? point : 0x01000000u | point);
    i += length;
  }
  return keysyms;
}

// The keyboard map as far as typing needs it: how many keysyms each key
// has, every keysym some key gives, and the keys that give none.
struct KeyboardMap {
  int keysymsPerKey = 0;
  std::set<xcb_keysym_t> bound;
  std::vector<xcb_keycode_t> spareKeys;
};

std::optional<KeyboardMap> readKeyboardMap(xcb_connection_t* x) {
  const xcb_setup_t* setup = xcb_get_setup(x);
  const auto keys = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* reply =
      xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, keys), nullptr);
  if (!reply) return std::nullopt;
  KeyboardMap map;
  map.keysymsPerKey = reply->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
  for (int key = setup->min_keycode; key <= setup->max_keycode; ++key) {
    const xcb_keysym_t* first = keysyms + (key - setup->min_keycode) * map.keysymsPerKey;
    const xcb_keysym_t* last = first + map.keysymsPerKey;
    map.bound.insert(first, last);
    if (std::all_of(first, last, [](xcb_keysym_t keysym) { return keysym == 0; }))
      map.spareKeys.push_back(static_cast<xcb_keycode_t>(key));
  }
  std::free(reply);
  return map;
}

// Gives `key` the keysym on every level, so that no modifier changes it.
bool bindKey(xcb_connection_t* x, xcb_keycode_t key, xcb_keysym_t keysym, int keysymsPerKey) {
  const std::vector<xcb_keysym_t> onEveryLevel(static_cast<std::size_t>(keysymsPerKey), keysym);
  xcb_generic_error_t* error = xcb_request_check(
      x, xcb_change_keyboard_mapping_checked(x, 1, key, static_cast<std::uint8_t>(keysymsPerKey), onEveryLevel.data()));
  const bool bound = error == nullptr;
  std::free(error);
  return bound;
}

// Binds each keysym of `text` that the keyboard map lacks to a key that has
// none, for good. Left to itself, xdotool binds such a character to a spare
// key just for its key press and unbinds it straight after; Qt reads the map
// anew when told that it changed, and on a loaded machine it read it after
// the unbinding and dropped the character (5 to 8 of 10 runs lost one). A
// key that stays bound reads the same however late it is read.
void bindKeysFor(const std::string& display, const std::string& text) {
  const std::set<xcb_keysym_t> wanted = keysymsBeyondAscii(text);
  if (wanted.empty()) return;
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> x(xcb_connect(display.c_str(), nullptr),
                                                                          xcb_disconnect);
  const std::optional<KeyboardMap> map =
      xcb_connection_has_error(x.get()) ? std::nullopt : readKeyboardMap(x.get());
  if (!map) throw std::runtime_error("cannot read the keyboard map of " + display);
  auto spare = map->spareKeys.begin();
  for (const xcb_keysym_t keysym : wanted) {
    if (map->bound.count(keysym)) continue;
    if (spare == map->spareKeys.end()) throw std::runtime_error("no spare key left on " + display + " to type the text");
    if (!bindKey(x.get(), *spare++, keysym, map->keysymsPerKey))
      throw std::runtime_error("cannot bind a key on " + display);
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::string& display) {
  const auto deadline = Clock::now() + limit;
  const Environment env = display.empty() ? Environment{} : Environment{{"DISPLAY", display}};
  const Spawned child = spawn(args, env, STDOUT_FILENO);
  CommandResult result;
  result.output = drain(child.output, deadline);
  ::close(child.output);
  result.exitCode = reap(child.pid, deadline);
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

std::string whyNoDesktop() {
  if (onPath({"Xvfb", "xdotool"}) || installPackages({"xvfb", "xdotool"})) return {};
  return "Xvfb and xdotool are missing and cannot be installed here (not root, no sudo)";
}

VirtualDisplay::VirtualDisplay(WhenIdle whenIdle) {
  // Xvfb picks a free display number and writes it to fd 3.
  std::vector<std::string> command{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  if (whenIdle == WhenIdle::KeepGoing) command.push_back("-noreset");
  const Spawned xvfb = spawn(command, {}, 3);
  pid_ = xvfb.pid;
  const std::string number = trimmed(drain(xvfb.output, Clock::now() + 20s, true));
  ::close(xvfb.output);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  // A display that a client has opened once is ready for the programs under
  // test.
  const bool answers = waitUntil([&] { return runCommand({"xdpyinfo"}, 5s, name_).exitCode == 0; }, 10s, 50ms);
  if (!answers) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb's display " + name_ + " does not answer");
  }
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  reap(pid_, Clock::now() + 5s);
}

Environment VirtualDisplay::environment() const {
  return {{"DISPLAY", name_}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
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
  std::string found;
  waitUntil(
      [&] {
        for (const auto& window : windowsTitled(title)) {
          if (std::find(known.begin(), known.end(), window) != known.end()) continue;
          found = window;
          return true;
        }
        return false;
      },
      limit, 50ms);
  return found;
}

std::optional<std::uint32_t> internAtom(xcb_connection_t* connection, const char* name, bool onlyIfExists) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, onlyIfExists, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return std::nullopt;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void VirtualDisplay::clickAt(const std::string& window, int x, int y) const {
  xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

void VirtualDisplay::type(const std::string& text) const {
  bindKeysFor(name_, text);
  xdotool({"type", "--delay", "100", text});
}

void VirtualDisplay::focus(const std::string& window) const { xdotool({"windowfocus", "--sync", window}); }

void VirtualDisplay::key(const std::string& keyName) const { xdotool({"key", keyName}); }

// What a window manager sends when the user closes a window: the client
// message WM_DELETE_WINDOW of the WM_PROTOCOLS the window takes part in.
void VirtualDisplay::close(const std::string& window) const {
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> x(xcb_connect(name_.c_str(), nullptr),
                                                                          xcb_disconnect);
  if (xcb_connection_has_error(x.get())) throw std::runtime_error("cannot connect to " + name_);
  const auto atom = [&](const char* atomName) { return internAtom(x.get(), atomName).value_or(XCB_ATOM_NONE); };
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(std::stoul(window));
  message.type = atom("WM_PROTOCOLS");
  message.data.data32[0] = atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so that the server has handled the request before this
  // connection goes: requests still unread when a client disconnects may be
  // dropped with it (a close sent and flushed, then disconnected at once,
  // reached the window in about one run of three).
  xcb_generic_error_t* error = xcb_request_check(
      x.get(), xcb_send_event_checked(x.get(), 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                      reinterpret_cast<const char*>(&message)));
  const bool refused = error != nullptr;
  std::free(error);
  if (refused) throw std::runtime_error("cannot send the close request to window " + window);
}

}  // namespace testing_support
