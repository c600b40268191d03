#include "server/uServer.h"

#include <QCloseEvent>

#include "net/SocketError.h"

namespace server {

TForm1::TForm1(std::uint16_t port) : relay_(port) {
  setWindowTitle("Form1");
  // Outer size 275 x 161 at 253,110; the frame is the window manager's, so
  // the inner size is what remains of the designed outer one.
  move(253, 110);
  resize(275 - 8, 161 - 34);
  setAutoFillBackground(true);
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
