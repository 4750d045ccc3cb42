// examples/nats/server.conf on a real nats-server
// over TLS, with a throwaway CA and one user per machine: each machine may
// publish only with its own name as the sender part of a subject and
// subscribe only to its own nodes' subjects, and the receiving library
// refuses a source that names another machine than the subject's sender.

#include <sys/stat.h>

#include <fstream>

#include "ipc_support.h"
#include "nats_server.h"
#include "raw_nats.h"
#include "remote_names.h"

namespace ipctest {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
}

// The example configuration, with this test's certificate files. Its two
// users, ups-host and desk, stand for the two machines; both passwords are
// the example's placeholder.
// With clientCertificates, the example's lines that ask each client for a
// certificate of the CA are taken in.
std::string ExampleConfiguration(const std::string& dir, bool clientCertificates = false) {
  std::ifstream file(EXAMPLE_NATS_CONF);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (clientCertificates) {
    for (const char* line : {"#   ca_file:", "#   verify:"}) {
      size_t at = text.find(line);
      if (at != std::string::npos) text.replace(at, 4, "");
    }
  }
  for (const char* name : {"server-cert.pem", "server-key.pem", "ca.pem"}) {
    std::string from = std::string("/etc/nats/") + name;
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), dir + "/" + name);
  }
  return text;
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
        "-out server-cert.pem -days 1 -extfile san.ext && mv server.key server-key.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout client-key.pem -out client.csr -subj /CN=desk && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client-cert.pem -days 1";
    ASSERT_EQ(0, std::system((script + " >/dev/null 2>&1").c_str()));
    std::string configuration = ExampleConfiguration(dir);
    ASSERT_NE(std::string::npos, configuration.find(dir + "/server-key.pem"));
    WriteFile(dir + "/server.conf", configuration);
    WriteFile(dir + "/password", "REPLACE-ME\n");
    ASSERT_EQ(0, chmod((dir + "/password").c_str(), 0600));
    server = std::make_unique<NatsServer>(dir + "/server.conf");
    ASSERT_TRUE(server->Start()) << server->Why();
  }

  // The settings of a library on system, as its user.
  std::vector<std::string> As(const std::string& system, const std::string& passwordFile = "") {
    return {"WQXIPC_SYSTEM_NAME=" + system,
            "WQXIPC_DIR=" + dir + "/" + system,
            "WQXIPC_NATS_URL=" + server->Url("tls"),
            "WQXIPC_NATS_CA_FILE=" + dir + "/ca.pem",
            "WQXIPC_NATS_USER=" + system,
            "WQXIPC_NATS_PASSWORD_FILE=" +
                (passwordFile.empty() ? dir + "/password" : passwordFile)};
  }

  // The server again, asking every client for a certificate of the CA.
  void WithClientCertificates() {
    server.reset();
    std::string configuration = ExampleConfiguration(dir, true);
    ASSERT_NE(std::string::npos, configuration.find("\n  verify: true"));
    WriteFile(dir + "/server.conf", configuration);
    server = std::make_unique<NatsServer>(dir + "/server.conf");
    ASSERT_TRUE(server->Start()) << server->Why();
  }

  RawNats::Login Login(const std::string& user) {
    return {user, "REPLACE-ME", dir + "/ca.pem"};
  }

  TempFolder folder;
  std::string dir;
  std::unique_ptr<NatsServer> server;
};

TEST_F(PermissionsTest, MachinesTalkOverTlsAsTheirOwnUsers) {
  Child upsHost({"serve", "server"}, As("ups-host"));
  ASSERT_EQ("ready", upsHost.ReadLine());
  Child desk({"client", "asker", "server::ups-host", "20"}, As("desk"));
  EXPECT_EQ("ready", desk.ReadLine());
  EXPECT_EQ("lost 0", desk.ReadLine());
  EXPECT_EQ(0, desk.Wait());
  // The listing of another machine's nodes goes by the same permissions.
  std::string command = "env";
  for (const std::string& setting : As("desk")) command += " '" + setting + "'";
  FILE* tool = popen((command + " " IPC_NODES_TOOL " --system ups-host").c_str(), "r");
  ASSERT_NE(nullptr, tool);
  char listed[256] = {};
  size_t n = fread(listed, 1, sizeof listed - 1, tool);
  EXPECT_EQ(0, pclose(tool));
  EXPECT_EQ("server::ups-host\n", std::string(listed, n));
  // A process that holds the password dumps no core.
  Child holder({"dumpable", "holder"}, As("desk"));
  EXPECT_EQ("ready", holder.ReadLine());
  EXPECT_EQ("dumpable 0", holder.ReadLine());
}

// A password file that anyone could read or swap, one that is not there, a
// FIFO in its place (which must not hold up the start) and a wrong password:
// each is said on standard error with what to mend, and the library has no
// connection to other machines (every send there is refused at once).
TEST_F(PermissionsTest, ABadPasswordFileOrAWrongPasswordIsSaidAndNothingIsSent) {
  Child upsHost({"serve", "server"}, As("ups-host"));
  ASSERT_EQ("ready", upsHost.ReadLine());
  WriteFile(dir + "/readable", "REPLACE-ME\n");
  ASSERT_EQ(0, chmod((dir + "/readable").c_str(), 0644));
  ASSERT_EQ(0, symlink((dir + "/password").c_str(), (dir + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  WriteFile(dir + "/wrong", "not-the-password\n");
  ASSERT_EQ(0, chmod((dir + "/wrong").c_str(), 0600));
  struct Case {
    const char* file;
    const char* said;
  } cases[] = {
      {"readable", "can be used by other users"},
      {"link", "is a symbolic link"},
      {"missing", "cannot open"},
      {"fifo", "is not a regular file"},
      {"wrong", "refused this client (Authentication Violation)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Child desk({"client", "asker", "server::ups-host", "2"}, As("desk", dir + "/" + c.file), {},
               true);
    std::vector<std::string> lines = desk.ReadUntil("lost ");
    ASSERT_FALSE(lines.empty()) << "the client did not end its requests";
    EXPECT_EQ("lost 2", lines.back());
    std::string told;
    for (const std::string& line : lines) {
      if (line.rfind("wqxipc: ", 0) == 0) told += line + "\n";
    }
    EXPECT_NE(std::string::npos, told.find(c.said)) << told;
    EXPECT_EQ(std::string::npos, told.find("REPLACE-ME")) << told;
  }
}

TEST_F(PermissionsTest, ClientCertificatesWhenTheServerAsks) {
  WithClientCertificates();
  std::vector<std::string> withCertificate = As("ups-host");
  withCertificate.insert(withCertificate.end(),
                         {"WQXIPC_NATS_CERT_FILE=" + dir + "/client-cert.pem",
                          "WQXIPC_NATS_KEY_FILE=" + dir + "/client-key.pem"});
  Child upsHost({"serve", "server"}, withCertificate);
  ASSERT_EQ("ready", upsHost.ReadLine());
  std::vector<std::string> deskWith = As("desk");
  deskWith.insert(deskWith.end(), withCertificate.end() - 2, withCertificate.end());
  Child desk({"client", "asker", "server::ups-host", "5"}, deskWith);
  EXPECT_EQ("ready", desk.ReadLine());
  EXPECT_EQ("lost 0", desk.ReadLine());
  // Without one the server lets it in no more: its sends are refused. (A
  // name of its own: the first asker may not have ended yet.)
  Child without({"client", "bare-asker", "server::ups-host", "2"}, As("desk"));
  EXPECT_EQ("ready", without.ReadLine());
  EXPECT_EQ("lost 2", without.ReadLine());
}

// desk's user, published by hand: a source naming another machine is
// refused by the library, a subject naming another sender by the server.
// Each forgery asks for the slow code, which makes the node say "busy".
TEST_F(PermissionsTest, ForgedSourcesAreRefused) {
  Child upsHost({"serve", "server"}, As("ups-host"));
  ASSERT_EQ("ready", upsHost.ReadLine());
  RawNats desk(server->Url("tls"), Login("desk"));
  ASSERT_TRUE(desk.Connected());
  ASSERT_TRUE(desk.Subscribe("wqxipc.desk.*.*"));
  const std::string own = wqxipc::NodeSubject("ups-host", "desk", "server");
  const std::string posing = wqxipc::NodeSubject("ups-host", "gamma", "server");
  ASSERT_TRUE(desk.Publish(own, MessageBytes(0, "spy::gamma", "server::ups-host", kSlow, 1, {"0"})));
  ASSERT_TRUE(desk.Publish(own, MessageBytes(0, "spy::ups-host", "server::ups-host", kSlow, 2, {"0"})));
  int refusedBefore = desk.Refusals();
  desk.Publish(posing, MessageBytes(0, "spy::gamma", "server::ups-host", kSlow, 3, {"0"}));
  EXPECT_TRUE(PumpUntil([&] { return desk.Refusals() > refusedBefore; }));
  // The honest message behind them is answered, to desk.
  ASSERT_TRUE(desk.Publish(own, MessageBytes(0, "spy::desk", "server::ups-host", kSlow, 4, {"0"})));
  EXPECT_EQ("busy", upsHost.ReadLine());
  EXPECT_TRUE(PumpUntil([&] { return desk.Received().size() == 1; }));
  EXPECT_EQ("", upsHost.ReadLine(300));
  ASSERT_EQ(1u, desk.Received().size());
  EXPECT_EQ(4u, wire::Read32(desk.Received()[0].data(), wire::kMessageId));
}

TEST_F(PermissionsTest, NoSubscriptionToAnotherMachinesSubjects) {
  Child upsHost({"serve", "server"}, As("ups-host"));
  ASSERT_EQ("ready", upsHost.ReadLine());
  RawNats desk(server->Url("tls"), Login("desk"));
  ASSERT_TRUE(desk.Connected());
  for (const char* subject : {"wqxipc.ups-host.*.*", "wqxipc.>", "_INBOX.ups-host.>", ">"}) {
    SCOPED_TRACE(subject);
    int before = desk.Refusals();
    desk.Subscribe(subject);
    EXPECT_TRUE(PumpUntil([&] { return desk.Refusals() > before; }));
  }
}

}  // namespace
}  // namespace ipctest
