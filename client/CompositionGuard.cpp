#include "client/CompositionGuard.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QTimer>
#include <QWidget>

namespace client {

void CompositionGuard::watch(std::initializer_list<QWidget*> fields) {
  for (QWidget* field : fields) {
    preedit_.insert(field, QString());
    field->installEventFilter(this);
  }
}

bool CompositionGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::InputMethod:
      return takeInputMethodEvent(watched, *static_cast<QInputMethodEvent*>(event));
    case QEvent::KeyPress:
      forgetTyping(watched);
      break;
    case QEvent::FocusOut:
      takeFocusOut(watched);
      break;
    default:
      break;
  }
  return false;
}

bool CompositionGuard::takeInputMethodEvent(QObject* field, const QInputMethodEvent& event) {
  const QString& commit = event.commitString();
  const QString& preedit = event.preeditString();
  if (expectedEcho_ && expectedEcho_->field == field) {
    if (commit == expectedEcho_->text && preedit.isEmpty()) {
      expectedEcho_.reset();
      return true;
    }
    if (!commit.isEmpty() || !preedit.isEmpty()) expectedEcho_.reset();  // the user types there
  }
  const QString shown = preedit_.value(field);
  committedJustNow_.reset();
  if (!shown.isEmpty() && commit == shown && preedit.isEmpty()) {
    committedJustNow_ = Committed{field, commit};
    // A commit the focus change makes is followed by the focus leaving at
    // once, inside the same call; any other is over by the next pass.
    QTimer::singleShot(0, this, [this] { committedJustNow_.reset(); });
  }
  preedit_.insert(field, preedit);
  return false;
}

// By now Qt has moved the focus: the field that took it is the focus widget.
void CompositionGuard::takeFocusOut(QObject* field) {
  if (expectedEcho_ && expectedEcho_->field == field) expectedEcho_.reset();
  preedit_.insert(field, QString());
  if (!committedJustNow_ || committedJustNow_->field != field) return;
  QWidget* next = QApplication::focusWidget();
  if (next && next != field && preedit_.contains(next)) expectedEcho_ = Committed{next, committedJustNow_->text};
  committedJustNow_.reset();
}

void CompositionGuard::forgetTyping(QObject* field) {
  if (committedJustNow_ && committedJustNow_->field == field) committedJustNow_.reset();
  if (expectedEcho_ && expectedEcho_->field == field) expectedEcho_.reset();
}

}  // namespace client
