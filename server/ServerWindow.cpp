// The module ServerWindow.so: the relay in its window "Form1", on the
// display found open. The relay itself (its core, its word to systemd, the
// signal wait) is the program's: the module uses the program's own code,
// which the program exports, so that there is one relay in the process.

#include <memory>
#include <type_traits>

#include "server/ProcessSetup.h"
#include "server/RelayProcess.h"
#include "server/ServiceManager.h"
#include "server/WindowModule.h"
#include "server/uServer.h"
#include "windows/Application.h"
#include "windows/Display.h"

namespace {

// Started while the window is made, ended when it closes (a termination
// signal closes it too). The display check is held until Qt has connected,
// since an X server with no other client resets as one leaves.
class WindowHome : public server::RelayHome {
 public:
  WindowHome(int& argc, char** argv, std::unique_ptr<windows::DisplayProbe> display)
      : argc_(argc), argv_(argv), display_(std::move(display)) {}

  // A termination signal also calls off a chat's start under way (the
  // window's thread is in it then): the program ends at once, as the
  // service does, with nothing shown.
  int run(const server::RelaySettings& given) override {
    auto stop = std::make_shared<server::cluster::StopRequest>();
    server::RelaySettings settings = given;
    settings.stop = stop.get();
    return windows::runApplication(
        argc_, argv_, *display_,
        [&]() -> std::unique_ptr<QWidget> {
          try {
            auto window = std::make_unique<server::TForm1>(settings);
            server::announceListening(settings.address);
            return window;
          } catch (const server::cluster::StartCancelled& stopped) {
            server::reportStartCalledOff(stopped);
            return nullptr;
          }
        },
        {.waitForEndRequest = [stop] {
           server::waitForTerminationSignal();
           stop->request();
         }});
  }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<windows::DisplayProbe> display_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void lanchat_relay_window(int& argc, char** argv,
                                                                             server::WindowOffer& offer) {
  static_assert(std::is_same_v<decltype(lanchat_relay_window), server::WindowModuleEntry>);
  auto display = std::make_unique<windows::DisplayProbe>();
  if (const auto& problem = display->problem()) {
    offer.problem = *problem;
    return;
  }
  offer.home = std::make_unique<WindowHome>(argc, argv, std::move(display));
}
