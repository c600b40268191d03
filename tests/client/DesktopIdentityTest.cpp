// The chat window's ties to its menu entry, offscreen: the desktop file
// name, and the icon from the theme first, else from the PNGs installed
// beside the program. Icon themes and program folders are the test's own.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QtTest/QtTest>
#include <filesystem>

#include "client/DesktopIdentity.h"
#include "tests/support/TemporaryFolder.h"

using testing_support::TemporaryFolder;

namespace {

const QString kName = QString::fromLatin1(client::kDesktopFileName);

QString folderOf(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Puts the package's PNG of `size` where the package installs it under
// `share` (share/icons/hicolor/<size>/apps).
void installPng(const std::filesystem::path& share, int size) {
  const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
  const std::filesystem::path apps = share / "icons/hicolor" / dimensions / "apps";
  std::filesystem::create_directories(apps);
  std::filesystem::copy_file(std::filesystem::path(ICONS_DIR) / dimensions / "lanchat.png",
                             apps / (client::kDesktopFileName + std::string(".png")));
}

// An unpacked package's layout: the program in lib/lanchat, the PNGs in
// share; returns the program's folder.
QString unpackedProgramFolder(const TemporaryFolder& root, std::initializer_list<int> sizes) {
  std::filesystem::create_directories(root.path() / "usr/lib/lanchat");
  for (const int size : sizes) installPng(root.path() / "usr/share", size);
  return folderOf(root.path() / "usr/lib/lanchat");
}

// A hicolor theme under `root`/icons that has the icon in 32x32.
QString themeWithTheIcon(const TemporaryFolder& root) {
  root.write("icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\nType=Fixed\n");
  installPng(root.path(), 32);
  return folderOf(root.path() / "icons");
}

}  // namespace

class DesktopIdentityTest : public QObject {
  Q_OBJECT

 private slots:
  // The offscreen platform has no icon theme; a desktop's has hicolor at
  // least, which is where the package puts the icon.
  void init() {
    QIcon::setThemeName(QStringLiteral("hicolor"));
    QIcon::setThemeSearchPaths({folderOf(noTheme_.path())});
  }

  void withoutTheThemeTheInstalledPngsServe() {
    const TemporaryFolder root("lanchat-icons");
    const QIcon icon = client::programIcon(unpackedProgramFolder(root, {16, 48, 256}));
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {48, 48}, {256, 256}}));
    QCOMPARE(icon.pixmap(48).size(), QSize(48, 48));
  }

  void theThemesIconComesFirst() {
    const TemporaryFolder themes("lanchat-themes"), root("lanchat-icons");
    QIcon::setThemeSearchPaths({themeWithTheIcon(themes)});
    const QIcon icon = client::programIcon(unpackedProgramFolder(root, {16, 48}));
    QCOMPARE(icon.name(), kName);
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
  }

  void neitherGivesNoIcon() {
    const TemporaryFolder root("lanchat-icons");
    QVERIFY(client::programIcon(unpackedProgramFolder(root, {})).isNull());
  }

  void theApplicationTakesTheEntrysNameAndIcon() {
    const TemporaryFolder themes("lanchat-themes");
    QIcon::setThemeSearchPaths({themeWithTheIcon(themes)});
    client::takeDesktopIdentity();
    QCOMPARE(QGuiApplication::desktopFileName(), kName);
    QCOMPARE(QApplication::windowIcon().name(), kName);
  }

 private:
  TemporaryFolder noTheme_{"lanchat-no-themes"};
};

QTEST_MAIN(DesktopIdentityTest)
#include "DesktopIdentityTest.moc"
