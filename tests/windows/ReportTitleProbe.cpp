// Shows one error report over a window, presses its OK and ends, writing the
// title the box had to stderr ("Box title: ..."). Tests run it under other
// file names to see the title a real box takes from its executable.

#include <QApplication>
#include <QWidget>
#include <cstdio>

#include "tests/windows/BoxCatcher.h"
#include "windows/ErrorReport.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget owner;
  owner.show();
  window_tests::BoxCatcher catcher;
  windows::showErrorReport(owner, "Not Connected");
  catcher.waitForBoxes(1);
  for (const auto& box : catcher.boxes) std::fprintf(stderr, "Box title: %s\n", box.title.toUtf8().constData());
  return catcher.boxes.size() == 1 ? 0 : 1;
}
