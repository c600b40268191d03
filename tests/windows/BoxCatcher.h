#pragma once

// Watches for the application's modal message boxes while a test runs,
// records what each showed and presses its OK, the way a user would. A box
// can be held open for a while, to see what happens behind it.

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

namespace window_tests {

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  const QWidget* owner;  // only compared, never used: it may be gone
  QRect frame;           // where it showed, its frame included
  Qt::WindowModality modality;
};

class BoxCatcher : public QObject {
 public:
  explicit BoxCatcher(int holdOpenMs = 0) : holdOpenMs_(holdOpenMs) {
    connect(&watch_, &QTimer::timeout, this, [this] { look(); });
    watch_.start(10);
  }

  // Waits, within a bounded time, until `count` boxes have been seen.
  bool waitForBoxes(qsizetype count, int limitMs = 5000) {
    return QTest::qWaitFor([&] { return boxes.size() >= count && !current_; }, limitMs);
  }
  // The same for exactly `count` boxes shown, the last one maybe still open.
  bool waitUntilSeen(qsizetype count, int limitMs = 5000) {
    return QTest::qWaitFor([&] { return boxes.size() == count; }, limitMs);
  }

  // What the boxes said, in the order they showed.
  QStringList texts() const {
    QStringList said;
    for (const SeenBox& box : boxes) said << box.text;
    return said;
  }

  QList<SeenBox> boxes;
  int mostOpenAtOnce = 0;

 private:
  void look() {
    int open = 0;
    QMessageBox* shown = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
        ++open;
        shown = box;
      }
    }
    mostOpenAtOnce = std::max(mostOpenAtOnce, open);
    if (!shown) return;
    if (shown != current_) {
      current_ = shown;
      openedAt_.start();
      boxes.append({shown->windowTitle(), shown->text(), shown->icon(), shown->standardButtons(),
                    shown->parentWidget(), shown->frameGeometry(), shown->windowModality()});
    }
    if (openedAt_.elapsed() >= holdOpenMs_) {
      current_ = nullptr;
      shown->button(QMessageBox::Ok)->click();
    }
  }

  int holdOpenMs_;
  QTimer watch_;
  QPointer<QMessageBox> current_;  // cleared should the box go without its OK
  QElapsedTimer openedAt_;
};

}  // namespace window_tests
