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

// A line for each key of `settings` other than the relay's; a key in a
// section of its own shows as SECTION/KEY.
void noteUnknownKeys(const QSettings& settings, const std::string& file, std::vector<std::string>& lines) {
  for (const QString& key : settings.allKeys())
    if (key != kRelayKey)
      lines.push_back(file + ": unknown key \"" + key.toStdString() + "\", ignored; the window takes relay=HOST[:PORT]");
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
  RelaySetting setting;
  for (const std::string& file : files) {
    const QSettings settings(QString::fromStdString(file), QSettings::NativeFormat);
    if ((setting.problem = unreadable(settings, file))) return setting;
    noteUnknownKeys(settings, file, setting.ignored);
    if (!settings.contains(kRelayKey)) continue;
    const std::string value = writtenValue(settings.value(kRelayKey));
    try {
      setting.relay = parseRelay(value);
    } catch (const std::invalid_argument& bad) {
      setting.problem = file + ": relay=" + value + ": " + bad.what();
    }
    return setting;
  }
  return setting;
}

}  // namespace client
