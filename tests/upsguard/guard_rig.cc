#include "guard_rig.h"

#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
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
#include "upswatch/protocol.h"

namespace guardtest {

namespace {

constexpr const char* kUpsdUser = "guard";
constexpr const char* kUpsdPassword = "guard-secret";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

std::string UniqueName(const std::string& role) {
  static unsigned counter = 0;
  return "guard-e2e-" + std::to_string(getpid()) + "-" + role + "-" + std::to_string(counter++);
}

// The servers of the program, started with its first rig and ended with it:
// one, or three joined by routes; none when they do not start.
const std::vector<ipctest::NatsServer*>& Servers(GuardRig::Transport transport) {
  static std::vector<ipctest::NatsServer*> servers;
  static std::string folder;
  if (!servers.empty() || transport == GuardRig::Transport::Local) return servers;
  const size_t count = transport == GuardRig::Transport::Cluster ? 3 : 1;
  std::vector<std::string> configs(count);
  if (count == 3) {
    char pattern[] = "/tmp/upsguard-nats.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return servers;
    folder = pattern;
    int routes[3];
    for (int& port : routes) port = ipctest::FreePort();
    for (size_t i = 0; i < count; ++i) {
      std::string text = "cluster {\n  name: guard\n  listen: 127.0.0.1:" +
                         std::to_string(routes[i]) + "\n  routes: [";
      for (size_t j = 0; j < count; ++j) {
        if (j != i) text += "\n    nats-route://127.0.0.1:" + std::to_string(routes[j]);
      }
      text += "\n  ]\n}\n";
      configs[i] = folder + "/server" + std::to_string(i) + ".conf";
      if (!WriteFile(configs[i], text, 0644)) return servers;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    auto* server = new ipctest::NatsServer(configs[i]);
    if (!server->Start()) {
      delete server;
      for (ipctest::NatsServer* started : servers) delete started;
      servers.clear();
      return servers;
    }
    servers.push_back(server);
  }
  std::atexit([] {
    for (ipctest::NatsServer* server : servers) delete server;
    if (!folder.empty()) e2e::Run({"/bin/rm", "-rf", folder}, e2e::CleanEnvironment());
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
  if (!root.empty()) e2e::Run({"/bin/rm", "-rf", root}, e2e::CleanEnvironment());
}

std::string GuardRig::Key() const {
  return upswatch::CanonicalKey(ups.ups, "127.0.0.1", static_cast<uint32_t>(std::stoul(ups.port)));
}

bool GuardRig::Start(const std::vector<Machine>& secondaries,
                     const std::vector<std::string>& extra,
                     const std::vector<std::string>& primaryExtra) {
  char pattern[] = "/tmp/upsguard-e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    why = "no temporary folder";
    return false;
  }
  root = pattern;
  const std::string ipcDir = root + "/ipc";
  for (const std::string& machine : {std::string("primary"), std::string("intruder")}) {
    mkdir((ipcDir + "-" + machine).c_str(), 0700);
  }
  for (const Machine& m : secondaries) mkdir((ipcDir + "-" + m.name).c_str(), 0700);
  if (mkdir(ipcDir.c_str(), 0700) != 0) {
    why = "cannot make " + ipcDir;
    return false;
  }
  if (!ups.Start("--name ups")) {
    why = "the simulated UPS does not start: " + ups.Output();
    return false;
  }
  // The primary logs in as upsmon does on the primary machine.
  if (!WriteFile(ups.dir + "/etc/upsd.users",
                 std::string("[") + kUpsdUser + "]\n  password = " + kUpsdPassword +
                     "\n  upsmon primary\n",
                 0600) ||
      !ups.Control("restart-upsd")) {
    why = "upsd does not take the users file: " + ups.Output();
    return false;
  }
  if (!WriteFile(root + "/recorder.sh", ReadFile(RECORDER_SCRIPT), 0755) ||
      !WriteFile(root + "/upsd-password", std::string(kUpsdPassword) + "\n", 0600)) {
    why = "cannot write the rig's files";
    return false;
  }
  env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = ipcDir;
  if (overNats && Servers(transport).empty()) {
    why = "nats-server does not start";
    return false;
  }
  if (overNats) env["WQXIPC_NATS_INSECURE"] = "1";
  // This process is a machine of its own over NATS.
  const e2e::Environment mine = Env(overNats ? "intruder" : "primary");
  for (const char* name : {"WQXIPC_DIR", "WQXIPC_SYSTEM_NAME", "WQXIPC_NATS_URL",
                           "WQXIPC_NATS_INSECURE"}) {
    if (mine.count(name) != 0) setenv(name, mine.at(name).c_str(), 1);
  }
  if (!upswatch.Start({UPSWATCH_PROGRAM, "--state-dir", root, "--read-period-ms", "200", Key()},
                      Env("primary"), root + "/upswatch.log")) {
    why = "cannot start upswatch";
    return false;
  }
  std::vector<std::string> primary = extra;
  primary.insert(primary.end(), {"--role", "primary", "--upsd-user", kUpsdUser,
                                 "--upsd-password-file", root + "/upsd-password",
                                 "--powerdown-flag", FlagPath(), "--shutdown-command",
                                 root + "/recorder.sh primary " + root + "/record 0 stay"});
  for (const Machine& m : secondaries) primary.insert(primary.end(), {"--guard", Node(m.name)});
  primary.insert(primary.end(), primaryExtra.begin(), primaryExtra.end());
  if (!StartGuard("primary", primary)) return false;
  for (const Machine& m : secondaries) {
    std::ostringstream lead;
    lead << m.leadS;
    std::vector<std::string> options = extra;
    options.insert(options.end(),
                   {"--role", "secondary", "--primary", Node("primary"), "--watch-node",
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
    if (!WaitLog("primary", "guard " + Node(m.name) + " registered", kStartLimitMs)) {
      why = m.name + " does not register with the primary; its log:\n" + Log(m.name) +
            "\nthe primary's:\n" + Log("primary");
      return false;
    }
  }
  if (!WaitStatus("primary", "reason", "on_line", kStartLimitMs)) {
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
  if (!guard->Start(argv, Env(machine), root + "/" + machine + ".log")) {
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
  const std::string path = ups.dir + "/etc/device.dev";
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
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoul(ups.port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string ask = "GET VAR " + ups.ups + " " + variable + "\n";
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

std::string GuardRig::UpsdStatus() const {
  const e2e::Outcome out = e2e::Run({"/usr/bin/upsc", "ups@127.0.0.1:" + ups.port, "ups.status"},
                                    e2e::CleanEnvironment(), 10000);
  std::string text = out.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace guardtest
