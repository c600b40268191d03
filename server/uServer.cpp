#include "server/uServer.h"

#include <QCloseEvent>

#include "net/SocketError.h"
#include "windows/Placement.h"

namespace server {
namespace {

// The frame the window was designed with: 4 px borders, a 23 px caption.
const QMargins kDesignedFrame(4, 23, 4, 4);

}  // namespace

TForm1::TForm1(std::uint16_t port) : relay_(port) {
  setWindowTitle("Form1");
  windows::placeByOuterGeometry(*this, QRect(253, 110, 275, 161), kDesignedFrame);
}

void TForm1::closeEvent(QCloseEvent* event) {
  try {
    relay_.shutdown();
  } catch (const net::TerminateThreadTimeout&) {
    shutdownFailed_ = true;  // reported by the program as it ends
  }
  event->accept();
}

}  // namespace server
