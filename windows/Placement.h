#pragma once

// Placing windows the way they were designed: by their outer rectangle, the
// window manager's frame included, and children that keep their distance to
// the right edge of their parent.

#include <QMargins>
#include <QRect>

class QWidget;

namespace windows {

// The frame both windows were designed with: 4 px borders and a 23 px
// caption around the inner area.
inline const QMargins kDesignedFrame(4, 23, 4, 4);

// Places a top-level window so that its outer rectangle is `outer`. The real
// frame is known only once the window manager has framed the shown window;
// until then (and where there is no frame at all, as on a bare X server or
// the offscreen platform) `designedFrame`, the frame the layout was drawn
// with, is assumed, so that the inner size is the designed one.
void placeByOuterGeometry(QWidget& window, const QRect& outer, const QMargins& designedFrame);

// Keeps `child` `rightGap` pixels away from its parent's right edge whenever
// the parent is resized; its top and size stay as they are.
void anchorToRightEdge(QWidget& child, int rightGap);

}  // namespace windows
