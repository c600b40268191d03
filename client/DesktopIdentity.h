#pragma once

// What ties the chat window to its menu entry on a desktop: the entry's
// file name, org.example.LanChat(.desktop), which a Wayland compositor takes
// as the window's application id, and the entry's icon, which a taskbar or
// a window switcher shows (on X as the window's _NET_WM_ICON). On X the
// window's class, "Client" after the program's file, already matches the
// entry's StartupWMClass.

#include <QIcon>
#include <QString>

namespace client {

inline constexpr const char* kDesktopFileName = "org.example.LanChat";

// The icon named kDesktopFileName in the icon theme; where the theme lacks
// it (an unpacked package, a desktop without the hicolor theme), the PNGs
// the package installs, found from the folder of the program:
// <programFolder>/../../share/icons/hicolor/<size>/apps. Null when neither
// has it (a program run from its build folder).
QIcon programIcon(const QString& programFolder);

// Gives the application the desktop file name and the program's icon, for
// every window it shows. Needs the application object.
void takeDesktopIdentity();

}  // namespace client
