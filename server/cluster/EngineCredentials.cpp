/*
 * Reads the two files that settle how the relay logs in to the engine and which CA it trusts, and
 * turns one that cannot serve into a BadClusterValue. Both entry points share one reader, which
 * checks the open file's kind, size and mode before taking its bytes. For credentials, a JWT mark
 * in the text selects the NATS form, of which only the path is kept; other text is parsed line by
 * line, and the keys found decide between token and password. The CA check hands back the path it
 * was given.
 */
#include "server/cluster/EngineCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "server/cluster/ClusterSettings.h"

namespace server::cluster {
namespace {

// Far more than a credentials file or a few CA certificates take; a larger
// file is not one of them.
constexpr off_t kLongestFile = 1 << 20;

constexpr std::string_view kJwtBegin = "-----BEGIN NATS USER JWT-----";
constexpr std::string_view kSeedBegin = "-----BEGIN USER NKEY SEED-----";
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";

// What was read of a file; wiped when it goes, since it may hold a secret.
class FileText {
 public:
  explicit FileText(std::string text) : text_(std::move(text)) {}
  // explicit_bzero, since a plain memset just before the memory is freed may be optimized away.
  ~FileText() { ::explicit_bzero(text_.data(), text_.size()); }
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  const std::string& get() const noexcept { return text_; }

 private:
  std::string text_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A failed open() is held here too, as -1, and has nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// "bad --cluster-auth file "/etc/x": " and the reason.
BadClusterValue badFile(const std::string& option, const std::string& file, const std::string& reason) {
  return BadClusterValue("bad --" + option + " file \"" + file + "\": " + reason);
}

std::string octalMode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: a regular file's 0100640 prints as "0640".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string realPath(const std::string& path) {
  // Given a null buffer, realpath() allocates the result with malloc, hence free as the deleter. A
  // path that cannot be resolved comes back empty.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Whether `file` lies in the folder systemd made for this service's
// credentials: its files there are this service's alone, whatever their
// mode shows (systemd may grant the read by an access list, whose mask
// then shows as the group's bits).
bool inCredentialsDirectory(const std::string& file) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (!directory || !*directory) return false;
  const std::string real = realPath(file);
  const std::string folder = realPath(directory);
  // Both paths are resolved first, so a symlink or ".." cannot make a file seem to lie inside. An
  // empty folder must fail here, or the prefix would be "/" and match every absolute path. The
  // added "/" keeps /run/a from matching /run/ab/x.
  return !real.empty() && !folder.empty() && real.starts_with(folder + "/");
}

// The file's text, read through one descriptor that is checked first: a
// regular file, not too large, and, when `secret`, readable by its owner
// alone.
FileText readFile(const std::string& option, const std::string& file, bool secret) {
  // Checked before anything else, and the message leaves the name out, as it would carry the
  // control character along.
  if (holdsControlByte(file)) throw BadClusterValue("bad --" + option + " value: it holds a control character");
  if (file.empty()) throw BadClusterValue("bad --" + option + " value: no file");
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw badFile(option, file, std::strerror(errno));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) throw badFile(option, file, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw badFile(option, file, "not a regular file");
  if (status.st_size > kLongestFile) throw badFile(option, file, "larger than 1 MiB");
  if (secret && (status.st_mode & (S_IRGRP | S_IROTH)) != 0 && !inCredentialsDirectory(file))
    throw badFile(option, file,
                  "others than its owner may read it (mode " + octalMode(status.st_mode) + "); chmod 600 it");
  // Sized from fstat(): what is appended to the file after that is not read, which keeps the text
  // within the limit.
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw badFile(option, file, std::strerror(errno));
    // The file shrank since fstat(); the resize below then cuts the unread zero bytes off.
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return FileText(std::move(text));
}

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  // A character that is no blank exists by now, so the backward search finds one: for " a b "
  // begin is 1, the last is 3, and the length 3.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool isKeyCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

// user=, password=, token=: each once, none empty. The messages name keys
// and line numbers, never a value.
std::map<std::string, std::string> keyValues(const std::string& file, const std::string& text) {
  static const char* const kKeys[] = {"user", "password", "token"};
  std::map<std::string, std::string> values;
  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line(text.data() + begin, end - begin);
    // On a last line without a line feed, end is text.size(), so begin passes it and the loop
    // stops.
    begin = end + 1;
    ++number;
    // For files with CRLF line ends; trimmed() takes off only spaces and tabs.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string where = "line " + std::to_string(number);
    const std::size_t equals = line.find('=');
    const std::string_view key = trimmed(line.substr(0, equals));
    // A line without "=" has to stop here: npos + 1 wraps to 0, and the whole line would be taken
    // as the value below.
    if (equals == std::string_view::npos || key.empty() || key.size() > 32 ||
        !std::all_of(key.begin(), key.end(), isKeyCharacter))
      throw badFile("cluster-auth", file, where + " is not KEY=VALUE (user=, password= or token=)");
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      throw badFile("cluster-auth", file,
                    where + ": unknown key \"" + std::string(key) + "\" (user, password or token)");
    // Only the first "=" separates, so password=a=b gives "a=b"; a # inside a value belongs to it.
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (value.empty()) throw badFile("cluster-auth", file, where + ": " + std::string(key) + "= is empty");
    // emplace() keeps the first value and reports false for a key already there.
    if (!values.emplace(key, value).second)
      throw badFile("cluster-auth", file, where + ": a second " + std::string(key) + "=");
  }
  return values;
}

EngineCredentials fromKeyValues(const std::string& file, const std::string& text) {
  const std::map<std::string, std::string> values = keyValues(file, text);
  const auto has = [&](const char* key) { return values.count(key) > 0; };
  EngineCredentials credentials;
  credentials.file = file;
  if (has("token") && (has("user") || has("password")))
    throw badFile("cluster-auth", file, "token= goes alone, without user= and password=");
  if (has("token")) {
    credentials.kind = EngineCredentials::Kind::Token;
    credentials.secret = values.at("token");
    return credentials;
  }
  // True when exactly one of the two is there; past this check, user stands for both.
  if (has("user") != has("password"))
    throw badFile("cluster-auth", file, has("user") ? "user= without password=" : "password= without user=");
  if (!has("user"))
    throw badFile("cluster-auth", file,
                  "no credentials in it (user= and password=, token=, or a NATS credentials file)");
  credentials.kind = EngineCredentials::Kind::Password;
  credentials.user = values.at("user");
  credentials.secret = values.at("password");
  return credentials;
}

}  // namespace

EngineCredentials readEngineCredentials(const std::string& file) {
  const FileText text = readFile("cluster-auth", file, true);
  // The mark alone decides the form, wherever it is in the text.
  if (text.get().find(kJwtBegin) == std::string::npos) return fromKeyValues(file, text.get());
  if (text.get().find(kSeedBegin) == std::string::npos)
    throw badFile("cluster-auth", file, "a NATS credentials file with a user JWT but without its seed");
  // user and secret stay empty: setCredentials() in Engine.cpp gives the library the path alone.
  EngineCredentials credentials;
  credentials.kind = EngineCredentials::Kind::NatsFile;
  credentials.file = file;
  return credentials;
}

std::string checkCaFile(const std::string& file) {
  // A certificate is public, so the file may be readable by others.
  const FileText text = readFile("cluster-ca", file, false);
  // Only the mark is looked for; whether the certificate loads shows in setTls(), when the
  // engine's options are made.
  if (text.get().find(kCertificateBegin) == std::string::npos)
    throw badFile("cluster-ca", file, "no PEM certificate in it (\"" + std::string(kCertificateBegin) + "\")");
  return file;
}

}  // namespace server::cluster
