// Feeds the chat window relayed lines through a real socket, one line per
// poll, and prints what an append costs as the log grows, the process's
// memory, and the CPU the connected window uses while idle.
//
// Usage: client_bench [lines]   (default 100000; offscreen without a display)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/uClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// The relay's end: a listener on an ephemeral port and the one connection.
class FakeRelay {
 public:
  FakeRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
  }
  ~FakeRelay() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void accept() { peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  void send(const std::string& bytes) const {
    if (::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot send");
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One relayed line, then polls until the window has appended it (and let
// it lay out and paint); returns the time of the appending poll and paint.
double appendOneLine(client::TForm1& form, const FakeRelay& relay, int number) {
  relay.send("user" + std::to_string(number % 7) + "> message number " + std::to_string(number) +
             ", with some words so that it looks like chat\r\n");
  const int blocksBefore = form.moMsg->document()->blockCount();
  for (;;) {
    const auto start = Clock::now();
    form.Timer1Timer(form.Timer1);
    if (form.moMsg->document()->blockCount() == blocksBefore) continue;
    QCoreApplication::processEvents();
    return Micros(Clock::now() - start).count();
  }
}

// CPU share of one core while the event loop runs untouched for `seconds`.
double idleCpuPercent(int seconds) {
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  return 100.0 * (cpuSeconds() - cpuBefore) / wall;
}

void printFigures(int lines, const std::vector<double>& micros) {
  for (int mark : {1000, 10000, 100000}) {
    if (mark > lines) break;
    const int from = mark - 100;
    double sum = 0, worst = 0;
    for (int i = from; i < mark; ++i) {
      sum += micros[static_cast<std::size_t>(i)];
      worst = std::max(worst, micros[static_cast<std::size_t>(i)]);
    }
    std::printf("append at %6d lines: %8.3f ms mean, %8.3f ms worst (lines %d..%d)\n", mark, sum / 100 / 1000,
                worst / 1000, from + 1, mark);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int lines = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100000;
  QApplication application(argc, argv);
  FakeRelay relay;
  client::TForm1 form({"127.0.0.1", relay.port(), std::chrono::seconds(5)});
  form.show();
  form.Button1Click(form.Button1);
  relay.accept();
  std::printf("platform: %s, %d lines, one per poll\n", qPrintable(QGuiApplication::platformName()), lines);
  std::printf("idle, connected, empty log: %.2f %% of one core (5 s)\n", idleCpuPercent(5));

  form.Timer1->stop();  // the benchmark polls by itself, one poll per line
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    micros.push_back(appendOneLine(form, relay, i));
    if (i + 1 == 1000 || i + 1 == 10000 || i + 1 == 100000)
      std::printf("memory after %6d lines: %ld kB resident (peak %ld kB)\n", i + 1, statusKilobytes("VmRSS:"),
                  statusKilobytes("VmHWM:"));
  }
  printFigures(lines, micros);
  form.Timer1->start();
  std::printf("idle, connected, full log: %.2f %% of one core (5 s)\n", idleCpuPercent(5));
  return 0;
}
