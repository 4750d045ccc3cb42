#include "watch_rig.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_folder.h"
#include "upswatch/protocol.h"

namespace watchtest {

std::string UniqueName(const std::string& role) {
  static std::atomic<unsigned> counter{0};
  return "watch-e2e-" + std::to_string(getpid()) + "-" + role + "-" +
         std::to_string(counter.fetch_add(1));
}

namespace {

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WatchRig::~WatchRig() {
  if (programStarted && program.Running()) StopProgram();
  probe.reset();
  std::thread second([this] { simulated[1].reset(); });
  simulated[0].reset();
  second.join();
  if (!root.empty()) e2e::Run({"/bin/rm", "-rf", root}, e2e::CleanEnvironment());
}

bool WatchRig::Start(const std::vector<std::string>& options,
                     const std::vector<std::string>& extraKeys) {
  root = testsupport::MakeTempFolder("upswatch-e2e", 0, &why);
  if (root.empty()) return false;
  ipcDir = root + "/ipc";
  if (mkdir(ipcDir.c_str(), 0700) != 0 || mkdir(StateDir().c_str(), 0700) != 0) {
    why = "cannot make " + ipcDir + " and " + StateDir();
    return false;
  }
  // Both at once: each start waits for its upsd.
  bool started[2] = {false, false};
  std::thread second([this, &started] {
    simulated[1] = std::make_unique<SimulatedUps>();
    started[1] = simulated[1]->Start("--name ups");
  });
  simulated[0] = std::make_unique<SimulatedUps>();
  started[0] = simulated[0]->Start("--name ups");
  second.join();
  for (int i = 0; i < 2; ++i) {
    if (!started[i]) {
      why = "simulated UPS " + std::to_string(i) + " does not start: " + simulated[i]->Output();
      return false;
    }
    ports.push_back(simulated[i]->port);
  }
  setenv("WQXIPC_DIR", ipcDir.c_str(), 1);
  env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = ipcDir;
  argv = {UPSWATCH_PROGRAM, "--state-dir", StateDir()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(Key(0));
  argv.push_back(Key(1));
  argv.insert(argv.end(), extraKeys.begin(), extraKeys.end());
  launchWallMs = WallNowMs();
  if (!program.Start(argv, env, root + "/upswatch.log")) {
    why = std::string("cannot start ") + UPSWATCH_PROGRAM;
    return false;
  }
  programStarted = true;
  probe = std::make_unique<WatchClient>(UniqueName("probe"));
  if (!probe->Registered()) {
    why = "the probe node does not register";
    return false;
  }
  if (!WaitAllReady(kStartLimitMs)) {
    why = "upswatch does not report both UPSes ready; its output:\n" + ProgramLog();
    return false;
  }
  return true;
}

std::string WatchRig::Key(int ups) const {
  return upswatch::CanonicalKey("ups", "127.0.0.1", static_cast<uint32_t>(std::stoul(ports[ups])));
}

bool WatchRig::Control(int ups, const std::string& action) {
  return simulated[ups] != nullptr && simulated[ups]->Control(action);
}

bool WatchRig::ControlTogether(const std::vector<std::pair<int, std::string>>& actions) {
  std::vector<std::thread> threads;
  std::vector<char> done(actions.size(), 0);
  for (size_t i = 0; i < actions.size(); ++i) {
    threads.emplace_back([this, &actions, &done, i] {
      done[i] = Control(actions[i].first, actions[i].second) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (char ok : done) {
    if (ok == 0) return false;
  }
  return true;
}

bool WatchRig::StopUps(int ups) {
  if (simulated[ups] == nullptr) return false;
  simulated[ups].reset();
  return true;
}

bool WatchRig::StartUpsAgain(int ups) {
  auto again = std::make_unique<SimulatedUps>();
  if (!again->Start("--name ups --port " + ports[ups])) {
    why = again->Output();
    return false;
  }
  simulated[ups] = std::move(again);
  return true;
}

std::string WatchRig::ProgramLog() const {
  std::ifstream log(root + "/upswatch.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

uint16_t WatchRig::MetricsPort() const {
  const std::string log = ProgramLog();
  const std::string said = "serving /metrics on port ";
  const size_t at = log.find(said);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(log.c_str() + at + said.size(), nullptr, 10));
}

int WatchRig::StopProgram() {
  program.Signal(SIGTERM);
  int code = -1, sig = 0;
  if (!program.Wait(10000, &code, &sig)) {
    program.Signal(SIGKILL);
    program.Wait(10000, &code, &sig);
    return -1;
  }
  return code;
}

bool WatchRig::KillProgram() {
  program.Signal(SIGKILL);
  int code = -1, sig = 0;
  return program.Wait(10000, &code, &sig) && sig == SIGKILL;
}

bool WatchRig::RestartProgram() {
  launchWallMs = WallNowMs();
  if (program.Running() || !program.Start(argv, env, root + "/upswatch.log")) {
    why = std::string("cannot start ") + UPSWATCH_PROGRAM + " again";
    return false;
  }
  if (!WaitAllReady(kStartLimitMs)) {
    why = "upswatch does not report both UPSes ready again; its output:\n" + ProgramLog();
    return false;
  }
  return true;
}

bool WatchRig::StartsTold() {
  Reply reply = probe->Ask(upswatch::WatchEventsCommand, {"max=1000"});
  if (reply.status != upswatch::kWatchOk) return false;
  bool told[2] = {false, false};
  for (const EventRecord& event : reply.Read().events) {
    if (event.Get("kind") != "start" || std::stoll(event.Get("time_ms")) < launchWallMs) continue;
    for (int ups = 0; ups < 2; ++ups) told[ups] = told[ups] || event.Get("ups") == Key(ups);
  }
  return told[0] && told[1];
}

bool WatchRig::WaitAllReady(uint32_t limitMs) {
  const uint64_t start = e2e::NowMs();
  do {
    Reply list = probe->Ask(upswatch::WatchListCommand);
    if (list.status == upswatch::kWatchOk) {
      Message message = list.Read();
      const Record* first = message.Find(Key(0));
      const Record* second = message.Find(Key(1));
      // Ready is also told: a UPS's first change reaches subscribers once
      // the history told its start, so a subscription taken before that
      // would get that change after its full notification. Without a
      // usable history nothing is held.
      if (first != nullptr && second != nullptr && first->Get("readiness") == "302" &&
          second->Get("readiness") == "302" &&
          (first->Get("history_degraded") == "1" || StartsTold())) {
        return true;
      }
    }
    if (!program.Running()) return false;
    e2e::SleepMs(100);
  } while (e2e::NowMs() - start < limitMs);
  return false;
}

bool WatchRig::WaitSnapshot(int ups, const std::function<bool(const Record&)>& done,
                            uint32_t limitMs, Record* last) {
  const uint64_t start = e2e::NowMs();
  do {
    Reply snapshot = probe->Ask(upswatch::WatchSnapshotCommand, {"ups=" + Key(ups)});
    Message message = snapshot.Read();
    if (snapshot.status == upswatch::kWatchOk && message.records.size() == 1) {
      if (last != nullptr) *last = message.records[0];
      if (done(message.records[0])) return true;
    }
    e2e::SleepMs(50);
  } while (e2e::NowMs() - start < limitMs);
  return false;
}

}  // namespace watchtest
