// The chat program: one window, connected to the relay on the user's click.

#include <memory>

#include "client/uClient.h"
#include "windows/Application.h"

int main(int argc, char** argv) {
  return windows::runApplication(argc, argv, [] { return std::make_unique<client::TForm1>(); });
}
