// The guard end to end: a real upsd with dummy-ups, the real upswatch, and a
// primary with its secondaries as separate upsguard processes on one host,
// each with a node name of its own. Each row of the table drives the UPS (or
// the processes) step by step, every step waiting for a condition, and then
// checks who shut down, in which order, and what the primary left at upsd.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <sstream>

#include "guard_protocol.h"
#include "guard_rig.h"
#include "upswatch/protocol.h"

namespace guardtest {
namespace {

// Short waits, so that a row takes seconds: debounce 0 unless a row says
// otherwise, a margin of 1 s, HOSTSYNC 2 s, no FINALDELAY.
const std::vector<std::string> kQuick = {"--debounce-s", "0", "--margin-s", "1",
                                         "--host-sync-s", "2", "--final-delay-s", "0"};

std::vector<Machine> ThreeMachines() {
  return {{"s1a", 1, 0.2, false}, {"s1b", 1, 0.2, false}, {"s2", 2, 0.2, false}};
}

// A step: "ups ACTION..." (simulated-ups.sh, which waits until upsd serves
// the change), "write VAR VALUE" (the device file, without waiting),
// "served VAR TEXT" (the moment upsd first serves it, for the measures),
// "before MACHINE TEXT | TEXT" (the guard's log holds both, in this order),
// "cut MACHINE" (its namespace off the network), "freeze MACHINE" (SIGSTOP), "status MACHINE FIELD VALUE..."
// (waits until the guard's status holds it), "recorded MACHINE", "log
// MACHINE TEXT...", "ended MACHINE", "kill MACHINE", "forge-order MACHINE"
// and "forge-report MACHINE" (from a node that is not the primary, or not a
// known guard: refused).
struct Row {
  const char* name;
  std::vector<Machine> machines;
  std::vector<std::string> options;
  std::vector<std::string> steps;
  // Who shut down: each group before the next, in no order within it.
  std::vector<std::vector<std::string>> order;
  bool flag;
  int fsd;  // FSD at upsd afterwards: 1, 0, or -1 not checked
  // Milliseconds from one machine's command to another's, at least.
  std::vector<std::tuple<std::string, std::string, int64_t>> gaps = {};
};

// A sender that is neither the primary nor a guard: locally another node
// name; over NATS the guards' own name from another machine.
std::string Impostor(const GuardRig& rig) {
  return rig.Node("primary").find("::") != std::string::npos ? "UPSGuard" : "UPSGuard-impostor";
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

bool RunStep(GuardRig& rig, const std::string& step, std::map<std::string, int64_t>* marks,
             std::string* why) {
  std::istringstream in(step);
  std::string verb, machine;
  in >> verb;
  if (verb == "write") {
    std::string variable;
    in >> variable;
    const std::string value = Rest(in);
    if (!rig.Write(variable, value)) *why = "cannot write " + variable;
    return why->empty();
  }
  if (verb == "served") {
    std::string variable;
    in >> variable;
    const std::string text = Rest(in);
    const int64_t at = rig.WaitServed(variable, text);
    if (at < 0) *why = "upsd never serves " + variable + " with " + text;
    (*marks)["served"] = at;
    return why->empty();
  }
  if (verb == "ups") {
    std::string action = Rest(in);
    // "set VAR VALUE WITH SPACES": the value is one argument of the script.
    if (action.rfind("set ", 0) == 0) {
      const size_t space = action.find(' ', 4);
      action = action.substr(0, space) + " '" + action.substr(space + 1) + "'";
    }
    if (!rig.Control(action)) *why = "simulated-ups.sh " + action + " failed";
    return why->empty();
  }
  in >> machine;
  if (verb == "status") {
    std::string field;
    in >> field;
    const std::string value = Rest(in);
    if (!rig.WaitStatus(machine, field, value)) {
      *why = machine + " never reports " + field + "=" + value + "; its log:\n" + rig.Log(machine);
    }
  } else if (verb == "recorded") {
    if (!rig.WaitRecorded(machine)) *why = machine + " never shut down; its log:\n" + rig.Log(machine);
  } else if (verb == "log") {
    const std::string text = Rest(in);
    if (!rig.WaitLog(machine, text)) *why = machine + " never logs '" + text + "':\n" + rig.Log(machine);
  } else if (verb == "ended") {
    if (!rig.WaitEnded(machine)) *why = machine + "'s guard does not end";
  } else if (verb == "freeze") {
    if (!rig.Signal(machine, SIGSTOP)) *why = "cannot stop " + machine;
  } else if (verb == "kill") {
    rig.Signal(machine, SIGKILL);
    if (!rig.WaitEnded(machine)) *why = machine + "'s guard does not end";
  } else if (verb == "before") {
    const std::string rest = Rest(in);
    const size_t bar = rest.find(" | ");
    const std::string first = rest.substr(0, bar), second = rest.substr(bar + 3);
    const std::string log = rig.Log(machine);
    const size_t a = log.find(first), b = log.find(second);
    if (a == std::string::npos || b == std::string::npos || a > b) {
      *why = machine + " does not log '" + first + "' before '" + second + "':\n" + log;
    }
  } else if (verb == "cut") {
    if (!rig.CutOff(machine)) *why = "cannot cut " + machine + " off";
  } else if (verb == "stop-server") {
    if (!rig.StopServer(std::stoi(machine))) *why = "no server " + machine;
  } else if (verb == "forge-order") {
    const uint32_t status = rig.Send(Impostor(rig), machine, upsguard::GuardOrderCommand,
                                     {"ups=" + rig.Key()});
    if (status != upsguard::kGuardRefused) *why = "a forged order got status " + std::to_string(status);
  } else if (verb == "forge-report") {
    const uint32_t status = rig.Send(Impostor(rig), machine, upsguard::GuardReportCommand,
                                     {"state=gone"});
    if (status != upsguard::kGuardRefused) *why = "a forged report got status " + std::to_string(status);
  } else {
    *why = "unknown step " + step;
  }
  return why->empty();
}

std::string Shown(const std::vector<Recorded>& record) {
  std::string text;
  for (const Recorded& r : record) text += r.machine + "@" + std::to_string(r.atMs) + " ";
  return text;
}

// kQuick with the row's options in place of those it names (pairs).
std::vector<std::string> Options(std::vector<std::string> extra) {
  std::vector<std::string> options;
  for (size_t i = 0; i + 1 < kQuick.size(); i += 2) {
    if (std::find(extra.begin(), extra.end(), kQuick[i]) == extra.end()) {
      options.insert(options.end(), {kQuick[i], kQuick[i + 1]});
    }
  }
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

// What the rows show of the guard's speed, printed, never asserted: from
// the moment upsd serves the change to the first stage-1 command, and from
// the end of the last stage-1 machine to the stage-2 command.
// Rows that every transport runs alike, but for their names.
Row LowBatteryRow(const char* name) {
  return {name,
          ThreeMachines(),
          Options({}),
          {"ups set ups.status OB", "status primary reason waiting", "write ups.status OB LB",
           "served ups.status LB", "recorded primary"},
          {{"s1a", "s1b"}, {"s2"}, {"primary"}},
          true,
          1};
}

Row PrimaryGoneRow(const char* name) {
  return {name,
          ThreeMachines(),
          Options({}),
          {"kill primary", "log s2 cannot be reached", "write ups.status OB LB", "recorded s1a",
           "recorded s1b", "recorded s2"},
          {{"s1a", "s1b", "s2"}},
          false,
          0};
}

void Measure(const char* row, const std::map<std::string, int64_t>& at) {
  auto has = [&at](const char* name) { return at.count(name) != 0; };
  if (has("served") && has("s1a") && has("s1b")) {
    printf("measure: %s: served by upsd to the first stage-1 command: %lld ms\n", row,
           static_cast<long long>(std::min(at.at("s1a"), at.at("s1b")) - at.at("served")));
  }
  if (has("s1a-end") && has("s1b-end") && has("s2")) {
    printf("measure: %s: last stage-1 end to the stage-2 command: %lld ms\n", row,
           static_cast<long long>(at.at("s2") - std::max(at.at("s1a-end"), at.at("s1b-end"))));
  }
}

void RunRow(const Row& row, GuardRig::Transport transport) {
  // The benchmark runs the rows it measures alone.
  const char* only = std::getenv("UPSGUARD_E2E_ROWS");
  if (only != nullptr && std::string(row.name).find(only) == std::string::npos) return;
  SCOPED_TRACE(row.name);
  GuardRig rig(transport);
  if (!rig.Start(row.machines, row.options)) {
    if (rig.Skipped()) GTEST_SKIP() << rig.Why();
    FAIL() << rig.Why();
  }
  std::string why;
  std::map<std::string, int64_t> marks;
  for (const std::string& step : row.steps) {
    ASSERT_TRUE(RunStep(rig, step, &marks, &why)) << step << ": " << why;
  }
  std::vector<Recorded> record;
  std::map<std::string, int64_t> at = marks;
  for (const Recorded& r : rig.Record()) {
    const bool end = r.machine.size() > 4 && r.machine.substr(r.machine.size() - 4) == "-end";
    EXPECT_EQ(at.count(r.machine), 0u) << r.machine << " ran its command twice";
    at[r.machine] = r.atMs;
    if (!end) record.push_back(r);
  }
  Measure(row.name, at);
  size_t expected = 0;
  for (const auto& group : row.order) expected += group.size();
  EXPECT_EQ(record.size(), expected) << Shown(record);
  for (size_t g = 0; g + 1 < row.order.size(); ++g) {
    for (const std::string& before : row.order[g]) {
      for (const std::string& after : row.order[g + 1]) {
        ASSERT_TRUE(at.count(before) && at.count(after)) << Shown(record);
        EXPECT_LE(at[before], at[after]) << before << " before " << after << ": " << Shown(record);
      }
    }
  }
  for (const auto& [from, to, gapMs] : row.gaps) {
    EXPECT_GE(at[to] - at[from], gapMs) << from << " to " << to << ": " << Shown(record);
  }
  EXPECT_EQ(rig.FlagWritten(), row.flag) << rig.Log("primary");
  if (row.fsd >= 0) {
    const std::string status = rig.UpsdStatus();
    EXPECT_EQ(status.find("FSD") != std::string::npos, row.fsd == 1) << status;
  }
}

// What must not start a shutdown: a blip, a battery test.
TEST(GuardE2eTest, NothingRunsForABlipOrABatteryTest) {
  const Row rows[] = {
      {"a blip under the debounce: nothing",
       ThreeMachines(),
       Options({"--debounce-s", "30"}),
       {"ups set battery.runtime 3", "ups set ups.status OB", "status primary reason blip",
        "ups set ups.status OL", "status primary reason on_line"},
       {},
       false,
       0},
      {"on battery during a battery test: nothing",
       ThreeMachines(),
       Options({}),
       {"ups set battery.runtime 3", "ups set ups.test.result In progress",
        "ups set ups.status OB", "status primary reason battery_test", "ups set ups.status OL",
        "status primary reason on_line"},
       {},
       false,
       0},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// Nor on battery with runtime enough, nor data lost while on line.
TEST(GuardE2eTest, NothingRunsWhileTheUpsCanCarryOn) {
  const Row rows[] = {
      {"on battery then back, runtime enough: nothing",
       ThreeMachines(),
       Options({}),
       {"ups set ups.status OB", "status primary reason waiting", "ups set ups.status OL",
        "status primary reason on_line"},
       {},
       false,
       0},
      {"upsd's data lost while on line: nothing",
       ThreeMachines(),
       Options({"--dead-time-s", "2"}),
       {"ups stop-driver", "status primary why no data for 3 s, last known on line"},
       {},
       false,
       -1},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// Nor an order or a report from a node that is not the primary or a known guard.
TEST(GuardE2eTest, NothingRunsOnOrdersFromOthers) {
  const Row rows[] = {
      {"orders and reports from others: refused, logged, nothing run",
       ThreeMachines(),
       Options({}),
       {"forge-order s1a", "log s1a refused an order to shut down from UPSGuard-impostor",
        "forge-order primary", "forge-report primary",
        "log primary refused a report from UPSGuard-impostor", "ups set ups.status OB",
        "status s1a reason waiting"},
       {},
       false,
       0},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// What starts the whole sequence: stages in order, the primary last.
TEST(GuardE2eTest, FullSequenceOnLowBatteryOrShortRuntime) {
  const Row rows[] = {
      LowBatteryRow("on battery then low battery: stages in order, the primary last"),
      {"runtime below what the stages need: before low battery",
       ThreeMachines(),
       Options({}),
       {"ups set battery.runtime 3", "write ups.status OB", "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       1},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// The same when upsd stops telling while on battery (DEADTIME).
TEST(GuardE2eTest, FullSequenceWhenUpsdsDataIsLostOnBattery) {
  const Row rows[] = {
      {"upsd's data lost while on battery: critical after DEADTIME",
       ThreeMachines(),
       Options({"--dead-time-s", "2"}),
       {"ups set ups.status OB", "status primary reason waiting", "ups stop-driver",
        "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       -1},
      {"upsd frozen while on battery: DEADTIME, and no stage waits for the FSD login",
       ThreeMachines(),
       Options({"--dead-time-s", "2"}),
       {"ups set ups.status OB", "status primary reason waiting", "ups freeze",
        "recorded primary", "log primary FSD not set for",
        "before primary stage 1 told | FSD not set for"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       -1},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// Guards that are silent: the primary goes on after their lead time plus the margin.
TEST(GuardE2eTest, GuardsThatNeverReportOrAnswer) {
  const Row rows[] = {
      {"a stage-1 guard that never reports: lead time plus margin",
       {{"s1a", 1, 2, true}, {"s1b", 1, 0.2, false}, {"s2", 2, 0.2, false}},
       Options({}),
       {"write ups.status OB LB", "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       1,
       {{"s1a", "s2", 2900}}},
      {"a stage-1 guard that does not answer at all: lead time plus margin",
       {{"s1a", 1, 0.2, false}, {"s1b", 1, 0.2, false, false, 3}, {"s2", 2, 0.2, false}},
       Options({}),
       {"freeze s1b", "write ups.status OB LB",
        "log primary UPSGuard-s1b did not answer the order in time", "recorded primary"},
       {{"s1a"}, {"s2"}, {"primary"}},
       true,
       1,
       {{"s1a", "s2", 3900}}},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// Guards that are slow or gone: the primary waits for the slow one, not for the gone one.
TEST(GuardE2eTest, GuardsThatAreSlowOrGone) {
  const Row rows[] = {
      {"a stage-1 shutdown longer than HOSTSYNC: the primary waits for it",
       {{"s1a", 1, 4, false}, {"s1b", 1, 0.2, false}, {"s2", 2, 0.2, false}},
       Options({}),
       {"write ups.status OB LB", "served ups.status LB", "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       1,
       {{"s1a", "s2", 3900}}},
      {"a stage-1 machine gone without a word: its node gone counts as gone",
       {{"s1a", 1, 0.2, false, true, 60}, {"s1b", 1, 0.2, false}, {"s2", 2, 0.2, false}},
       Options({}),
       {"write ups.status OB LB", "log primary guard UPSGuard-s1a is gone (its node is)",
        "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       1},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// Power back part-way, and secondaries whose primary is gone.
TEST(GuardE2eTest, PowerBackAndThePrimaryGone) {
  const Row rows[] = {
      {"power back between stages: stage 2 and the primary stay up",
       {{"s1a", 1, 30, true}, {"s1b", 1, 0.2, false}, {"s2", 2, 0.2, false}},
       Options({}),
       {"write ups.status OB LB", "recorded s1a", "recorded s1b", "write ups.status OL",
        "log primary power back on every UPS", "ended s1b"},
       {{"s1a", "s1b"}},
       false,
       1},
      PrimaryGoneRow("the primary unreachable: the secondaries go after HOSTSYNC"),
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Local);
}

// A guard logged in to upsd as a secondary: our primary counts it with
// NUMLOGINS and waits for it past its lead time, until its process ends.
TEST(GuardE2eTest, APrimaryWaitsForAGuardLoggedInToUpsd) {
  GuardRig rig;
  // The machine's command leaves its guard running; HOSTSYNC is far beyond
  // the waits below, so the primary goes early only when the login falls.
  Machine s1{"s1", 1, 0.2, true};
  s1.declaredLeadS = 1;
  s1.upsdLogin = true;
  ASSERT_TRUE(rig.Start({s1}, Options({"--host-sync-s", "120"}))) << rig.Why();
  ASSERT_TRUE(rig.WaitLog("s1", "logged in to upsd for")) << rig.Log("s1");
  EXPECT_EQ(rig.NumLogins(), 1);
  // upsd restarted drops every login: the guard logs in again.
  ASSERT_TRUE(rig.Control("restart-upsd"));
  const uint64_t restarted = e2e::NowMs();
  while (rig.NumLogins() != 1 && e2e::NowMs() - restarted < kEventLimitMs) e2e::SleepMs(20);
  ASSERT_EQ(rig.NumLogins(), 1) << rig.Log("s1");
  ASSERT_TRUE(rig.Write("ups.status", "OB LB"));
  ASSERT_TRUE(rig.WaitRecorded("s1")) << rig.Log("s1");
  ASSERT_TRUE(rig.WaitLog("primary", "for upsd's other logins (HOSTSYNC)")) << rig.Log("primary");
  // The guard's command has run, and it is still logged in beside the primary.
  EXPECT_EQ(rig.NumLogins(), 2);
  EXPECT_TRUE(rig.Running("s1"));
  ASSERT_TRUE(rig.Signal("s1", SIGTERM));
  ASSERT_TRUE(rig.WaitEnded("s1"));
  ASSERT_TRUE(rig.WaitRecorded("primary")) << rig.Log("primary");
  std::string timeline;
  for (const auto& [name, value] : rig.Status("primary")) {
    if (name == "timeline") timeline += value + "\n";
  }
  EXPECT_NE(timeline.find("no other upsd logins: FINALDELAY"), std::string::npos) << timeline;
  EXPECT_TRUE(rig.FlagWritten());
}

// FSD set at upsd by a primary that is not ours (the test's own session,
// as upsmon's would): a guard with no primary of ours, or one out of
// reach, goes at once, logged in until its process ends.
TEST(GuardE2eTest, FsdAtUpsdWithoutAPrimaryOfOurs) {
  GuardRig rig;
  Machine lone{"lone", 1, 0.2, false};
  lone.upsdLogin = true;
  lone.primary = "none";
  Machine orphan{"orphan", 1, 0.2, false};
  orphan.upsdLogin = true;
  orphan.primary = "UPSGuard-nobody";
  ASSERT_TRUE(rig.Start({lone, orphan}, Options({}))) << rig.Why();
  for (const char* machine : {"lone", "orphan"}) {
    ASSERT_TRUE(rig.WaitLog(machine, "logged in to upsd for")) << rig.Log(machine);
  }
  EXPECT_EQ(rig.NumLogins(), 2);
  std::vector<std::string> session = rig.PrimaryLogin();
  session.push_back("FSD " + rig.Key().substr(0, rig.Key().find('@')));
  const std::string answers = rig.Upsd(session);
  const int64_t setMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ASSERT_NE(answers.find("OK FSD-SET"), std::string::npos) << answers;
  ASSERT_TRUE(rig.WaitRecorded("lone")) << rig.Log("lone");
  ASSERT_TRUE(rig.WaitRecorded("orphan")) << rig.Log("orphan");
  EXPECT_NE(rig.Log("lone").find("FSD at upsd for " + rig.Key() + " and no primary of ours configured"),
            std::string::npos)
      << rig.Log("lone");
  EXPECT_NE(rig.Log("orphan").find("and no primary of ours answers"), std::string::npos)
      << rig.Log("orphan");
  for (const Recorded& r : rig.Record()) {
    if (r.machine == "lone" || r.machine == "orphan") {
      printf("measure: FSD at upsd, no primary of ours: FSD set to the command of %s: %lld ms\n",
             r.machine.c_str(),
             static_cast<long long>(r.atMs - setMs));
    }
  }
}

// Over NATS: every machine a system of its own, on a real nats-server.
TEST(GuardNatsE2eTest, Scenarios) {
  const Row rows[] = {
      LowBatteryRow(
          "on battery then low battery: stages in order across machines, the primary last"),
      {"orders and reports from another machine: refused, logged, nothing run",
       ThreeMachines(),
       Options({}),
       {"forge-order s1a", "log s1a refused an order to shut down from UPSGuard::intruder",
        "forge-report primary", "log primary refused a report from UPSGuard::intruder",
        "ups set ups.status OB", "status s1a reason waiting"},
       {},
       false,
       0},
      PrimaryGoneRow("the primary gone: the secondaries go after HOSTSYNC"),
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Nats);
}

// Over a cluster of three nats-servers: the primary's server killed during
// the sequence, which completes through the others.
TEST(GuardNatsClusterE2eTest, TheSequenceOutlivesThePrimarysServer) {
  const Row row = {
      "the primary's server killed after stage 1 is told",
      {{"s1a", 1, 3, false}, {"s1b", 1, 3, false}, {"s2", 2, 0.2, false}},
      Options({}),
      {"write ups.status OB LB", "recorded s1a", "recorded s1b", "stop-server 0",
       "log primary lost the NATS server", "recorded primary"},
      {{"s1a", "s1b"}, {"s2"}, {"primary"}},
      true,
      1};
  RunRow(row, GuardRig::Transport::Cluster);
}

// Machines as network namespaces, over a nats-server in one more: the
// primary's namespace cut off with nftables. Skipped where the host does not
// allow namespaces.
TEST(GuardNetnsE2eTest, Scenarios) {
  const Row rows[] = {
      {"on battery then low battery: stages in order across namespaces, the primary last",
       ThreeMachines(),
       Options({}),
       {"ups set ups.status OB", "log s2 not critical (waiting)", "write ups.status OB LB",
        "recorded primary"},
       {{"s1a", "s1b"}, {"s2"}, {"primary"}},
       true,
       -1},
      {"the primary cut off while on battery: the secondaries go after DEADTIME and HOSTSYNC",
       ThreeMachines(),
       Options({"--dead-time-s", "2"}),
       {"ups set ups.status OB", "log s1a not critical (waiting)", "log s1b not critical (waiting)",
        "log s2 not critical (waiting)", "cut primary", "log s2 cannot be reached",
        "recorded s1a", "recorded s1b", "recorded s2"},
       {{"s1a", "s1b", "s2"}},
       false,
       -1},
  };
  for (const Row& row : rows) RunRow(row, GuardRig::Transport::Netns);
}

// The CPU time a process has used so far, in ms; -1 when it cannot be read.
int64_t CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A line of /proc/PID/status ("VmHWM"), in kB; -1 when missing.
int64_t StatusKb(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// At scale, for the benchmark (bench/upsguard/sequence-bench.py --scale):
// many guards in three stages over the cluster of three servers, as systems
// of this host or each a network namespace of its own; prints from upsd
// serving OB LB to the last stage-1 command, and the primary's CPU and
// memory. UPSGUARD_SCALE_GUARDS guards (default 30).
void ManyGuards(GuardRig::Transport transport) {
  const char* count = std::getenv("UPSGUARD_SCALE_GUARDS");
  const int guards = count != nullptr ? std::atoi(count) : 30;
  std::vector<Machine> machines;
  for (int i = 0; i < guards; ++i) {
    char name[16];
    snprintf(name, sizeof name, "g%03d", i);
    machines.push_back(Machine{name, static_cast<uint32_t>(1 + i % 3), 0.2, false});
  }
  GuardRig rig(transport);
  const int64_t startAt = e2e::NowMs();
  if (!rig.Start(machines, kQuick)) {
    if (rig.Skipped()) GTEST_SKIP() << rig.Why();
    FAIL() << rig.Why();
  }
  printf("measure: %d guards: the rig up (servers, upsd, upswatch, every guard "
         "registered) in %lld ms\n",
         guards, static_cast<long long>(e2e::NowMs() - startAt));
  const pid_t primary = rig.Pid("primary");
  const int64_t cpuBefore = CpuMs(primary);
  const int64_t rssBefore = StatusKb(primary, "VmRSS");
  ASSERT_TRUE(rig.Write("ups.status", "OB LB"));
  const int64_t served = rig.WaitServed("ups.status", "LB");
  ASSERT_GE(served, 0);
  ASSERT_TRUE(rig.WaitRecorded("primary", 300000)) << rig.Log("primary");
  const int64_t cpuAfter = CpuMs(primary);
  const int64_t peak = StatusKb(primary, "VmHWM");
  std::map<std::string, int64_t> at;
  for (const Recorded& r : rig.Record()) at[r.machine] = r.atMs;
  int64_t lastStage1 = 0, firstStage2 = INT64_MAX, lastStage2 = 0, firstStage3 = INT64_MAX;
  for (const Machine& m : machines) {
    ASSERT_EQ(at.count(m.name), 1u) << m.name << " never shut down";
    if (m.stage == 1) lastStage1 = std::max(lastStage1, at[m.name]);
    if (m.stage == 2) firstStage2 = std::min(firstStage2, at[m.name]);
    if (m.stage == 2) lastStage2 = std::max(lastStage2, at[m.name]);
    if (m.stage == 3) firstStage3 = std::min(firstStage3, at[m.name]);
  }
  EXPECT_LE(lastStage1, firstStage2);
  EXPECT_LE(lastStage2, firstStage3);
  EXPECT_LE(firstStage3, at["primary"]);
  // Every decision went to the history too, none dropped or refused.
  const std::string log = rig.Log("primary");
  EXPECT_EQ(log.find("the history of"), std::string::npos) << log;
  printf("measure: %d guards: served by upsd to the last stage-1 command: %lld ms\n", guards,
         static_cast<long long>(lastStage1 - served));
  printf("measure: %d guards: served by upsd to the primary's command: %lld ms\n", guards,
         static_cast<long long>(at["primary"] - served));
  printf("measure: %d guards: the primary's CPU during the sequence: %lld ms; resident %lld kB "
         "before, peak %lld kB\n",
         guards, static_cast<long long>(cpuAfter - cpuBefore), static_cast<long long>(rssBefore),
         static_cast<long long>(peak));
}

TEST(GuardNatsClusterE2eTest, DISABLED_ManyGuards) { ManyGuards(GuardRig::Transport::Cluster); }
TEST(GuardNetnsE2eTest, DISABLED_ManyGuards) { ManyGuards(GuardRig::Transport::NetnsCluster); }

// The lines of a timeline that say who was told, and the last, without
// their times: the order a rehearsal and a real run must share.
std::vector<std::string> Steps(const std::vector<std::string>& timeline) {
  std::vector<std::string> steps;
  for (const std::string& line : timeline) {
    const std::string what = line.substr(line.find_first_not_of(" +0123456789.s"));
    if (what.find(" told: ") != std::string::npos) steps.push_back(what);
  }
  if (!timeline.empty()) {
    const std::string& last = timeline.back();
    steps.push_back(last.substr(last.find_first_not_of(" +0123456789.s")));
  }
  return steps;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The primary's decisions reach upswatch's history as events, each one of
// the primary's log lines, in the log's order; an event from a node that
// upswatch does not accept as a guard is refused, logged, and not kept.
void HistoryCase(GuardRig::Transport transport) {
  GuardRig rig(transport);
  if (!rig.Start(ThreeMachines(), kQuick)) {
    if (rig.Skipped()) GTEST_SKIP() << rig.Why();
    FAIL() << rig.Why();
  }
  // Locally a node of another name; over NATS the guards' own name, from a
  // machine upswatch does not accept.
  const std::string forger =
      transport == GuardRig::Transport::Local ? "UPSGuard-forger" : "UPSGuard";
  EXPECT_EQ(rig.SendGuardEvent(forger, "shutdown_started"), upswatch::kWatchNotAllowed);
  const std::string watchLog = rig.WatchLog();
  EXPECT_NE(watchLog.find("refused a guard's event from " +
                          (transport == GuardRig::Transport::Local ? forger
                                                                   : forger + "::intruder") +
                          ": not a guard this upswatch accepts"),
            std::string::npos)
      << watchLog;

  std::string why;
  std::map<std::string, int64_t> marks;
  for (const char* step : {"ups set ups.status OB", "status primary reason waiting",
                           "write ups.status OB LB", "recorded primary"}) {
    ASSERT_TRUE(RunStep(rig, step, &marks, &why)) << step << ": " << why;
  }
  // The last decision is on its way while the primary's command runs.
  std::vector<std::string> guardEvents;
  const int64_t start = e2e::NowMs();
  while (e2e::NowMs() - start < kEventLimitMs) {
    guardEvents.clear();
    for (const std::string& event : rig.HistoryEvents()) {
      for (const char* kind : {"shutdown_started ", "fsd_set ", "stage_told ", "stage_down ",
                               "powerdown_flag "}) {
        if (event.rfind(kind, 0) == 0) guardEvents.push_back(event);
      }
    }
    if (!guardEvents.empty() && guardEvents.back().rfind("powerdown_flag ", 0) == 0) break;
    e2e::SleepMs(50);
  }
  std::string shown;
  for (const std::string& event : guardEvents) shown += "  " + event + "\n";
  printf("the history's guard events:\n%s", shown.c_str());
  ASSERT_FALSE(guardEvents.empty()) << rig.WatchLog();
  EXPECT_EQ(guardEvents.front().rfind("shutdown_started UPSGuard: shutdown sequence started: " +
                                          rig.Key(), 0),
            0u)
      << shown;
  EXPECT_EQ(guardEvents.back().rfind("powerdown_flag UPSGuard: power-down flag written", 0), 0u)
      << shown;
  std::map<std::string, int> count;
  for (const std::string& event : guardEvents) ++count[event.substr(0, event.find(' '))];
  EXPECT_EQ(count["shutdown_started"], 1) << shown;
  EXPECT_EQ(count["fsd_set"], 1) << shown;
  EXPECT_EQ(count["stage_told"], 2) << shown;
  EXPECT_GE(count["stage_down"], 3) << shown;
  EXPECT_EQ(shown.find("forged"), std::string::npos) << shown;
  // Each is a line of the primary's log, in the log's order.
  const std::string log = rig.Log("primary");
  size_t at = 0;
  for (const std::string& event : guardEvents) {
    const std::string words = event.substr(event.find(": ") + 2);
    const size_t found = log.find("upsguard: " + words + "\n", at);
    ASSERT_NE(found, std::string::npos) << "'" << words << "' after byte " << at << " of:\n"
                                        << log << "\nthe history:\n" << shown;
    at = found + 1;
  }
}

TEST(GuardE2eTest, TheSequenceIsInTheHistory) { HistoryCase(GuardRig::Transport::Local); }
TEST(GuardNatsE2eTest, TheSequenceIsInTheHistory) { HistoryCase(GuardRig::Transport::Nats); }

// upsguard-query: the status says why, per guard; the rehearsal runs the
// whole sequence and nothing else, and its order is the real run's.
TEST(GuardE2eTest, StatusAndRehearsal) {
  GuardRig rig;
  ASSERT_TRUE(rig.Start(ThreeMachines(), kQuick)) << rig.Why();
  std::string why;
  std::map<std::string, int64_t> marks;
  ASSERT_TRUE(RunStep(rig, "ups set ups.status OB", &marks, &why)) << why;
  ASSERT_TRUE(RunStep(rig, "status s2 reason waiting", &marks, &why)) << why;
  e2e::Outcome status = e2e::Run({UPSGUARD_QUERY_PROGRAM, "--node", rig.Node("primary"),
                                  "status"}, rig.Env("primary"));
  EXPECT_EQ(status.exitCode, 0) << status.err;
  // The primary and each of its guards, with what it would do and why.
  for (const char* text :
       {"UPSGuard: primary, stage 1, lead time 60 s", "guard UPSGuard-s1a: registered, stage 1",
        "UPSGuard-s2: secondary of UPSGuard, stage 2", "now: stay up (1 of 1 UPSes good",
        "not critical, waiting: on battery ", "runtime 2730 s, stages still up need "}) {
    EXPECT_NE(status.out.find(text), std::string::npos) << text << " in:\n" << status.out;
  }
  ASSERT_TRUE(RunStep(rig, "ups set ups.status OL", &marks, &why)) << why;
  e2e::Outcome rehearsal = e2e::Run({UPSGUARD_QUERY_PROGRAM, "--node", rig.Node("primary"),
                                     "rehearse"}, rig.Env("primary"));
  ASSERT_EQ(rehearsal.exitCode, 0) << rehearsal.err;
  EXPECT_TRUE(rig.Record().empty()) << "a rehearsal runs nothing";
  EXPECT_FALSE(rig.FlagWritten());
  EXPECT_EQ(rig.UpsdStatus(), "OL");
  for (const char* machine : {"s1a", "s1b", "s2", "primary"}) {
    EXPECT_TRUE(rig.Running(machine)) << machine;
  }
  EXPECT_NE(rig.Log("s1a").find("rehearsal: ordered by UPSGuard for"), std::string::npos)
      << rig.Log("s1a");
  // Asked of a secondary, it is refused.
  e2e::Outcome refused = e2e::Run({UPSGUARD_QUERY_PROGRAM, "--node", rig.Node("s1a"),
                                   "rehearse"}, rig.Env("primary"));
  EXPECT_EQ(refused.exitCode, 2) << refused.err;

  ASSERT_TRUE(RunStep(rig, "write ups.status OB LB", &marks, &why)) << why;
  ASSERT_TRUE(RunStep(rig, "recorded primary", &marks, &why)) << why;
  std::vector<std::string> real;
  for (const auto& [name, value] : rig.Status("primary")) {
    if (name == "timeline") real.push_back(value);
  }
  const std::vector<std::string> rehearsed = Lines(rehearsal.out);
  printf("rehearsal:\n%s", rehearsal.out.c_str());
  printf("real run:\n");
  for (const std::string& line : real) printf("  %s\n", line.c_str());
  EXPECT_EQ(Steps(std::vector<std::string>(rehearsed.begin() + 1, rehearsed.end())), Steps(real));
  EXPECT_EQ(Steps(real).size(), 3u);
}

}  // namespace
}  // namespace guardtest
