// Placing windows as designed, on Qt's offscreen platform (which frames its
// windows with 2 px borders): the outer rectangle, and a child that keeps
// its distance to the right edge.

#include <QtTest/QtTest>

#include "windows/Placement.h"

class PlacementTest : public QObject {
  Q_OBJECT

 private slots:
  // Before the window is framed, the inner size is the designed one (the
  // designed frame assumed); once framed, the outer rectangle is.
  void placesByTheOuterRectangle_data() {
    QTest::addColumn<QRect>("outer");
    QTest::addColumn<QSize>("designedInner");
    QTest::newRow("the chat window") << QRect(252, 107, 472, 245) << QSize(464, 218);
    QTest::newRow("the relay's window") << QRect(253, 110, 275, 161) << QSize(267, 134);
  }

  void placesByTheOuterRectangle() {
    QFETCH(QRect, outer);
    QFETCH(QSize, designedInner);
    QWidget window;
    windows::placeByOuterGeometry(window, outer, windows::kDesignedFrame);
    QCOMPARE(window.size(), designedInner);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(window.frameGeometry(), outer);
  }

  void anchoredChildFollowsTheRightEdge_data() {
    QTest::addColumn<int>("parentWidth");
    QTest::addColumn<int>("expectedX");
    struct Case {
      const char* name;
      int parentWidth, expectedX;
    };
    const Case cases[] = {{"designed", 464, 380}, {"wider", 600, 516}, {"narrower", 300, 216}};
    for (const Case& c : cases) QTest::newRow(c.name) << c.parentWidth << c.expectedX;
  }

  void anchoredChildFollowsTheRightEdge() {
    QFETCH(int, parentWidth);
    QFETCH(int, expectedX);
    QWidget parent;
    parent.resize(464, 41);
    QWidget child(&parent);
    child.setGeometry(380, 8, 75, 25);
    windows::anchorToRightEdge(child, 9);
    parent.show();
    parent.resize(parentWidth, 41);
    QTRY_COMPARE(child.geometry(), QRect(expectedX, 8, 75, 25));
  }
};

QTEST_MAIN(PlacementTest)
#include "PlacementTest.moc"
