#include "client/Settings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <stdexcept>

#include "client/CommandLine.h"

namespace client {
namespace {

const QString kRelayKey = QStringLiteral("relay");

// The value as its file has it. QSettings reads a value with commas as a
// list; a relay never holds one, and is shown as it was written.
std::string writtenValue(const QVariant& value) {
  const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',') : value.toString();
  return text.toStdString();
}

std::optional<std::string> unreadable(const QSettings& settings, const std::string& file) {
  switch (settings.status()) {
    case QSettings::NoError: return std::nullopt;
    case QSettings::AccessError: return file + ": cannot be read";
    case QSettings::FormatError: return file + ": not a settings file (a line in it does not parse)";
  }
  return std::nullopt;
}

}  // namespace

// QSettings' own folders for the application's file: the user's
// configuration folder first, then the system's (XDG_CONFIG_DIRS, by default
// /etc/xdg). Its organisation-wide files (lanchat.conf) are left out: the
// setting belongs to the chat window alone.
std::vector<std::string> relaySettingFiles() {
  std::vector<std::string> files;
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
    files.push_back((folder + QStringLiteral("/lanchat/client.conf")).toStdString());
  return files;
}

RelaySetting readRelaySetting(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const QSettings settings(QString::fromStdString(file), QSettings::NativeFormat);
    if (auto problem = unreadable(settings, file)) return {std::nullopt, std::move(problem)};
    if (!settings.contains(kRelayKey)) continue;
    const std::string value = writtenValue(settings.value(kRelayKey));
    try {
      return {parseRelay(value), std::nullopt};
    } catch (const std::invalid_argument& bad) {
      return {std::nullopt, file + ": relay=" + value + ": " + bad.what()};
    }
  }
  return {};
}

}  // namespace client
