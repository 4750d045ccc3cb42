#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "simulated_ups.h"
#include "watch_client.h"

// What the end-to-end tests of upswatch run against: two real upsd with
// dummy-ups on two ports of 127.0.0.1, each serving a UPS of the same name
// "ups", and the real upswatch watching both, in an IPC folder of its own.
namespace watchtest {

// Safety nets only: bounds that a working system never comes near.
constexpr uint32_t kStartLimitMs = 20000;
constexpr uint32_t kChangeLimitMs = 10000;

// A node name no other test process uses.
std::string UniqueName(const std::string& role);

class WatchRig {
 public:
  WatchRig() = default;
  WatchRig(const WatchRig&) = delete;
  WatchRig& operator=(const WatchRig&) = delete;
  // Stops what Start started, the program first.
  ~WatchRig();

  // Starts both UPSes, points this process's WQXIPC_DIR at a fresh folder
  // (so call it while no client node lives) and starts upswatch there with
  // options before the two keys and the extra keys after them, then waits
  // until both UPSes read as ready. False, with the reason in Why(),
  // otherwise.
  bool Start(const std::vector<std::string>& options,
             const std::vector<std::string>& extraKeys = {});
  const std::string& Why() const { return why; }

  // "ups@127.0.0.1:PORT" of UPS 0 or 1, as configured.
  std::string Key(int ups) const;
  const std::string& Port(int ups) const { return simulated[ups]->port; }
  // One action of simulated-ups.sh on a UPS ("freeze", "set ups.load 50").
  bool Control(int ups, const std::string& action);
  // Actions on different UPSes run at once; true when all succeeded.
  bool ControlTogether(const std::vector<std::pair<int, std::string>>& actions);
  // Stops a UPS's driver and upsd altogether, and starts a new instance on
  // the same port.
  bool StopUps(int ups);
  bool StartUpsAgain(int ups);

  // The rig's own folder, removed with it.
  const std::string& Root() const { return root; }
  // The environment the programs of this rig run with.
  const e2e::Environment& Env() const { return env; }
  bool ProgramRunning() { return program.Running(); }
  pid_t ProgramPid() const { return program.Pid(); }
  std::string ProgramLog() const;
  // The port upswatch says it serves /metrics on; 0 when it says none.
  uint16_t MetricsPort() const;
  // SIGTERM, then the exit code (-1: ended by a signal or not in time).
  int StopProgram();
  // SIGKILL, and waits until it is gone.
  bool KillProgram();
  // Starts upswatch again with the arguments of Start (its output goes on
  // in the same log) and waits until both UPSes read as ready.
  bool RestartProgram();
  // The --state-dir it runs with.
  std::string StateDir() const { return root + "/state"; }

  // A client for plain requests.
  WatchClient& Probe() { return *probe; }
  // Lists until both UPSes read readiness 302 and the history told the
  // start of each in this run of the program, at most limitMs.
  bool WaitAllReady(uint32_t limitMs);
  // Snapshots until the UPS's record satisfies done, at most limitMs; the
  // last snapshot's record in *last when given.
  bool WaitSnapshot(int ups, const std::function<bool(const Record&)>& done, uint32_t limitMs,
                    Record* last = nullptr);

 private:
  // Whether the events hold a start of each UPS since the latest launch.
  bool StartsTold();
  std::string root, ipcDir, why;
  e2e::Environment env;
  std::unique_ptr<SimulatedUps> simulated[2];
  std::vector<std::string> ports;  // kept when a UPS is stopped, to start it again
  std::vector<std::string> argv;
  e2e::Background program;
  bool programStarted = false;
  int64_t launchWallMs = 0;  // the wall clock just before the program's latest start
  std::unique_ptr<WatchClient> probe;
};

}  // namespace watchtest
