// The chat program: one window, connected to the relay on the user's click.
// `Client [HOST[:PORT]]` names the relay; with no argument it is the one the
// window's settings name (client/Settings.h), else this machine's, on port
// 1234.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "client/CommandLine.h"
#include "client/DesktopIdentity.h"
#include "client/Settings.h"
#include "client/uClient.h"
#include "windows/Application.h"
#include "windows/Display.h"

int main(int argc, char** argv) {
  const std::string startedAs = windows::startedAs(argv[0]);
  const client::Command command = client::parseCommandLine(windows::wordsOf(argc, argv));
  if (command.line.action != windows::CommandLine::Action::Run)
    return windows::answer(command.line, client::commandLineSyntax(startedAs), std::cout, std::cerr);
  windows::DisplayProbe display;
  std::optional<net::Endpoint> relay = command.relay;
  if (!relay) {
    const client::RelaySetting setting = client::readRelaySetting();
    for (const std::string& line : setting.ignored) std::cerr << startedAs << ": " << line << std::endl;
    if (setting.problem) return windows::refuseToStart(argc, argv, display, startedAs, *setting.problem);
    relay = setting.relay;
  }
  const net::TcpClient::Settings connection = client::connectionSettings(relay);
  return windows::runApplication(argc, argv, display, [&] {
    client::takeDesktopIdentity();
    return std::make_unique<client::TForm1>(connection);
  });
}
