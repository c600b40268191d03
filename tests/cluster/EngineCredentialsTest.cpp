// The files of --cluster-auth and --cluster-ca, read as the relay reads
// them at start: every form of credentials, and every way a file cannot
// serve, each refused with one line that names the file and holds no
// secret of it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "server/cluster/ClusterSettings.h"
#include "server/cluster/EngineCredentials.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using server::cluster::BadClusterValue;
using server::cluster::EngineCredentials;
using Kind = EngineCredentials::Kind;

// What no message may show.
constexpr const char* kSecret = "Sekr1t-value";

const std::string kNatsCredentials =
    "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.c2ln\n"
    "------END NATS USER JWT------\n\n"
    "-----BEGIN USER NKEY SEED-----\nSUA" + std::string(kSecret) + "\n------END USER NKEY SEED------\n";

class CredentialFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& text, mode_t mode = 0600) {
    const std::string file = folder.write("auth" + std::to_string(++written), text);
    ::chmod(file.c_str(), mode);
    return file;
  }
  // The message a refused file gives; it must name the file and hold no secret.
  std::string refusal(const std::string& file) {
    try {
      server::cluster::readEngineCredentials(file);
    } catch (const BadClusterValue& refused) {
      const std::string text = refused.what();
      EXPECT_NE(text.find("\"" + file + "\""), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      return text.substr(text.find("\": ") + 3);
    }
    ADD_FAILURE() << file << " was taken";
    return {};
  }

  testing_support::TemporaryFolder folder{"lanchat-credentials"};
  int written = 0;
};

TEST_F(CredentialFiles, EachFormGivesItsCredentials) {
  struct Good {
    std::string text;
    Kind kind;
    std::string user, secret;
  };
  const Good cases[] = {
      {"user=relay\npassword=s3cret\n", Kind::Password, "relay", "s3cret"},
      // Comments, blank lines, CR LF and blanks around keys and values.
      {"# the relays' login\n\n  user = relay \r\n\tpassword=  two words \r\n", Kind::Password, "relay", "two words"},
      {"password=a=b=c\nuser=relay", Kind::Password, "relay", "a=b=c"},
      {"token=abc123\n", Kind::Token, "", "abc123"},
      // The library reads the JWT and its seed from the file itself.
      {kNatsCredentials, Kind::NatsFile, "", ""},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = write(c.text);
    const EngineCredentials credentials = server::cluster::readEngineCredentials(file);
    EXPECT_EQ(credentials.kind, c.kind);
    EXPECT_EQ(credentials.file, file);
    EXPECT_EQ(credentials.user, c.user);
    EXPECT_EQ(credentials.secret, c.secret);
  }
}

TEST_F(CredentialFiles, AFileThatCannotServeIsRefusedWithoutItsSecret) {
  const std::string secret(kSecret);
  struct Bad {
    std::string text;
    std::string reason;
  };
  const Bad cases[] = {
      {"user=relay\n", "user= without password="},
      {"password=" + secret + "\n", "password= without user="},
      {"token=" + secret + "\nuser=relay\npassword=x\n", "token= goes alone, without user= and password="},
      {"user=relay\npasswd=" + secret + "\n", "line 2: unknown key \"passwd\" (user, password or token)"},
      {secret + "\n", "line 1 is not KEY=VALUE (user=, password= or token=)"},
      {"user=relay\n" + secret + " x=y\n", "line 2 is not KEY=VALUE (user=, password= or token=)"},
      {"user=a\nuser=b\npassword=" + secret + "\n", "line 2: a second user="},
      {"user=relay\npassword=\n", "line 2: password= is empty"},
      {"", "no credentials in it (user= and password=, token=, or a NATS credentials file)"},
      {"# nothing but comments\n\n", "no credentials in it (user= and password=, token=, or a NATS credentials file)"},
      {kNatsCredentials.substr(0, kNatsCredentials.find("-----BEGIN USER NKEY SEED")),
       "a NATS credentials file with a user JWT but without its seed"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(write(c.text)), c.reason);
  }
}

// As ssh refuses a key that others may read: any group or other read bit.
TEST_F(CredentialFiles, OnlyItsOwnerMayReadIt) {
  const std::string good = "user=relay\npassword=" + std::string(kSecret) + "\n";
  for (mode_t mode : {0600, 0400}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(server::cluster::readEngineCredentials(write(good, mode)).kind, Kind::Password);
  }
  for (mode_t mode : {0644, 0640, 0604, 0440}) {
    SCOPED_TRACE(mode);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(refusal(write(good, mode)), "others than its owner may read it (mode " + std::string(shown) +
                                              "); chmod 600 it");
  }
}

// systemd's copy for LoadCredential= is this service's alone, whatever its
// mode shows (an access list's mask shows as the group's bits).
TEST_F(CredentialFiles, TheServicesOwnCredentialsFolderIsTrusted) {
  const std::string good = "token=" + std::string(kSecret) + "\n";
  const std::string file = folder.write("credentials/engine-auth", good);
  ::chmod(file.c_str(), 0440);
  ::setenv("CREDENTIALS_DIRECTORY", folder.file("credentials").c_str(), 1);
  EXPECT_EQ(server::cluster::readEngineCredentials(file).kind, Kind::Token);
  // The same mode elsewhere is refused.
  EXPECT_EQ(refusal(write(good, 0440)), "others than its owner may read it (mode 0440); chmod 600 it");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(refusal(file), "others than its owner may read it (mode 0440); chmod 600 it");
}

TEST_F(CredentialFiles, AMissingFileOrAFolderIsRefused) {
  EXPECT_EQ(refusal(folder.file("missing.auth")), "No such file or directory");
  EXPECT_EQ(refusal(folder.path().string()), "not a regular file");
}

TEST(CaFile, APemCertificateIsTakenAndAnythingElseRefused) {
  const testing_support::TemporaryFolder folder("lanchat-ca");
  const std::string ca = folder.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(server::cluster::checkCaFile(ca), ca);
  const std::string key = folder.write("ca.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  struct Bad {
    std::string file, message;
  };
  const Bad cases[] = {
      {key, "bad --cluster-ca file \"" + key + "\": no PEM certificate in it (\"-----BEGIN CERTIFICATE-----\")"},
      {folder.file("missing.pem"),
       "bad --cluster-ca file \"" + folder.file("missing.pem") + "\": No such file or directory"},
      {"", "bad --cluster-ca value: no file"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      server::cluster::checkCaFile(c.file);
      ADD_FAILURE() << "taken";
    } catch (const BadClusterValue& refused) {
      EXPECT_EQ(refused.what(), c.message);
    }
  }
}

}  // namespace
