#pragma once

// Keeps a syllable that an input method is still composing from arriving
// twice when the user moves to another field by mouse.
//
// When the focus moves, Qt commits the composition of the field it leaves
// itself (QWidget::setFocus calls QInputMethod::commit(): Qt's ibus module
// hands the pre-edit text to that field as committed text) and then has the
// input method reset. ibus-hangul answers a reset by committing its
// composition as well, a moment later, when the focus is already in the
// other field: typing "민수" and clicking into the message field put a
// second "수" there. Tab is another matter: ibus-hangul commits on the key
// itself, before Qt moves the focus, and Qt then has nothing left to commit.
//
// So when a field's composition is committed by the focus leaving it (a
// commit of exactly its pre-edit text, with the focus gone before the event
// loop runs again), the first commit of that same text into the field that
// took the focus is the input method's echo of it, and is dropped, provided
// it comes before anything is typed there (a key, a composition). An input
// method that does not echo leaves nothing to drop.

#include <QHash>
#include <QObject>
#include <QString>
#include <initializer_list>
#include <optional>

class QInputMethodEvent;
class QWidget;

namespace client {

class CompositionGuard : public QObject {
 public:
  using QObject::QObject;

  // Watches the input method and focus events of `fields`.
  void watch(std::initializer_list<QWidget*> fields);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Committed {
    QObject* field;
    QString text;
  };

  // True when the event is the echo to drop.
  bool takeInputMethodEvent(QObject* field, const QInputMethodEvent& event);
  void takeFocusOut(QObject* field);
  void forgetTyping(QObject* field);

  QHash<QObject*, QString> preedit_;               // what each field shows as being composed
  std::optional<Committed> committedJustNow_;     // a field's whole composition, in this pass of the event loop
  std::optional<Committed> expectedEcho_;          // in the field that took the focus
};

}  // namespace client
