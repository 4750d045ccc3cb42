// Two machines for real: each system in a network namespace of its own, the
// nats-server in a third, joined by a bridge in the server's namespace (so
// the host's own network is never touched). A partition made with nftables
// inside one machine's namespace cuts it off while requests flow.
//
// Needs root (network namespaces); as any other user the cases are skipped.
// Every namespace is named after this process and removed at the end, and
// with it the bridge, the links and the nftables table inside it.

#include <fstream>
#include <map>

#include "ipc_support.h"
#include "nats_server.h"

namespace ipctest {
namespace {

std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped as uid " << geteuid();
    ip = IpTool();
    if (ip.empty() || access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    }
    std::string tag = "wqxt" + std::to_string(getpid());
    server = tag + "s";
    alpha = tag + "a";
    beta = tag + "b";
    int net = 16 + getpid() % 200;
    subnet = "10.231." + std::to_string(net) + ".";
    for (const std::string& ns : {server, alpha, beta}) {
      if (!Shell(ip + " netns add " + ns)) {
        GTEST_SKIP() << "cannot make network namespaces here (" << ns << ")";
      }
      made.push_back(ns);
      ASSERT_TRUE(Shell(ip + " -n " + ns + " link set lo up"));
    }
    // What the host does not allow here is skipped, not failed: these are
    // the machines, not what is tested.
    std::vector<std::string> links = {
        "-n " + server + " link add br0 type bridge",
        "-n " + server + " addr add " + subnet + "3/24 dev br0",
        "-n " + server + " link set br0 up"};
    int host = 1;
    for (const std::string& ns : {alpha, beta}) {
      std::string peer = "v" + std::to_string(host);
      std::string address = subnet + std::to_string(host) + "/24";
      links.insert(links.end(),
                   {"-n " + ns + " link add eth0 type veth peer name " + peer + " netns " + server,
                    "-n " + server + " link set " + peer + " master br0",
                    "-n " + server + " link set " + peer + " up",
                    "-n " + ns + " addr add " + address + " dev eth0",
                    "-n " + ns + " link set eth0 up"});
      ++host;
    }
    for (const std::string& link : links) {
      if (!Shell(ip + " " + link)) GTEST_SKIP() << "cannot set up the machines: ip " << link;
    }
    if (!Shell(ip + " netns exec " + alpha + " /usr/sbin/nft list ruleset")) {
      GTEST_SKIP() << "nftables cannot be used in a network namespace here";
    }
    nats = std::make_unique<NatsServer>("", std::vector<std::string>{ip, "netns", "exec", server},
                                        subnet + "3");
    ASSERT_TRUE(nats->Start(false));
    // The server's address is reached from a machine's namespace only.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Shell(ip + " netns exec " + alpha + " bash -c 'exec 3<>/dev/tcp/" + subnet + "3/" +
               std::to_string(nats->port) + "'");
      if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << "nats-server not reachable from " << alpha;
  }

  void TearDown() override {
    nats.reset();
    for (const std::string& ns : made) Shell(ip + " netns del " + ns);
  }

  // A test node program on system, inside its namespace.
  std::unique_ptr<Child> On(const std::string& ns, const std::string& system,
                            const std::vector<std::string>& args) {
    std::vector<std::string> environment = {
        "WQXIPC_SYSTEM_NAME=" + system, "WQXIPC_DIR=" + folder.path + "/" + system,
        "WQXIPC_NATS_URL=" + nats->Url(), "WQXIPC_NATS_INSECURE=1", "WQXIPC_NATS_PING_MS=300",
        "WQXIPC_NATS_PROBE_MS=1000"};
    return std::make_unique<Child>(args, environment,
                                   std::vector<std::string>{ip, "netns", "exec", ns});
  }

  // Drops everything that goes in or out of ns; Heal removes it again.
  void Partition(const std::string& ns) {
    std::string nft = ip + " netns exec " + ns + " /usr/sbin/nft ";
    ASSERT_TRUE(Shell(nft + "add table inet " + table));
    for (const char* hook : {"input", "output"}) {
      ASSERT_TRUE(Shell(nft + "'add chain inet " + table + " " + hook + " { type filter hook " +
                      hook + " priority 0 ; policy accept ; }'"));
      ASSERT_TRUE(Shell(nft + "add rule inet " + table + " " + hook + " ip daddr != 127.0.0.0/8 " +
                      "ip saddr != 127.0.0.0/8 drop"));
    }
  }
  void Heal(const std::string& ns) {
    ASSERT_TRUE(Shell(ip + " netns exec " + ns + " /usr/sbin/nft delete table inet " + table));
  }

  TempFolder folder;
  std::string ip, server, alpha, beta, subnet;
  const std::string table = "wqxpartition" + std::to_string(getpid());
  std::vector<std::string> made;
  std::unique_ptr<NatsServer> nats;
};

TEST_F(NetnsTest, RequestsAcrossMachines) {
  auto serving = On(alpha, "alpha", {"serve", "server"});
  ASSERT_EQ("ready", serving->ReadLine());
  auto asking = On(beta, "beta", {"client", "asker", "server::alpha", "50"});
  EXPECT_EQ("ready", asking->ReadLine());
  EXPECT_EQ("lost 0", asking->ReadLine());
}

// alpha is cut off for three seconds while beta asks it every 30 ms: the
// requests of that time fail or time out, none is handled twice, and the
// requests flow again once the partition heals, without help.
TEST_F(NetnsTest, PartitionWhileRequestsFlow) {
  auto serving = On(alpha, "alpha", {"serve-loud", "server"});
  ASSERT_EQ("ready", serving->ReadLine());
  const int kCount = 300;
  auto asking = On(beta, "beta", {"ping", "pinger", "server::alpha", std::to_string(kCount),
                                  "30", "500"});
  ASSERT_EQ("ready", asking->ReadLine());
  usleep(1000000);
  Partition(alpha);
  usleep(3000000);
  Heal(alpha);
  std::string rtt = asking->ReadLine(120000);
  std::string lost = asking->ReadLine();
  EXPECT_EQ(0u, rtt.rfind("rtt ", 0)) << rtt;
  EXPECT_NE("lost 0", lost);
  asking->Wait();
  serving->Kill();
  std::map<std::string, int> handled;
  for (std::string line; !(line = serving->ReadLine(200)).empty();) ++handled[line];
  for (const auto& [line, count] : handled) EXPECT_EQ(1, count) << line;
  EXPECT_EQ(1, handled.count("got pinger/" + std::to_string(kCount - 1))) << lost;
  EXPECT_LT(handled.size(), static_cast<size_t>(kCount)) << lost;
}

}  // namespace
}  // namespace ipctest
