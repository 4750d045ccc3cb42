#include "guard_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "framework/command.h"
#include "framework/service_node.h"
#include "guard_protocol.h"
#include "free_port.h"
#include "temp_folder.h"
#include "upswatch/protocol.h"

namespace guardtest {

namespace {

constexpr const char* kUpsdUser = "guard";
constexpr const char* kUpsdPassword = "guard-secret";
constexpr const char* kSecondaryUser = "watcher";
constexpr const char* kSecondaryPassword = "watcher-secret";

using testsupport::ReadFile;

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

// A node of the test's own: it answers nothing and sends from the test's
// thread, waiting for each reply there.
class TestNode : public ServiceNode {
 public:
  explicit TestNode(const std::string& name) : ServiceNode(name.c_str(), 0) {}
  int OnCommand(Command* command) override {
    command->status = 1;
    return 1;
  }
};

// A TCP connection to the local upsd; -1 when it cannot be made.
// netns: the namespace the connection is made in (upsd listens on its
// loopback); "" this process's own.
int ConnectUpsd(const std::string& port, const std::string& netns = "") {
  int home = -1;
  if (!netns.empty()) {
    // Only this thread enters it, and only for the socket's making: the
    // socket stays in that namespace.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) close(there);
    if (!entered) {
      if (home >= 0) close(home);
      return -1;
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (home >= 0) {
    setns(home, CLONE_NEWNET);
    close(home);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoul(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::string UniqueName(const std::string& role) {
  static unsigned counter = 0;
  return "guard-e2e-" + std::to_string(getpid()) + "-" + role + "-" + std::to_string(counter++);
}

// Why the servers did not start, for the rig's failure.
std::string serversWhy;

// One try at the servers: one, or three joined by routes on fresh ports.
bool StartServers(size_t count, const std::string& folder,
                  std::vector<ipctest::NatsServer*>* servers) {
  std::vector<std::string> configs(count);
  if (count == 3) {
    int routes[3];
    for (int& port : routes) port = testsupport::FreePort();
    for (size_t i = 0; i < count; ++i) {
      std::string text = "cluster {\n  name: guard\n  listen: 127.0.0.1:" +
                         std::to_string(routes[i]) + "\n  routes: [";
      for (size_t j = 0; j < count; ++j) {
        if (j != i) text += "\n    nats-route://127.0.0.1:" + std::to_string(routes[j]);
      }
      text += "\n  ]\n}\n";
      configs[i] = folder + "/server" + std::to_string(i) + ".conf";
      if (!WriteFile(configs[i], text, 0644)) {
        serversWhy = "cannot write " + configs[i];
        return false;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    auto* server = new ipctest::NatsServer(configs[i]);
    if (!server->Start()) {
      serversWhy = server->Why();
      delete server;
      for (ipctest::NatsServer* started : *servers) delete started;
      servers->clear();
      return false;
    }
    servers->push_back(server);
  }
  return true;
}

// The servers of the program, started with its first rig and ended with it:
// one, or three joined by routes; none when they do not start. A route port
// is chosen before its server binds it, so a cluster whose port was taken
// meanwhile is tried again on new ones.
const std::vector<ipctest::NatsServer*>& Servers(GuardRig::Transport transport) {
  static std::vector<ipctest::NatsServer*> servers;
  static std::string folder;
  if (!servers.empty() || transport == GuardRig::Transport::Local) return servers;
  const size_t count = transport == GuardRig::Transport::Cluster ? 3 : 1;
  if (count == 3 && folder.empty()) {
    folder = testsupport::MakeTempFolder("upsguard-nats", 0, &serversWhy);
    if (folder.empty()) return servers;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartServers(count, folder, &servers)) break;
    if (serversWhy.find("address already in use") == std::string::npos) break;
  }
  if (servers.empty()) return servers;
  std::atexit([] {
    for (ipctest::NatsServer* server : servers) delete server;
    if (!folder.empty()) testsupport::RemoveTempFolder(folder);
  });
  return servers;
}

}  // namespace

std::string Get(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::string();
}

GuardRig::~GuardRig() {
  for (auto& [name, guard] : guards) {
    if (guard->Running()) {
      guard->Signal(SIGCONT);  // one a row froze
      guard->Signal(SIGTERM);
      int code, sig;
      if (!guard->Wait(10000, &code, &sig)) guard->Signal(SIGKILL);
    }
  }
  guards.clear();
  if (upswatch.Running()) {
    upswatch.Signal(SIGTERM);
    int code, sig;
    upswatch.Wait(10000, &code, &sig);
  }
  ups.Stop();
  if (!upsDir.empty()) Control("stop");
  netnsServers.clear();
  for (const std::string& ns : namespaces) {
    e2e::Run({"/usr/sbin/ip", "netns", "del", ns}, e2e::CleanEnvironment());
  }
  if (!root.empty()) testsupport::RemoveTempFolder(root);
}

std::string GuardRig::Key() const {
  const std::string& port = InNetns() ? upsPort : ups.port;
  const std::string& name = InNetns() ? upsName : ups.ups;
  return upswatch::CanonicalKey(name, "127.0.0.1", static_cast<uint32_t>(std::stoul(port)));
}

std::vector<std::string> GuardRig::In(const std::string& machine,
                                      std::vector<std::string> argv) const {
  if (!InNetns()) return argv;
  argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", tag + machine});
  return argv;
}

bool GuardRig::Control(const std::string& action) {
  if (!InNetns()) return ups.Control(action);
  const e2e::Outcome out = e2e::Run(
      {"/bin/sh", "-c",
       "/usr/sbin/ip netns exec " + tag + "primary '" SIMULATED_UPS_SCRIPT "' --dir '" + upsDir +
           "' " + action},
      e2e::CleanEnvironment(), 30000);
  return out.exitCode == 0;
}

bool GuardRig::CutOff(const std::string& machine) {
  if (!InNetns()) return false;
  const std::string ns = tag + machine;
  for (const std::string& rule :
       {std::string("add table inet cut"),
        std::string("add chain inet cut in { type filter hook input priority 0 ; }"),
        std::string("add chain inet cut out { type filter hook output priority 0 ; }"),
        std::string("add rule inet cut in iifname eth0 drop"),
        std::string("add rule inet cut out oifname eth0 drop")}) {
    if (e2e::Run({"/bin/sh", "-c", "/usr/sbin/ip netns exec " + ns + " /usr/sbin/nft '" + rule + "'"},
                 e2e::CleanEnvironment())
            .exitCode != 0) {
      return false;
    }
  }
  return true;
}

bool GuardRig::StartNetns(const std::vector<Machine>& secondaries) {
  auto sh = [](const std::string& command) {
    return e2e::Run({"/bin/sh", "-c", command}, e2e::CleanEnvironment()).exitCode == 0;
  };
  if (geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0) {
    why = "network namespaces need root, ip and nft";
    skipped = true;
    return false;
  }
  tag = "ug" + std::to_string(getpid() % 100000);
  subnet = "10.232." + std::to_string(16 + getpid() % 200) + ".";
  std::vector<std::string> machines = {"primary"};
  for (const Machine& m : secondaries) machines.push_back(m.name);
  const std::string ip = "/usr/sbin/ip";
  std::vector<std::string> all = machines;
  all.push_back("srv");
  for (const std::string& machine : all) {
    const std::string ns = tag + machine;
    if (!sh(ip + " netns add " + ns)) {
      why = "cannot make network namespaces here";
      skipped = true;
      return false;
    }
    namespaces.push_back(ns);
    if (!sh(ip + " -n " + ns + " link set lo up")) return false;
  }
  const std::string srv = tag + "srv";
  std::vector<std::string> links = {"-n " + srv + " link add br0 type bridge",
                                    "-n " + srv + " addr add " + subnet + "254/24 dev br0",
                                    "-n " + srv + " link set br0 up"};
  int host = 1;
  for (const std::string& machine : machines) {
    const std::string ns = tag + machine, peer = "v" + std::to_string(host);
    links.insert(links.end(),
                 {"-n " + ns + " link add eth0 type veth peer name " + peer + " netns " + srv,
                  "-n " + srv + " link set " + peer + " master br0",
                  "-n " + srv + " link set " + peer + " up",
                  "-n " + ns + " addr add " + subnet + std::to_string(host) + "/24 dev eth0",
                  "-n " + ns + " link set eth0 up"});
    ++host;
  }
  for (const std::string& link : links) {
    if (!sh(ip + " " + link)) {
      why = "cannot set up the machines: ip " + link;
      skipped = true;
      return false;
    }
  }
  // One server, or three joined by routes on the namespace's own loopback,
  // all listening on the bridge.
  const size_t count = transport == Transport::NetnsCluster ? 3 : 1;
  for (size_t i = 0; i < count; ++i) {
    std::string config;
    if (count == 3) {
      config = root + "/netns-server" + std::to_string(i) + ".conf";
      std::string text = "cluster {\n  name: guard\n  listen: 127.0.0.1:" +
                         std::to_string(kNetnsRoutePort + i) + "\n  routes: [";
      for (size_t j = 0; j < count; ++j) {
        if (j != i) text += "\n    nats-route://127.0.0.1:" + std::to_string(kNetnsRoutePort + j);
      }
      text += "\n  ]\n}\n";
      if (!WriteFile(config, text, 0644)) {
        why = "cannot write " + config;
        return false;
      }
    }
    netnsServers.push_back(std::make_unique<ipctest::NatsServer>(
        config, std::vector<std::string>{ip, "netns", "exec", srv}, subnet + "254"));
    if (!netnsServers.back()->Start(false)) {
      why = "nats-server does not start: " + netnsServers.back()->Why();
      return false;
    }
  }
  env["WQXIPC_NATS_URL"] = netnsServers[0]->Url();
  env["WQXIPC_NATS_INSECURE"] = "1";
  // The UPS and its upsd on the primary's machine.
  const e2e::Outcome started = e2e::Run(
      {ip, "netns", "exec", tag + "primary", SIMULATED_UPS_SCRIPT, "start", "--name", "ups"},
      e2e::CleanEnvironment(), 60000);
  std::istringstream lines(started.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "UPS_AGENT_PORT") upsPort = value;
    if (name == "UPS_AGENT_UPS") upsName = value;
    if (name == "SIMULATED_UPS_DIR") upsDir = value;
  }
  if (started.exitCode != 0 || upsPort.empty() || upsDir.empty()) {
    why = "the simulated UPS does not start in the primary's namespace: " + started.out +
          started.err;
    return false;
  }
  return true;
}

bool GuardRig::Start(const std::vector<Machine>& secondaries,
                     const std::vector<std::string>& extra,
                     const std::vector<std::string>& primaryExtra) {
  root = testsupport::MakeTempFolder("upsguard-e2e", 0, &why);
  if (root.empty()) return false;
  const std::string ipcDir = root + "/ipc";
  for (const std::string& machine : {std::string("primary"), std::string("intruder")}) {
    mkdir((ipcDir + "-" + machine).c_str(), 0700);
  }
  for (const Machine& m : secondaries) mkdir((ipcDir + "-" + m.name).c_str(), 0700);
  if (mkdir(ipcDir.c_str(), 0700) != 0) {
    why = "cannot make " + ipcDir;
    return false;
  }
  env = e2e::CleanEnvironment();
  if (InNetns()) {
    if (!StartNetns(secondaries)) return false;
  } else if (!ups.Start("--name ups")) {
    why = "the simulated UPS does not start: " + ups.Output();
    return false;
  }
  const std::string& folder = InNetns() ? upsDir : ups.dir;
  // The primary logs in as upsmon does on the primary machine.
  if (!WriteFile(folder + "/etc/upsd.users",
                 std::string("[") + kUpsdUser + "]\n  password = " + kUpsdPassword +
                     "\n  upsmon primary\n[" + kSecondaryUser + "]\n  password = " +
                     kSecondaryPassword + "\n  upsmon secondary\n",
                 0600) ||
      !Control("restart-upsd")) {
    why = "upsd does not take the users file";
    return false;
  }
  if (!WriteFile(root + "/recorder.sh", ReadFile(RECORDER_SCRIPT), 0755) ||
      !WriteFile(root + "/upsd-password", std::string(kUpsdPassword) + "\n", 0600) ||
      !WriteFile(root + "/upsd-secondary-password", std::string(kSecondaryPassword) + "\n",
                 0600)) {
    why = "cannot write the rig's files";
    return false;
  }
  env["WQXIPC_DIR"] = ipcDir;
  if (overNats && !InNetns() && Servers(transport).empty()) {
    why = "nats-server does not start: " + serversWhy;
    return false;
  }
  if (overNats) env["WQXIPC_NATS_INSECURE"] = "1";
  // This process is a machine of its own over NATS.
  const e2e::Environment mine = Env(overNats ? "intruder" : "primary");
  for (const char* name : {"WQXIPC_DIR", "WQXIPC_SYSTEM_NAME", "WQXIPC_NATS_URL",
                           "WQXIPC_NATS_INSECURE"}) {
    if (mine.count(name) != 0 && !InNetns()) {
      setenv(name, mine.at(name).c_str(), 1);
    }
  }
  if (!upswatch.Start(In("primary", {UPSWATCH_PROGRAM, "--state-dir", root, "--read-period-ms",
                                      "200", "--accept-guard", "UPSGuard",
                                      // Every guard subscribes: room for a test at scale.
                                      "--max-subscribers", "1024", Key()}),
                      Env("primary"), root + "/upswatch.log")) {
    why = "cannot start upswatch";
    return false;
  }
  std::vector<std::string> primary = extra;
  primary.insert(primary.end(), {"--role", "primary", "--upsd-user", kUpsdUser,
                                 "--upsd-password-file", root + "/upsd-password",
                                 "--powerdown-flag", FlagPath(), "--shutdown-command",
                                 root + "/recorder.sh primary " + root + "/record 0 stay"});
  for (const Machine& m : secondaries) {
    if (m.primary.empty()) primary.insert(primary.end(), {"--guard", Node(m.name)});
  }
  primary.insert(primary.end(), primaryExtra.begin(), primaryExtra.end());
  if (!StartGuard("primary", primary)) return false;
  for (const Machine& m : secondaries) {
    std::ostringstream lead;
    lead << m.leadS;
    std::vector<std::string> options = extra;
    if (m.primary != "none") {
      options.insert(options.end(),
                     {"--primary", m.primary.empty() ? Node("primary") : m.primary});
    }
    if (m.upsdLogin) {
      options.insert(options.end(), {"--upsd-user", kSecondaryUser, "--upsd-password-file",
                                     root + "/upsd-secondary-password"});
    }
    options.insert(options.end(),
                   {"--role", "secondary", "--watch-node",
                    overNats ? "UPSWatch::primary" : "UPSWatch", "--stage",
                    std::to_string(m.stage), "--lead-time-s",
                    std::to_string(m.declaredLeadS != 0 ? m.declaredLeadS
                                                        : static_cast<uint32_t>(m.leadS + 0.999)),
                    "--shutdown-command",
                    root + "/recorder.sh " + m.name + " " + root + "/record " + lead.str() +
                        (m.stays ? " stay" : m.killed ? " kill" : " end")});
    if (!StartGuard(m.name, options)) return false;
  }
  for (const Machine& m : secondaries) {
    if (!m.primary.empty()) continue;
    if (!WaitLog("primary", "guard " + Node(m.name) + " registered", kStartLimitMs)) {
      why = m.name + " does not register with the primary; its log:\n" + Log(m.name) +
            "\nthe primary's:\n" + Log("primary");
      return false;
    }
  }
  // Off the machines' network, the test sees the verdicts in the logs.
  if (InNetns()
          ? !WaitLog("primary", Key() + ": not critical (on_line)", kStartLimitMs)
          : !WaitStatus("primary", "reason", "on_line", kStartLimitMs)) {
    why = "the primary does not see the UPS on line; its log:\n" + Log("primary") +
          "\nupswatch's:\n" + ReadFile(root + "/upswatch.log");
    return false;
  }
  return true;
}

bool GuardRig::StartGuard(const std::string& machine, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {UPSGUARD_PROGRAM, "--node",
                                   overNats ? std::string("UPSGuard") : Node(machine)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(Key());
  auto guard = std::make_unique<e2e::Background>();
  if (!guard->Start(In(machine, argv), Env(machine), root + "/" + machine + ".log")) {
    why = std::string("cannot start ") + UPSGUARD_PROGRAM;
    return false;
  }
  guards[machine] = std::move(guard);
  return true;
}

e2e::Environment GuardRig::Env(const std::string& machine) const {
  e2e::Environment mine = env;
  if (overNats) {
    mine["WQXIPC_DIR"] = root + "/ipc-" + machine;
    mine["WQXIPC_SYSTEM_NAME"] = machine;
    if (transport == Transport::Netns) return mine;
    if (transport == Transport::NetnsCluster) {
      // The primary's machine the first server, the others the second or third.
      const size_t server = machine == "primary" ? 0 : 1 + static_cast<size_t>(machine.back()) % 2;
      mine["WQXIPC_NATS_URL"] = netnsServers[server]->Url();
      return mine;
    }
    const std::vector<ipctest::NatsServer*>& servers = Servers(transport);
    // One server: everyone's. Three: the primary's machine the first, this
    // process the third, the others the second or third.
    size_t server = 0;
    if (servers.size() == 3 && machine == "intruder") server = 2;
    if (servers.size() == 3 && machine != "primary" && machine != "intruder") {
      server = 1 + static_cast<size_t>(machine.back()) % 2;
    }
    mine["WQXIPC_NATS_URL"] = servers[server]->Url();
  }
  return mine;
}

bool GuardRig::StopServer(int server) {
  if (InNetns()) {
    if (server < 0 || static_cast<size_t>(server) >= netnsServers.size()) return false;
    netnsServers[static_cast<size_t>(server)]->Stop();
    return true;
  }
  const std::vector<ipctest::NatsServer*>& servers = Servers(transport);
  if (server < 0 || static_cast<size_t>(server) >= servers.size()) return false;
  servers[static_cast<size_t>(server)]->Stop();
  return true;
}

std::vector<Recorded> GuardRig::Record() const {
  std::vector<Recorded> record;
  std::istringstream lines(ReadFile(root + "/record"));
  for (std::string line; std::getline(lines, line);) {
    Recorded r;
    std::istringstream fields(line);
    fields >> r.atMs >> r.machine;
    if (!r.machine.empty()) record.push_back(r);
  }
  return record;
}

bool GuardRig::WaitRecorded(const std::string& machine, uint32_t limitMs) {
  const uint64_t start = e2e::NowMs();
  do {
    for (const Recorded& r : Record()) {
      if (r.machine == machine) return true;
    }
    e2e::SleepMs(20);
  } while (e2e::NowMs() - start < limitMs);
  return false;
}

std::string GuardRig::Log(const std::string& machine) const {
  return ReadFile(root + "/" + machine + ".log");
}

bool GuardRig::WaitLog(const std::string& machine, const std::string& text, uint32_t limitMs) {
  const uint64_t start = e2e::NowMs();
  do {
    const bool running = Running(machine);
    if (Log(machine).find(text) != std::string::npos) return true;
    if (!running) return false;
    e2e::SleepMs(20);
  } while (e2e::NowMs() - start < limitMs);
  return false;
}

bool GuardRig::Running(const std::string& machine) {
  auto it = guards.find(machine);
  return it != guards.end() && it->second->Running();
}

pid_t GuardRig::Pid(const std::string& machine) const {
  auto it = guards.find(machine);
  return it == guards.end() ? -1 : it->second->Pid();
}

bool GuardRig::Signal(const std::string& machine, int signal) {
  auto it = guards.find(machine);
  return it != guards.end() && it->second->Signal(signal);
}

bool GuardRig::WaitEnded(const std::string& machine, uint32_t limitMs) {
  auto it = guards.find(machine);
  if (it == guards.end()) return false;
  int code, sig;
  return it->second->Wait(limitMs, &code, &sig);
}

std::string GuardRig::WatchLog() const { return ReadFile(root + "/upswatch.log"); }

std::vector<std::string> GuardRig::HistoryEvents() {
  std::vector<std::string> events;
  TestNode node(UniqueName("history"));
  if (node.IsRegistered() == 0) return events;
  Command command(upswatch::WatchEventsCommand);
  command.SetTargetName(overNats ? "UPSWatch::primary" : "UPSWatch");
  command.SetTimeoutMs(5000);
  for (const std::string& item : {std::string("since=0"), std::string("max=1000")}) {
    command.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  node.SendCommand(&command);
  if (command.status != 0) return events;
  std::string kind;
  for (uint32_t i = 0; i < command.replyCount; ++i) {
    upswatch::Field field;
    if (!upswatch::ParseField(command.ReplyData(i), command.ReplySize(i), &field)) continue;
    if (field.name == upswatch::kFieldKind) kind = std::string(field.value);
    if (field.name == upswatch::kFieldDetail) events.push_back(kind + " " + std::string(field.value));
  }
  return events;
}

uint32_t GuardRig::SendGuardEvent(const std::string& sender, const std::string& kind) {
  TestNode node(sender);
  if (node.IsRegistered() == 0) return StatusSendFailed;
  Command command(upswatch::WatchGuardEventCommand);
  command.SetTargetName(overNats ? "UPSWatch::primary" : "UPSWatch");
  command.SetTimeoutMs(5000);
  for (const std::string& item : {"ups=" + Key(), "kind=" + kind, std::string("detail=forged")}) {
    command.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  node.SendCommand(&command);
  return command.status;
}

uint32_t GuardRig::Send(const std::string& sender, const std::string& machine, uint32_t code,
                        const std::vector<std::string>& items) {
  TestNode node(sender);
  if (node.IsRegistered() == 0) return StatusSendFailed;
  Command command(code);
  command.SetTargetName(Node(machine).c_str());
  command.SetTimeoutMs(5000);
  for (const std::string& item : items) {
    command.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  node.SendCommand(&command);
  return command.status;
}

Fields GuardRig::Status(const std::string& machine, uint32_t* status) {
  TestNode node(UniqueName("status"));
  Fields fields;
  if (node.IsRegistered() == 0) return fields;
  Command command(upsguard::GuardStatusCommand);
  command.SetTargetName(Node(machine).c_str());
  command.SetTimeoutMs(5000);
  node.SendCommand(&command);
  if (status != nullptr) *status = command.status;
  if (command.status != 0) return fields;
  for (uint32_t i = 0; i < command.replyCount; ++i) {
    upswatch::Field field;
    if (upswatch::ParseField(command.ReplyData(i), command.ReplySize(i), &field)) {
      fields.emplace_back(std::string(field.name), std::string(field.value));
    }
  }
  return fields;
}

bool GuardRig::WaitStatus(const std::string& machine, const std::string& name,
                          const std::string& value, uint32_t limitMs) {
  const uint64_t start = e2e::NowMs();
  do {
    for (const auto& [n, v] : Status(machine)) {
      if (n == name && v == value) return true;
    }
    e2e::SleepMs(50);
  } while (e2e::NowMs() - start < limitMs);
  return false;
}

bool GuardRig::Write(const std::string& variable, const std::string& value) {
  const std::string path =
      (InNetns() ? upsDir : ups.dir) + "/etc/device.dev";
  std::istringstream lines(ReadFile(path));
  std::string text;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(variable + ":", 0) == 0) {
      line = variable + ": " + value;
      found = true;
    }
    text += line + "\n";
  }
  if (!found) text += variable + ": " + value + "\n";
  struct stat before {};
  if (stat(path.c_str(), &before) != 0 || !WriteFile(path + ".new", text, 0644) ||
      rename((path + ".new").c_str(), path.c_str()) != 0) {
    return false;
  }
  // The driver reads the file again when its modification time, in
  // seconds, changes.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  if (times[0].tv_sec <= before.st_mtime) times[0].tv_sec = before.st_mtime + 1;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int64_t GuardRig::WaitServed(const std::string& variable, const std::string& text,
                             uint32_t limitMs) const {
  const int fd = InNetns() ? ConnectUpsd(upsPort, tag + "primary") : ConnectUpsd(ups.port);
  if (fd < 0) return -1;
  const std::string ask =
      "GET VAR " + (InNetns() ? upsName : ups.ups) + " " + variable + "\n";
  const uint64_t start = e2e::NowMs();
  int64_t served = -1;
  std::string answer;
  while (served < 0 && e2e::NowMs() - start < limitMs) {
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) break;
    answer.clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    if (answer.find(text) != std::string::npos) {
      served = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    } else {
      e2e::SleepMs(1);
    }
  }
  close(fd);
  return served;
}

bool GuardRig::FlagWritten() const { return access(FlagPath().c_str(), F_OK) == 0; }

std::string GuardRig::Upsd(const std::vector<std::string>& lines) const {
  const int fd = ConnectUpsd(ups.port);
  if (fd < 0) return "";
  std::string answers;
  for (const std::string& line : lines) {
    const std::string sent = line + "\n";
    if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) break;
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    answers += (answers.empty() ? "" : "\n") + answer;
  }
  close(fd);
  return answers;
}

std::vector<std::string> GuardRig::PrimaryLogin() const {
  return {std::string("USERNAME ") + kUpsdUser, std::string("PASSWORD ") + kUpsdPassword,
          "LOGIN " + ups.ups};
}

int GuardRig::NumLogins() const {
  const std::string answer = Upsd({"GET NUMLOGINS " + ups.ups});
  const std::string head = "NUMLOGINS " + ups.ups + " ";
  if (answer.rfind(head, 0) != 0) return -1;
  return atoi(answer.c_str() + head.size());
}

std::string GuardRig::UpsdStatus() const {
  const e2e::Outcome out = e2e::Run({"/usr/bin/upsc", "ups@127.0.0.1:" + ups.port, "ups.status"},
                                    e2e::CleanEnvironment(), 10000);
  std::string text = out.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace guardtest
