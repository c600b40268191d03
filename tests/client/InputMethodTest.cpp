// Korean typed as a Korean user types it: the keys of the 2-set keyboard,
// composed into syllables by ibus-hangul, into a real chat window on a
// private X server (QT_IM_MODULE=ibus). While a syllable is still being
// composed in one field the user moves to the other, by mouse or by Tab, and
// the relay, a listener of the test's own, must get every syllable once.
// ibus-daemon runs on a bus of its own, with its settings in memory and its
// folders in a temporary one; skipped with the reason where it cannot run.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/ChatDesktop.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestListener.h"
#include "tests/support/Wait.h"

namespace {

using testing_support::ChatDesktop;
using testing_support::ChatWindow;
using testing_support::Environment;
using testing_support::Process;
using testing_support::TemporaryFolder;
using testing_support::TestListener;
using testing_support::TestPeer;
using namespace std::chrono_literals;

// Where Debian keeps what ibus-daemon starts: the hangul engine, and the
// settings kept in memory (no dconf, no session bus).
const char* const kHangulEngine = "/usr/libexec/ibus-engine-hangul";
const char* const kMemoryConfig = "/usr/libexec/ibus-memconf";

// Empty when ibus and its hangul engine are here (installed first when
// missing and that is possible); otherwise why the input method cannot run.
std::string whyNoInputMethod() {
  const auto present = [] {
    return testing_support::onPath({"ibus-daemon", "ibus"}) && std::filesystem::exists(kHangulEngine) &&
           std::filesystem::exists(kMemoryConfig);
  };
  if (present() || (testing_support::installPackages({"ibus", "ibus-hangul"}) && present())) return {};
  return "ibus and ibus-hangul are missing and cannot be installed here (not root, no sudo)";
}

// ibus-daemon for one display, with the hangul engine selected.
class HangulInputMethod {
 public:
  explicit HangulInputMethod(const std::string& display)
      : display_(display), address_("unix:path=" + (home_.path() / "bus").string()) {
    const Environment env{{"DISPLAY", display},
                          {"HOME", home_.path().string()},
                          {"XDG_CONFIG_HOME", configFolder()},
                          {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                          {"GSETTINGS_BACKEND", "memory"},
                          {"IBUS_ADDRESS", address_}};
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                 std::string("--config=") + kMemoryConfig, "--address=" + address_},
        env);
    // The engine starts when it is first chosen, once the daemon answers.
    // Choosing it also sets its keyboard layout on the display (setxkbmap),
    // as on a desktop, and fails with that alone: what counts is the answer.
    const bool chosen = testing_support::waitUntil(
        [&] { return ibus({"engine", "hangul"}), ibus({"engine"}).output == "hangul\n"; }, 30s, 200ms);
    if (!chosen) throw std::runtime_error("ibus-daemon did not take the hangul engine: " + daemon_->stderrText());
  }
  ~HangulInputMethod() { ibus({"exit"}); }  // the daemon ends its engine and its settings too
  HangulInputMethod(const HangulInputMethod&) = delete;
  HangulInputMethod& operator=(const HangulInputMethod&) = delete;

  // What a Qt program needs to type through it. Qt's ibus module finds the
  // daemon by the file the daemon writes into the user's configuration
  // folder (ibus/bus/), even when IBUS_ADDRESS names its bus: the two share
  // that folder, as on a desktop.
  Environment environment() const {
    return {{"QT_IM_MODULE", "ibus"}, {"IBUS_ADDRESS", address_}, {"XDG_CONFIG_HOME", configFolder()}};
  }

 private:
  testing_support::CommandResult ibus(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"env", "IBUS_ADDRESS=" + address_, "ibus"};
    command.insert(command.end(), args.begin(), args.end());
    return testing_support::runCommand(command, 10s, display_);
  }

  std::string configFolder() const { return (home_.path() / "config").string(); }

  std::string display_;
  TemporaryFolder home_{"lanchat-ibus"};
  std::string address_;
  std::unique_ptr<Process> daemon_;
};

struct FieldChange {
  const char* name;
  bool byMouse;  // else by Tab
};

void PrintTo(const FieldChange& change, std::ostream* os) { *os << change.name; }

class KoreanComposition : public ::testing::TestWithParam<FieldChange> {
 protected:
  void SetUp() override {
    if (const std::string why = testing_support::whyNoDesktop(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = whyNoInputMethod(); !why.empty()) GTEST_SKIP() << why;
    desktop = std::make_unique<ChatDesktop>();
    try {
      inputMethod = std::make_unique<HangulInputMethod>(desktop->display().name());
    } catch (const std::runtime_error& cannot) {
      GTEST_SKIP() << "the input method cannot start here: " << cannot.what();
    }
  }

  std::unique_ptr<ChatDesktop> desktop;  // outlives the input method that uses its display
  std::unique_ptr<HangulInputMethod> inputMethod;
};

// "alstn" composes 민수, "dkssudgktpdy" 안녕하세요; the last syllable of
// each is still being composed when the user moves on (or presses Enter).
TEST_P(KoreanComposition, SurvivesAChangeOfFieldWithNoSyllableTwiceOrLost) {
  const TestListener relay;
  const ChatWindow chat =
      desktop->open({CLIENT_PATH, testing_support::loopbackAt(relay.port())}, inputMethod->environment());
  ASSERT_FALSE(chat.window.empty()) << chat.process->stderrText();
  desktop->clickConnect(chat);
  TestPeer peer = relay.accept(20s);

  const testing_support::VirtualDisplay& display = desktop->display();
  display.focus(chat.window);
  desktop->clickUserName(chat);
  display.key("shift+space");  // ibus-hangul starts in Latin mode; this is its Hangul switch
  display.type("alstn");
  if (GetParam().byMouse)
    desktop->clickMessage(chat);
  else
    display.key("Tab");
  display.type("dkssudgktpdy");
  display.key("Return");
  const std::string line = "민수> 안녕하세요\r\n";
  EXPECT_EQ(peer.readBytesAndAnyExtra(line.size(), 500ms), line) << chat.process->stderrText();
}

INSTANTIATE_TEST_SUITE_P(Moves, KoreanComposition,
                         ::testing::Values(FieldChange{"ByMouse", true}, FieldChange{"ByTab", false}),
                         [](const ::testing::TestParamInfo<FieldChange>& change) { return std::string(change.param.name); });

}  // namespace
