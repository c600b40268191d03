/*
 * Fits a window, frame included, to an outer rectangle and holds a child at its distance from the
 * right edge. Both use event filters owned by the widget they serve, so they go with it. A window
 * is first sized for an assumed frame, then corrected once a real one can be measured.
 */
#include "windows/Placement.h"

#include <QEvent>
#include <QWidget>

namespace windows {
namespace {

QMargins frameOf(const QWidget& window) {
  const QRect outer = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

// Watches a window until the window manager has framed it, then fits the
// inner size to the outer rectangle once and goes away.
class FrameFitter : public QObject {
 public:
  FrameFitter(QWidget& window, const QRect& outer) : QObject(&window), window_(window), outer_(outer) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) return false;
    const QMargins frame = frameOf(window_);
    if (frame.isNull()) return false;
    // Unhooked first, as resize() and move() can send the very events this filter reacts to.
    window_.removeEventFilter(this);
    window_.resize(outer_.size().shrunkBy(frame));
    window_.move(outer_.topLeft());
    // Not a plain delete: this object's own method is still running.
    deleteLater();
    return false;
  }

 private:
  QWidget& window_;
  QRect outer_;
};

class RightAnchor : public QObject {
 public:
  RightAnchor(QWidget& child, int rightGap) : QObject(&child), child_(child), rightGap_(rightGap) {
    // The child must already have a parent here.
    child.parentWidget()->installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    // With a parent 500 wide, a gap of 10 and a child 80 wide, x becomes 410.
    if (event->type() == QEvent::Resize)
      child_.move(child_.parentWidget()->width() - rightGap_ - child_.width(), child_.y());
    return false;
  }

 private:
  QWidget& child_;
  int rightGap_;
};

}  // namespace

void placeByOuterGeometry(QWidget& window, const QRect& outer, const QMargins& designedFrame) {
  window.move(outer.topLeft());
  window.resize(outer.size().shrunkBy(designedFrame));
  new FrameFitter(window, outer);
}

void anchorToRightEdge(QWidget& child, int rightGap) { new RightAnchor(child, rightGap); }

}  // namespace windows
