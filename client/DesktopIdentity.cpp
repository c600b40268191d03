/*
 * Picks the program's icon, from the icon theme or else from the installed PNGs, and sets it
 * application-wide along with the desktop file name.
 */
#include "client/DesktopIdentity.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

namespace client {
namespace {

// The sizes the package installs, as packaging/CMakeLists.txt lays them out.
constexpr int kInstalledSizes[] = {16, 32, 48, 64, 128, 256};

QIcon installedIcon(const QString& programFolder) {
  const QDir share(programFolder + QStringLiteral("/../../share/icons/hicolor"));
  QIcon icon;
  for (const int size : kInstalledSizes) {
    // The first arg() fills both %1 places: size 48 gives 48x48/apps/org.example.LanChat.png.
    const QString file = share.filePath(QStringLiteral("%1x%1/apps/%2.png").arg(size).arg(kDesktopFileName));
    // A missing size is skipped; if none exists, the icon stays null.
    if (QFileInfo::exists(file)) icon.addFile(QDir::cleanPath(file), QSize(size, size));
  }
  return icon;
}

}  // namespace

QIcon programIcon(const QString& programFolder) {
  const QString name = QString::fromLatin1(kDesktopFileName);
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return installedIcon(programFolder);
}

void takeDesktopIdentity() {
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
  QApplication::setWindowIcon(programIcon(QCoreApplication::applicationDirPath()));
}

}  // namespace client
