#pragma once

// How a relay proves to the engine who it is, and which certificates it
// trusts: what the files of `--cluster-auth FILE` and `--cluster-ca FILE`
// say. Read once at start, before anything connects, so that a file that
// cannot serve is a bad argument. The secrets stay in the file and in this
// process: no message here ever holds a value of the file.

#include <string>

namespace server::cluster {

struct EngineCredentials {
  enum class Kind {
    None,      // the engine admits the relay as it is
    Password,  // user=NAME and password=SECRET
    Token,     // token=SECRET
    NatsFile,  // a NATS credentials file: a user JWT and its seed, which the
               // client library reads from the file at every connect
  };
  Kind kind = Kind::None;
  std::string file;    // where they came from
  std::string user;    // Password
  std::string secret;  // the password or the token

  friend bool operator==(const EngineCredentials&, const EngineCredentials&) = default;
};

// The credentials in `file`: a NATS credentials file (it holds "-----BEGIN
// NATS USER JWT-----" and the user's seed), or lines KEY=VALUE, either
// `user=` and `password=`, or `token=` alone (blank lines and lines
// starting with # are passed over; blanks around keys and values too). A
// file that others than its owner may read (a group or other read bit) is
// refused, as ssh refuses such a key, unless it lies in the folder systemd
// made for this service's credentials ($CREDENTIALS_DIRECTORY, see
// LoadCredential= in systemd.exec(5)), which only this service can read.
// Throws BadClusterValue: one line naming the file, never a secret.
EngineCredentials readEngineCredentials(const std::string& file);

// `file` is readable and holds a PEM certificate (the CA that signed the
// engine's certificates); returns it. Throws BadClusterValue.
std::string checkCaFile(const std::string& file);

}  // namespace server::cluster
