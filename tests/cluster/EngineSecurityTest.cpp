// The relay's link to an engine that demands TLS and credentials, as
// programs: certificates made by openssl for the test, a nats-server node
// that wants TLS and a password, and headless Server programs. Relays with
// the right files chat through it; every way of being refused is one line
// that names the engine and holds no secret. Then the sample engine config
// the package ships (three nodes), which lets relays in and nobody else;
// and a credentials file of a user JWT and its seed, which Debian has no
// tool to make an engine for: a stand-in engine shows the relay hands the
// JWT over and signs the engine's nonce with the seed.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/cluster/Engine.h"
#include "tests/cluster/NatsCluster.h"
#include "tests/cluster/RelayProgram.h"
#include "tests/support/Ports.h"
#include "tests/support/Process.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestListener.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using cluster_tests::NatsCluster;
using cluster_tests::RelayProgram;
using testing_support::Process;
using testing_support::TestPeer;

constexpr const char* kRelayPassword = "Relay-pw-7f3a";
constexpr const char* kAdminPassword = "Admin-pw-91c2";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void run(const std::vector<std::string>& command) {
  Process process(command, {});
  if (process.waitExit(20s) != 0) throw std::runtime_error(command.front() + " failed: " + process.stderrText());
}

// A CA, a certificate it signed for the address 127.0.0.1 and no name (a
// URL that says "localhost" does not match it), good for both ends of a
// TLS link (no key usage limits), and a second CA that signed nothing here.
// Their files are named as in the sample engine config, in `sub` of the
// folder.
struct TestCertificates {
  TestCertificates(const testing_support::TemporaryFolder& folder, const std::string& sub = "")
      : ca(folder.file(sub + "ca.pem")),
        otherCa(folder.file(sub + "other-ca.pem")),
        cert(folder.file(sub + "node.pem")),
        key(folder.file(sub + "node.key")) {
    std::filesystem::create_directories(folder.path() / sub);
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    const auto makeCa = [&](const std::string& pem, const std::string& caKey, const std::string& name) {
      std::vector<std::string> command{"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=" + name,
                                       "-keyout", caKey, "-out", pem};
      command.insert(command.begin() + 2, ecKey.begin(), ecKey.end());
      run(command);
    };
    makeCa(ca, folder.file(sub + "ca.key"), "lanchat test CA");
    makeCa(otherCa, folder.file(sub + "other-ca.key"), "another CA");
    const std::string request = folder.file(sub + "node.csr");
    std::vector<std::string> makeRequest{"openssl", "req", "-subj", "/CN=engine", "-keyout", key, "-out", request};
    makeRequest.insert(makeRequest.begin() + 2, ecKey.begin(), ecKey.end());
    run(makeRequest);
    const std::string names = folder.write(sub + "node.ext", "subjectAltName=IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-days", "2", "-in", request, "-CA", ca, "-CAkey", folder.file(sub + "ca.key"),
         "-CAcreateserial", "-extfile", names, "-out", cert});
  }
  std::string ca, otherCa, cert, key;
};

// ---- one node that demands TLS and a password -------------------------------

class SecuredEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
    certificates = std::make_unique<TestCertificates>(folder);
    engine = std::make_unique<NatsCluster>(1, [this](const NatsCluster& cluster, int node) {
      return "server_name: " + cluster.name(node) + "\nlisten: 127.0.0.1:" + std::to_string(cluster.clientPort(node)) +
             "\ntls { cert_file: \"" + certificates->cert + "\", key_file: \"" + certificates->key +
             "\" }\nauthorization { users: [ { user: relay, password: \"" + kRelayPassword + "\" } ] }\n" +
             "jetstream { store_dir: \"" + cluster.store(node) + "\", max_memory_store: 64MB, max_file_store: 1GB }\n";
    });
    url = "tls://127.0.0.1:" + std::to_string(engine->clientPort(0));
    goodAuth = credentials("user=relay\npassword=" + std::string(kRelayPassword) + "\n");
  }

  // A credentials file only its owner may read (or with `mode`).
  std::string credentials(const std::string& text, mode_t mode = 0600) {
    const std::string file = folder.write("auth-" + std::to_string(++files), text);
    ::chmod(file.c_str(), mode);
    return file;
  }

  testing_support::TemporaryFolder folder{"lanchat-secured"};
  std::unique_ptr<TestCertificates> certificates;
  std::unique_ptr<NatsCluster> engine;
  std::string url, goodAuth;
  int files = 0;
};

std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SecuredEngine, TwoRelaysChatThroughAnEngineThatDemandsTlsAndAPassword) {
  std::vector<std::unique_ptr<RelayProgram>> relays;
  for (std::uint16_t port : cluster_tests::freePorts(2))
    relays.push_back(std::make_unique<RelayProgram>(
        port, url, "lanchat", std::vector<std::string>{"--cluster-ca", certificates->ca, "--cluster-auth", goodAuth}));
  for (auto& relay : relays) ASSERT_TRUE(relay->listening()) << relay->stderrText() << engine->logs();
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 1);
  ASSERT_TRUE(cluster_tests::settled(peers)) << relays[0]->stderrText() << relays[1]->stderrText();
  peers[1].send("over TLS\r\n");
  for (auto& peer : peers) EXPECT_EQ(peer.readBytesAndAnyExtra(10), "over TLS\r\n");
  // The password is in the file only: not in what ps shows, nor in the
  // environment, nor in anything the relays said.
  for (auto& relay : relays) {
    EXPECT_EQ(procFile(relay->process().pid(), "cmdline").find(kRelayPassword), std::string::npos);
    EXPECT_EQ(procFile(relay->process().pid(), "environ").find(kRelayPassword), std::string::npos);
    EXPECT_EQ(relay->stderrText().find(kRelayPassword), std::string::npos);
  }
}

TEST_F(SecuredEngine, EveryRefusalIsOneLineAndHoldsNoSecret) {
  const std::string wrong = credentials("user=relay\npassword=Wrong-pw-55d1\n");
  const std::string open = credentials("user=relay\npassword=" + std::string(kRelayPassword) + "\n", 0644);
  const std::string missing = folder.file("missing.auth");
  const std::string localhost = "tls://localhost:" + std::to_string(engine->clientPort(0));
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string line;  // what the one line starts with
  };
  const Refusal cases[] = {
      {"a wrong password", {"--cluster", url, "--cluster-ca", certificates->ca, "--cluster-auth", wrong}, 1,
       "Server: the chat's engine at " + url + " refused this relay's credentials from \"" + wrong +
           "\" (Authorization Violation)"},
      {"no credentials", {"--cluster", url, "--cluster-ca", certificates->ca}, 1,
       "Server: the chat's engine at " + url +
           " refused this relay (Authorization Violation): it wants credentials (--cluster-auth FILE)"},
      {"an untrusted CA", {"--cluster", url, "--cluster-ca", certificates->otherCa, "--cluster-auth", goodAuth}, 1,
       "Server: no trusted TLS link to the chat's engine at " + url +
           " (SSL handshake error: 20:unable to get local issuer certificate"},
      {"the system's CAs", {"--cluster", url, "--cluster-auth", goodAuth}, 1,
       "Server: no trusted TLS link to the chat's engine at " + url +
           " (SSL handshake error: 20:unable to get local issuer certificate"},
      {"a name the certificate does not have",
       {"--cluster", localhost, "--cluster-ca", certificates->ca, "--cluster-auth", goodAuth}, 1,
       "Server: no trusted TLS link to the chat's engine at " + localhost +
           " (SSL handshake error: 62:hostname mismatch:expected=localhost"},
      {"a missing file", {"--cluster", url, "--cluster-ca", certificates->ca, "--cluster-auth", missing}, 2,
       "Server: bad --cluster-auth file \"" + missing + "\": No such file or directory"},
      {"a file others may read", {"--cluster", url, "--cluster-ca", certificates->ca, "--cluster-auth", open}, 2,
       "Server: bad --cluster-auth file \"" + open + "\": others than its owner may read it (mode 0644); chmod 600 it"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing_support::freePort();
    std::vector<std::string> command{SERVER_PATH, testing_support::loopbackAt(port)};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    Process relay(command, testing_support::kNoDisplay);
    ASSERT_EQ(relay.waitExit(20s), c.exitCode) << relay.stderrText();
    // At once: a refusal is not waited out like an engine that is away.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    const std::string err = relay.stderrText();
    EXPECT_EQ(firstLine(err).substr(0, c.line.size()), c.line) << err;
    EXPECT_EQ(countOf(err, "\n"), c.exitCode == 2 ? 2u : 1u) << err;  // a bad argument adds "Try ... --help"
    EXPECT_EQ(err.find(kRelayPassword), std::string::npos) << err;
    EXPECT_EQ(err.find("Wrong-pw-55d1"), std::string::npos) << err;
    EXPECT_FALSE(testing_support::waitForListener(port, 0ms));
  }
}

// The engine's administrator changes the relays' password: a running relay
// keeps its clients and says, once, that the engine refuses it; the client
// library tries twice and stops, with no storm of tries.
TEST_F(SecuredEngine, CredentialsThatStopWorkingGiveTheOutageLineAndNoStormOfTries) {
  RelayProgram relay(testing_support::freePort(), url, "lanchat",
                     {"--cluster-ca", certificates->ca, "--cluster-auth", goodAuth});
  ASSERT_TRUE(relay.listening()) << relay.stderrText();
  std::vector<TestPeer> peers;
  peers.emplace_back(relay.port());
  ASSERT_TRUE(cluster_tests::settled(peers)) << relay.stderrText();

  std::ifstream in(engine->configFile(0));
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  config.replace(config.find(kRelayPassword), std::string(kRelayPassword).size(), "Changed-pw-0a9e");
  std::ofstream(engine->configFile(0)) << config;
  engine->reload(0);

  const std::string outage = "takes no lines (the engine refused this relay: Authorization Violation;";
  ASSERT_TRUE(testing_support::waitUntil([&] { return relay.stderrText().find(outage) != std::string::npos; }, 20s))
      << relay.stderrText() << engine->logs();
  const std::size_t refusals = countOf(engine->log(0), "authentication error");
  std::this_thread::sleep_for(3s);
  EXPECT_LE(countOf(engine->log(0), "authentication error"), refusals + 3) << engine->logs();
  EXPECT_EQ(countOf(relay.stderrText(), "takes no lines"), 1u) << relay.stderrText();
  EXPECT_FALSE(relay.process().waitExit(0ms)) << relay.stderrText();
  EXPECT_TRUE(peers[0].readAvailable()) << "the relay dropped its client";
}

// ---- an engine name that does not resolve ------------------------------------

TEST(EngineLookup, ANameWithoutAnAddressIsNamedInTheLine) {
  const server::cluster::ClusterSettings settings({"nats://nosuch.invalid:4222", "nats://127.0.0.1:1"});
  try {
    server::cluster::Engine engine(settings, std::chrono::steady_clock::now() + 500ms, [] {});
    ADD_FAILURE() << "connected";
  } catch (const server::cluster::EngineUnavailable& away) {
    const std::string line = away.what();
    EXPECT_NE(line.find("at nats://nosuch.invalid:4222, nats://127.0.0.1:1 (No server available for connection; "
                        "nosuch.invalid has no address ("),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("127.0.0.1 has no address"), std::string::npos) << line;
  }
}

// ---- the sample engine config -----------------------------------------------

// Replaces every `from` in `text`; throws when there is none, so that a
// sample that changed shape fails the test rather than passes it untried.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the sample engine config has no \"" + from + "\"");
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The sample as the package ships it, on this node of the test's engine:
// its host names, ports, folders and passwords replaced, all else as is.
std::string sampleNode(const NatsCluster& engine, int node, const std::string& tlsFolder) {
  std::ifstream in(SAMPLE_ENGINE_CONFIG);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  replaceAll(text, "server_name: a", "server_name: " + engine.name(node));
  replaceAll(text, "listen: 0.0.0.0:4222", "listen: 127.0.0.1:" + std::to_string(engine.clientPort(node)));
  replaceAll(text, "listen: 0.0.0.0:6222", "listen: 127.0.0.1:" + std::to_string(engine.routePort(node)));
  const char* hosts[] = {"a", "b", "c"};
  for (int j = 0; j < engine.size(); ++j)
    replaceAll(text, "nats-route://" + std::string(hosts[j]) + ".lan:6222",
               "nats-route://127.0.0.1:" + std::to_string(engine.routePort(j)));
  replaceAll(text, "/etc/nats-server/tls/", tlsFolder + "/");
  replaceAll(text, "\"/var/lib/nats\"", "\"" + engine.store(node) + "\"");
  replaceAll(text, "change-this-relays-password", kRelayPassword);
  replaceAll(text, "change-this-admin-password", kAdminPassword);
  return text;
}

// A client of the test's own over TLS, as `user` (none: anonymous).
natsStatus connectAs(const std::string& url, const std::string& ca, const char* user, const char* password,
                     natsConnection** connection) {
  natsOptions* options = nullptr;
  natsOptions_Create(&options);
  const char* servers[] = {url.c_str()};
  natsOptions_SetServers(options, servers, 1);
  natsOptions_SetSecure(options, true);
  natsOptions_LoadCATrustedCertificates(options, ca.c_str());
  natsOptions_SetName(options, "probe");
  natsOptions_SetTimeout(options, 5000);
  if (user) natsOptions_SetUserInfo(options, user, password);
  const natsStatus status = natsConnection_Connect(connection, options);
  natsOptions_Destroy(options);
  return status;
}

TEST(SampleEngineConfig, LetsRelaysInAndNobodyElse) {
  if (auto why = NatsCluster::unavailable()) GTEST_SKIP() << *why;
  const testing_support::TemporaryFolder folder("lanchat-sample-engine");
  // One certificate for every node: they all are 127.0.0.1 here.
  const TestCertificates certificates(folder, "tls/");
  const NatsCluster engine(
      3, [&](const NatsCluster& cluster, int node) { return sampleNode(cluster, node, folder.file("tls")); });
  std::string urls;
  for (int i = 0; i < engine.size(); ++i)
    urls += (i ? ",tls://127.0.0.1:" : "tls://127.0.0.1:") + std::to_string(engine.clientPort(i));
  const std::string first = "tls://127.0.0.1:" + std::to_string(engine.clientPort(0));

  // No anonymous access, no wrong password.
  for (const char* user : {static_cast<const char*>(nullptr), "relay"}) {
    SCOPED_TRACE(user ? "a wrong password" : "anonymous");
    natsConnection* refused = nullptr;
    EXPECT_EQ(connectAs(first, certificates.ca, user, "not-the-password", &refused), NATS_CONNECTION_AUTH_FAILED);
    natsConnection_Destroy(refused);
  }

  const std::string auth = folder.write("relay.auth", "user=relay\npassword=" + std::string(kRelayPassword) + "\n");
  ::chmod(auth.c_str(), 0600);
  std::vector<std::unique_ptr<RelayProgram>> relays;
  for (std::uint16_t port : cluster_tests::freePorts(2))
    relays.push_back(std::make_unique<RelayProgram>(
        port, urls, "lanchat", std::vector<std::string>{"--cluster-ca", certificates.ca, "--cluster-auth", auth}));
  for (auto& relay : relays) ASSERT_TRUE(relay->listening()) << relay->stderrText() << engine.logs();
  std::vector<TestPeer> peers = cluster_tests::clientsOf(relays, 1);
  ASSERT_TRUE(cluster_tests::settled(peers)) << relays[0]->stderrText() << relays[1]->stderrText();

  // The engine's administrator is of another account: its line to the
  // chat's subject never reaches the chat.
  natsConnection* admin = nullptr;
  ASSERT_EQ(connectAs(first, certificates.ca, "admin", kAdminPassword, &admin), NATS_OK);
  EXPECT_EQ(natsConnection_PublishString(admin, "lanchat.lanchat", "intruder\r\n"), NATS_OK);
  EXPECT_EQ(natsConnection_FlushTimeout(admin, 5000), NATS_OK);
  natsConnection_Destroy(admin);
  // The relays' own credentials serve this chat only: not another chat's
  // subject, nor a read of the chat around its stream.
  natsConnection* probe = nullptr;
  ASSERT_EQ(connectAs(first, certificates.ca, "relay", kRelayPassword, &probe), NATS_OK);
  natsConnection_PublishString(probe, "lanchat.other", "elsewhere\r\n");
  natsSubscription* snoop = nullptr;
  natsConnection_SubscribeSync(&snoop, probe, "lanchat.lanchat");
  natsConnection_FlushTimeout(probe, 5000);

  peers[0].send("genuine\r\n");
  for (auto& peer : peers) EXPECT_EQ(peer.readBytesAndAnyExtra(9, 500ms), "genuine\r\n");
  // What a relay that fell behind asks: a message of the stream by its number.
  jsCtx* js = nullptr;
  natsMsg* fetched = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, probe, nullptr), NATS_OK);
  EXPECT_EQ(js_GetMsg(&fetched, js, "lanchat_lanchat", 1, nullptr, nullptr), NATS_OK);
  natsMsg_Destroy(fetched);
  jsCtx_Destroy(js);
  natsSubscription_Destroy(snoop);
  natsConnection_Destroy(probe);

  // A flood, which the stream's flow control paces: the relays answer it.
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += cluster_tests::chatLine(0, i).insert(0, std::string(1000, 'f'));
  for (auto& peer : peers) peer.received.clear();
  std::thread sender([&] { peers[1].send(flood); });
  const std::vector<std::string> received = cluster_tests::readOnThreads(peers, flood.size(), 60s);
  sender.join();
  for (const std::string& got : received) EXPECT_TRUE(got == flood) << got.size() << " bytes of " << flood.size();

  std::string logs;
  for (int i = 0; i < engine.size(); ++i) logs += engine.log(i);
  EXPECT_NE(logs.find("Publish Violation - User \"relay\", Subject \"lanchat.other\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("Subscription Violation - User \"relay\", Subject \"lanchat.lanchat\""), std::string::npos)
      << logs;
  // The relays themselves needed nothing the config does not allow.
  std::istringstream lines(logs);
  std::string refusedToRelays;
  for (std::string line; std::getline(lines, line);)
    if (line.find("lanchat relay") != std::string::npos && line.find("Violation") != std::string::npos)
      refusedToRelays += line + "\n";
  EXPECT_EQ(refusedToRelays, "");
}

// ---- a NATS credentials file: a user JWT and its seed ---------------------

// The engine's tools that make JWTs (nsc) are not in Debian. A user's seed
// is an Ed25519 key in the engine's own text form, which the test makes
// itself; the JWT is only carried, so any text of its shape does.
std::string base32(const std::vector<unsigned char>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    for (bits += 8; bits >= 5; bits -= 5) text.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
  }
  if (bits > 0) text.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return text;
}

std::uint16_t crc16(const std::vector<unsigned char>& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// "SU...": the seed of a user, from its 32 raw bytes.
std::string userSeed(const std::array<unsigned char, 32>& raw) {
  constexpr unsigned kSeed = 18 << 3, kUser = 20 << 3;
  std::vector<unsigned char> bytes{static_cast<unsigned char>(kSeed | (kUser >> 5)),
                                   static_cast<unsigned char>((kUser & 31) << 3)};
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  const std::uint16_t crc = crc16(bytes);
  bytes.push_back(static_cast<unsigned char>(crc & 0xff));
  bytes.push_back(static_cast<unsigned char>(crc >> 8));
  return base32(bytes);
}

std::vector<unsigned char> fromBase64Url(const std::string& text) {
  std::vector<unsigned char> bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) break;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    if ((bits += 6) >= 8) bytes.push_back(static_cast<unsigned char>((buffer >> (bits -= 8)) & 0xff));
  }
  return bytes;
}

bool signedBy(const std::array<unsigned char, 32>& raw, const std::string& text,
              const std::vector<unsigned char>& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool good = key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, sig.data(), sig.size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return good;
}

// The value of "name":"..." in the CONNECT line's JSON.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t begin = json.find(key);
  if (begin == std::string::npos) return {};
  return json.substr(begin + key.size(), json.find('"', begin + key.size()) - begin - key.size());
}

TEST(NatsCredentialsFile, TheRelaySendsItsJwtAndSignsTheEnginesNonceWithItsSeed) {
  const testing_support::TemporaryFolder folder("lanchat-jwt");
  std::array<unsigned char, 32> raw{};
  std::random_device random;
  for (auto& byte : raw) byte = static_cast<unsigned char>(random());
  const std::string seed = userSeed(raw);
  const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVQUJDIn0.c2lnbmF0dXJl";
  const std::string file = folder.write(
      "relay.creds", "-----BEGIN NATS USER JWT-----\n" + jwt + "\n------END NATS USER JWT------\n\n" +
                         "************************* IMPORTANT *************************\n\n" +
                         "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n");
  ::chmod(file.c_str(), 0600);

  // The stand-in engine: its INFO with a nonce, the relay's CONNECT, a refusal.
  const testing_support::TestListener engine;
  const std::string url = "nats://127.0.0.1:" + std::to_string(engine.port());
  Process relay({SERVER_PATH, testing_support::loopbackAt(testing_support::freePort()), "--cluster", url,
                 "--cluster-auth", file},
                testing_support::kNoDisplay);
  TestPeer link = engine.accept(20s);
  const std::string nonce = "lanchat-nonce-3kq9";
  link.send("INFO {\"server_id\":\"stand-in\",\"version\":\"2.9.10\",\"proto\":1,\"max_payload\":1048576,"
            "\"auth_required\":true,\"nonce\":\"" + nonce + "\"}\r\n");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return link.readAvailable() && link.received.find("\r\n") != std::string::npos; }, 10s))
      << link.received;
  const std::string connect = firstLine(link.received);
  ASSERT_TRUE(connect.starts_with("CONNECT {")) << connect;
  EXPECT_EQ(field(connect, "jwt"), jwt);
  EXPECT_TRUE(signedBy(raw, nonce, fromBase64Url(field(connect, "sig")))) << connect;
  EXPECT_EQ(connect.find(seed), std::string::npos) << "the seed itself went out";
  link.send("-ERR 'Authorization Violation'\r\n");

  ASSERT_EQ(relay.waitExit(20s), 1) << relay.stderrText();
  const std::string err = relay.stderrText();
  EXPECT_EQ(err, "Server: the chat's engine at " + url + " refused this relay's credentials from \"" + file +
                     "\" (Authorization Violation)\n");
}

}  // namespace
