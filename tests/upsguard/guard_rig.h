#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "nats_server.h"
#include "simulated_ups.h"

// What the guard's end-to-end tests run against: one real upsd with
// dummy-ups (its upsd.users granting a primary login), the real upswatch
// watching it, and real upsguard processes on one host, one per machine,
// under node names of their own in one IPC folder. Each machine's shutdown
// command is a script that records the time and its name, waits the
// machine's lead time and then ends that machine's guard (or, told to
// stay, leaves it running, as a guard that never reports).
namespace guardtest {

// Safety nets only: bounds that a working system never comes near.
constexpr uint32_t kStartLimitMs = 20000;
constexpr uint32_t kEventLimitMs = 30000;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Machine {
  std::string name;  // also the node: "UPSGuard-<name>"
  uint32_t stage = 1;
  double leadS = 0.2;  // what the script waits before it ends the guard
  bool stays = false;  // the script leaves the guard running: it never reports gone
  bool killed = false;  // the script ends the guard with SIGKILL: no last word
  uint32_t declaredLeadS = 0;  // its --lead-time-s; 0: leadS rounded up
  bool upsdLogin = false;  // logs in to upsd as a secondary (--upsd-user)
  // "": the rig's primary; "none": no primary of ours (it follows upsd's
  // FSD alone, and is neither known to nor waited for by the rig's
  // primary); else that node.
  std::string primary = "";
};

// One line of the record: when a machine's command started.
struct Recorded {
  int64_t atMs = 0;  // Unix milliseconds
  std::string machine;
};

class GuardRig {
 public:
  // Locally, every machine is a node name of its own in one IPC folder
  // ("UPSGuard-s1a"). With nats (a real nats-server on the loopback,
  // started by the rig), every machine is a system of its own with its own
  // folder, all nodes are named UPSGuard ("UPSGuard::s1a"), and the test
  // process is one more machine, "intruder". The server is one for the
  // whole test program: the IPC library reads its URL once per process.
  // With cluster, over three nats-servers joined by routes: the primary (and
  // upswatch, on its machine) is given the first, the others the second or
  // third; the servers tell their clients of one another.
  // With netns, every machine is a network namespace of its own (upsd,
  // dummy-ups and upswatch in the primary's), joined by a bridge in a
  // namespace of the nats-server's; the host's network is never touched.
  // The test process is on none of them: it follows the guards by their
  // logs and records only. Needs root, ip and nft: Start says so in Why()
  // and Skipped() holds when the host does not allow it.
  // NetnsCluster: as Netns, over three nats-servers joined by routes in the
  // servers' namespace; the primary's machine is given the first, the others
  // the second or third.
  enum class Transport { Local, Nats, Cluster, Netns, NetnsCluster };
  explicit GuardRig(Transport transport = Transport::Local)
      : transport(transport), overNats(transport != Transport::Local) {}
  GuardRig(const GuardRig&) = delete;
  GuardRig& operator=(const GuardRig&) = delete;
  ~GuardRig();

  // Starts the UPS, upswatch and a primary "primary" with the secondaries,
  // each with the extra options (the primary's own options after them),
  // then waits until every secondary is registered with the primary and
  // the UPS reads on line. False with the reason in Why().
  bool Start(const std::vector<Machine>& secondaries, const std::vector<std::string>& extra,
             const std::vector<std::string>& primaryExtra = {});
  const std::string& Why() const { return why; }

  // Locally the primary keeps the guard's own name, "UPSGuard", which
  // upswatch accepts into its history; the others are "UPSGuard-<name>".
  std::string Node(const std::string& machine) const {
    if (overNats) return "UPSGuard::" + machine;
    return machine == "primary" ? std::string("UPSGuard") : "UPSGuard-" + machine;
  }
  // upswatch's log so far.
  std::string WatchLog() const;
  // The history's events, oldest first, as UPSWatch answers WatchEventsCommand
  // ("kind detail" each); asked from a node of the test's.
  std::vector<std::string> HistoryEvents();
  // Sends a guard's event to UPSWatch from a node of the test's named sender:
  // the status.
  uint32_t SendGuardEvent(const std::string& sender, const std::string& kind);
  std::string Key() const;
  // One action of simulated-ups.sh ("set ups.status OB LB").
  bool Control(const std::string& action);
  // Changes a variable in the served device file without waiting for upsd
  // to serve it (the script's set waits for the exact value, which a
  // primary's FSD changes at once).
  bool Write(const std::string& variable, const std::string& value);

  // The record so far, oldest first.
  std::vector<Recorded> Record() const;
  // Waits until the machine is in the record; false after limitMs.
  bool WaitRecorded(const std::string& machine, uint32_t limitMs = kEventLimitMs);
  // Waits until the guard's log holds text.
  bool WaitLog(const std::string& machine, const std::string& text,
               uint32_t limitMs = kEventLimitMs);
  std::string Log(const std::string& machine) const;
  // Waits until the guard's process has ended.
  bool WaitEnded(const std::string& machine, uint32_t limitMs = kEventLimitMs);
  bool Running(const std::string& machine);
  pid_t Pid(const std::string& machine) const;
  bool Signal(const std::string& machine, int signal);

  // The status a guard answers, as fields; empty when it did not answer.
  Fields Status(const std::string& machine, uint32_t* status = nullptr);
  // Sends a request to a guard from a node of the test's, named sender.
  uint32_t Send(const std::string& sender, const std::string& machine, uint32_t code,
                const std::vector<std::string>& items);
  // Waits until the guard's status holds the field with that value.
  bool WaitStatus(const std::string& machine, const std::string& name, const std::string& value,
                  uint32_t limitMs = kEventLimitMs);

  // Polls upsd (GET VAR, every millisecond) until the variable's value
  // holds text: the Unix milliseconds when it first did, or -1.
  int64_t WaitServed(const std::string& variable, const std::string& text,
                     uint32_t limitMs = kEventLimitMs) const;

  // A raw session with the local upsd: each line sent in turn, one answer
  // line read for each; the answers, joined by newlines ("" when upsd
  // cannot be reached). Logs in as the rig's primary user with Primary().
  std::string Upsd(const std::vector<std::string>& lines) const;
  std::vector<std::string> PrimaryLogin() const;
  // upsd's NUMLOGINS for the UPS; -1 when it does not answer.
  int NumLogins() const;

  std::string FlagPath() const { return root + "/killpower"; }
  bool FlagWritten() const;
  // upsd's ups.status, as upsc reads it.
  std::string UpsdStatus() const;
  const std::string& Root() const { return root; }
  // The environment of a machine's programs (its IPC folder, its system).
  e2e::Environment Env(const std::string& machine = "primary") const;
  // Cuts the machine's namespace off the network (nftables drops all on its
  // link); netns only.
  bool CutOff(const std::string& machine);
  bool Skipped() const { return skipped; }
  // Stops server 0, 1 or 2 of the cluster (for good: it is not started
  // again for the program's later rigs).
  bool StopServer(int server);

 private:
  bool StartGuard(const std::string& machine, const std::vector<std::string>& options);
  bool StartNetns(const std::vector<Machine>& secondaries);
  // argv run in the machine's namespace (as it is when not netns).
  std::vector<std::string> In(const std::string& machine, std::vector<std::string> argv) const;
  const Transport transport;
  bool skipped = false;
  std::vector<std::string> namespaces;  // made, removed at the end
  std::string tag, subnet;
  bool InNetns() const {
    return transport == Transport::Netns || transport == Transport::NetnsCluster;
  }
  // The route ports of the cluster in the servers' namespace, which has
  // nothing else on its loopback.
  static constexpr int kNetnsRoutePort = 6250;
  std::vector<std::unique_ptr<ipctest::NatsServer>> netnsServers;
  std::string upsDir, upsPort, upsName;  // the simulated UPS in the primary's namespace
  const bool overNats;
  std::string root, why;
  SimulatedUps ups;
  e2e::Environment env;
  e2e::Background upswatch;
  std::map<std::string, std::unique_ptr<e2e::Background>> guards;
};

// The value of the first field of that name; "" when absent.
std::string Get(const Fields& fields, const std::string& name);

}  // namespace guardtest
