#include "server/uServer.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>

#include "server/RelayProcess.h"
#include "windows/Placement.h"

namespace server {
namespace {

// The window as designed: its outer rectangle at 96 dpi.
const QRect kOuterRect(253, 110, 275, 161);

}  // namespace

TForm1::TForm1(std::uint16_t port) : TForm1(net::anyIPv4(port)) {}

TForm1::TForm1(const net::Endpoint& address) : TForm1(RelaySettings{.address = address}) {}

TForm1::TForm1(const RelaySettings& settings) : relay_(settings) {
  setWindowTitle("Form1");
  windows::placeByOuterGeometry(*this, kOuterRect, windows::kDesignedFrame);
}

// The relay's end decides the exit code: 1 when lines its clients sent
// were lost (endRelay()). The last window's close must not then quit with
// 0, so the application is told the code itself.
void TForm1::closeEvent(QCloseEvent* event) {
  const int exitCode = endRelay(relay_);
  event->accept();
  if (exitCode == 0) return;
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::exit(exitCode);
}

}  // namespace server
