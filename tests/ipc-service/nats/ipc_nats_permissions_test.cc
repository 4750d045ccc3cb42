// The permission layout of examples/nats/server.conf on a real nats-server
// over TLS, with a throwaway CA and one user per machine: each machine may
// publish only with its own name as the sender part of a subject and
// subscribe only to its own nodes' subjects, and the receiving library
// refuses a source that names another machine than the subject's sender.

#include <fstream>

#include "../ipc_support.h"
#include "nats_server.h"
#include "raw_nats.h"
#include "remote_names.h"

namespace ipctest {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
}

// The users of the example layout, for the systems given.
std::string Users(const std::vector<std::string>& systems) {
  std::string users = "authorization {\n  users = [\n";
  for (const std::string& s : systems) {
    users += "    { user: " + s + ", password: \"pw-" + s + "\", permissions: {\n" +
             "        publish: { allow: [\"wqxipc.*." + s + ".*\"] }\n" +
             "        subscribe: { allow: [\"wqxipc." + s + ".*.*\", \"_INBOX." + s + ".>\"] }\n" +
             "        allow_responses: true } }\n";
  }
  return users + "  ]\n}\n";
}

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = folder.path;
    // A CA, and a certificate of the server's for 127.0.0.1 signed by it.
    std::string script =
        "cd '" + dir + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 1 -subj /CN=throwaway-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 1 -extfile san.ext";
    ASSERT_EQ(0, std::system((script + " >/dev/null 2>&1").c_str()));
    WriteFile(dir + "/server.conf", "tls {\n  cert_file: \"" + dir + "/server.pem\"\n  key_file: \"" +
                                        dir + "/server.key\"\n  timeout: 2\n}\n" +
                                        Users({"alpha", "beta"}));
    for (const char* s : {"alpha", "beta"}) {
      WriteFile(dir + "/" + s + ".password", std::string("pw-") + s + "\n");
    }
    server = std::make_unique<NatsServer>(dir + "/server.conf");
    ASSERT_TRUE(server->Start());
  }

  // The settings of a library on system, as its user.
  std::vector<std::string> As(const std::string& system, const std::string& passwordFile = "") {
    return {"WQXIPC_SYSTEM_NAME=" + system,
            "WQXIPC_DIR=" + dir + "/" + system,
            "WQXIPC_NATS_URL=" + server->Url("tls"),
            "WQXIPC_NATS_CA_FILE=" + dir + "/ca.pem",
            "WQXIPC_NATS_USER=" + system,
            "WQXIPC_NATS_PASSWORD_FILE=" +
                (passwordFile.empty() ? dir + "/" + system + ".password" : passwordFile)};
  }

  RawNats::Login Login(const std::string& user) {
    return {user, "pw-" + user, dir + "/ca.pem"};
  }

  TempFolder folder;
  std::string dir;
  std::unique_ptr<NatsServer> server;
};

TEST_F(PermissionsTest, MachinesTalkOverTlsAsTheirOwnUsers) {
  Child alpha({"serve", "server"}, As("alpha"));
  ASSERT_EQ("ready", alpha.ReadLine());
  Child beta({"client", "asker", "server::alpha", "20"}, As("beta"));
  EXPECT_EQ("ready", beta.ReadLine());
  EXPECT_EQ("lost 0", beta.ReadLine());
  EXPECT_EQ(0, beta.Wait());
  // Without its password the library has no transport: every send to
  // another machine is refused at once.
  Child locked({"client", "asker", "server::alpha", "3"}, As("beta", dir + "/missing"));
  EXPECT_EQ("ready", locked.ReadLine());
  EXPECT_EQ("lost 3", locked.ReadLine());
}

// beta's user, published by hand: a source naming another machine is
// refused by the library, a subject naming another sender by the server.
// Each forgery asks for the slow code, which makes the node say "busy".
TEST_F(PermissionsTest, ForgedSourcesAreRefused) {
  Child alpha({"serve", "server"}, As("alpha"));
  ASSERT_EQ("ready", alpha.ReadLine());
  RawNats beta(server->Url("tls"), Login("beta"));
  ASSERT_TRUE(beta.Connected());
  ASSERT_TRUE(beta.Subscribe("wqxipc.beta.*.*"));
  const std::string own = wqxipc::NodeSubject("alpha", "beta", "server");
  const std::string posing = wqxipc::NodeSubject("alpha", "gamma", "server");
  ASSERT_TRUE(beta.Publish(own, MessageBytes(0, "spy::gamma", "server::alpha", kSlow, 1, {"0"})));
  ASSERT_TRUE(beta.Publish(own, MessageBytes(0, "spy::alpha", "server::alpha", kSlow, 2, {"0"})));
  int refusedBefore = beta.Refusals();
  beta.Publish(posing, MessageBytes(0, "spy::gamma", "server::alpha", kSlow, 3, {"0"}));
  EXPECT_TRUE(PumpUntil([&] { return beta.Refusals() > refusedBefore; }));
  // The honest message behind them is answered, to beta.
  ASSERT_TRUE(beta.Publish(own, MessageBytes(0, "spy::beta", "server::alpha", kSlow, 4, {"0"})));
  EXPECT_EQ("busy", alpha.ReadLine());
  EXPECT_TRUE(PumpUntil([&] { return beta.Received().size() == 1; }));
  EXPECT_EQ("", alpha.ReadLine(300));
  ASSERT_EQ(1u, beta.Received().size());
  EXPECT_EQ(4u, wire::Read32(beta.Received()[0].data(), wire::kMessageId));
}

TEST_F(PermissionsTest, NoSubscriptionToAnotherMachinesSubjects) {
  Child alpha({"serve", "server"}, As("alpha"));
  ASSERT_EQ("ready", alpha.ReadLine());
  RawNats beta(server->Url("tls"), Login("beta"));
  ASSERT_TRUE(beta.Connected());
  for (const char* subject : {"wqxipc.alpha.*.*", "wqxipc.>", "_INBOX.alpha.>", ">"}) {
    SCOPED_TRACE(subject);
    int before = beta.Refusals();
    beta.Subscribe(subject);
    EXPECT_TRUE(PumpUntil([&] { return beta.Refusals() > before; }));
  }
}

}  // namespace
}  // namespace ipctest
