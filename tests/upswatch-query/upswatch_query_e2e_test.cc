// End to end: two simulated UPSes of the same name on two upsd servers, the
// real upswatch watching both, and the real upswatch-query asking it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "stand_in_upsd.h"
#include "temp_folder.h"

namespace {

using e2e::Environment;
using e2e::Outcome;

// Safety nets only: generous bounds that a working system never comes near.
constexpr uint32_t kStartLimitMs = 30000;
constexpr uint32_t kChangeLimitMs = 30000;
constexpr uint32_t kEndLimitMs = 30000;

using testsupport::ReadFile;

// Two simulated UPSes and upswatch on both, in a folder of their own.
class QueryRig {
 public:
  // Starts them all; ready once they are.
  void Start() {
    root = testsupport::MakeTempFolder("upswatch-query-e2e");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(mkdir((root + "/ipc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/state").c_str(), 0700), 0);
    env = e2e::CleanEnvironment();
    env["WQXIPC_DIR"] = root + "/ipc";
    // Both at once: each start waits for its upsd.
    Outcome starts[2];
    std::thread second([&] { starts[1] = Simulated(1, {"start"}); });
    starts[0] = Simulated(0, {"start"});
    second.join();
    for (int i = 0; i < 2; ++i) upsStarted[i] = starts[i].exitCode == 0;
    for (int i = 0; i < 2; ++i) {
      const Outcome& started = starts[i];
      ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
      std::istringstream lines(started.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("export UPS_AGENT_PORT=", 0) == 0) {
          keys[i] = "simulated@127.0.0.1:" + line.substr(line.find('=') + 1);
        }
      }
      ASSERT_FALSE(keys[i].empty()) << started.out;
    }
    ASSERT_NO_FATAL_FAILURE(StartUpsWatch());
    ready = true;
  }

  // Stops what Start started; with failed, the programs' logs go with the
  // failure.
  void Stop(bool failed) {
    for (e2e::Background* program : {&watcher, &jsonWatcher, &upswatch}) {
      if (!program->Running()) continue;
      program->Signal(SIGCONT);
      program->Signal(SIGTERM);
      int code = 0, sig = 0;
      if (!program->Wait(10000, &code, &sig)) program->Signal(SIGKILL);
    }
    for (int i = 0; i < 2; ++i) {
      if (upsStarted[i]) Simulated(i, {"stop"});
    }
    if (failed) ShowLogs();
    e2e::Run({"/bin/rm", "-rf", root}, env);
  }

  // The programs' logs, each as a failure.
  void ShowLogs() {
    for (const char* log : {"upswatch.log", "watch.log", "watch-json.log"}) {
      const std::string text = ReadFile(root + "/" + log);
      if (!text.empty()) ADD_FAILURE() << log << ":\n" << text;
    }
  }

  Outcome Simulated(int ups, const std::vector<std::string>& action) {
    std::vector<std::string> argv = {"/bin/bash", SIMULATED_UPS, "--dir",
                                     root + "/ups" + std::to_string(ups)};
    argv.insert(argv.end(), action.begin(), action.end());
    return e2e::Run(argv, env);
  }

  // Starts upswatch on both UPSes and waits until it has read both.
  void StartUpsWatch() {
    ASSERT_TRUE(upswatch.Start({UPSWATCH_PROGRAM, keys[0], keys[1], "--state-dir", root + "/state"},
                               env, root + "/upswatch.log"));
    WaitUntilBothReady();
  }

  void WaitUntilBothReady() {
    const uint64_t start = e2e::NowMs();
    while (true) {
      Outcome list = Query({"list", "--json"});
      if (list.exitCode == 0 && Python(list.out, "[u['readiness'] for u in d]") == "[302, 302]") return;
      ASSERT_TRUE(upswatch.Running()) << "upswatch ended while starting";
      ASSERT_LT(e2e::NowMs() - start, kStartLimitMs) << "upswatch never read both UPSes: "
                                                     << list.out << list.err;
      e2e::SleepMs(100);
    }
  }

  Outcome Query(std::vector<std::string> args) {
    args.insert(args.begin(), QUERY_PROGRAM);
    return e2e::Run(args, env);
  }

  // Python's reading of json: expression over the parsed value d, printed,
  // or "PARSE ERROR ...". With lines, d is the list of one value per line.
  std::string Python(const std::string& json, const std::string& expression, bool lines = false) {
    const std::string path = root + "/python-input";
    std::ofstream(path, std::ios::binary) << json;
    const std::string script =
        std::string("import json, sys\n"
                    "text = open(sys.argv[1], 'rb').read().decode('ascii')\n"
                    "try:\n") +
        (lines ? "    d = [json.loads(line) for line in text.splitlines()]\n"
               : "    d = json.loads(text)\n") +
        "except ValueError as e:\n"
        "    print('PARSE ERROR', e); sys.exit(0)\n"
        "print(" + expression + ", end='')\n";
    Outcome outcome = e2e::Run({"/usr/bin/python3", "-c", script, path}, env);
    return outcome.exitCode == 0 ? outcome.out : "python failed: " + outcome.err;
  }

  // Waits until the program's log satisfies done; false when the program
  // ended or the bound passed first.
  bool WaitForLog(e2e::Background* program, const std::string& log,
                  const std::function<bool(const std::string&)>& done, uint32_t limitMs) {
    const uint64_t start = e2e::NowMs();
    while (!done(ReadFile(root + "/" + log))) {
      if (!program->Running() || e2e::NowMs() - start >= limitMs) return false;
      e2e::SleepMs(50);
    }
    return true;
  }

  static bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  bool StartWatch(e2e::Background* program, const std::string& log,
                  std::vector<std::string> args) {
    args.insert(args.begin(), {QUERY_PROGRAM, "watch"});
    return program->Start(args, env, root + "/" + log);
  }

  std::string root;
  Environment env;
  std::string keys[2];
  bool upsStarted[2] = {false, false};
  bool ready = false;
  e2e::Background upswatch, watcher, jsonWatcher;
};

// A rig of its own for each case.
class UpsWatchQueryEndToEnd : public ::testing::Test, protected QueryRig {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(HasFailure()); }
};

// The cases that only read share one rig: a start takes seconds.
class UpsWatchQueryReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = new QueryRig;
    rig->Start();
  }
  static void TearDownTestSuite() {
    rig->Stop(false);
    delete rig;
    rig = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(rig->ready) << "the UPSes or upswatch did not start"; }
  void TearDown() override {
    if (HasFailure()) rig->ShowLogs();
  }

  // The rig's, as the cases of a rig of their own have them.
  Outcome Query(const std::vector<std::string>& args) { return rig->Query(args); }
  std::string Python(const std::string& json, const std::string& expression) {
    return rig->Python(json, expression);
  }
  static bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
    return QueryRig::HasLine(text, parts);
  }

  static inline QueryRig* rig = nullptr;
  const std::string (&keys)[2] = rig->keys;
};

TEST_F(UpsWatchQueryReads, ListAndSnapshotAsTextAndJson) {
  Outcome list = Query({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out.rfind("UPS ", 0), 0u) << list.out;
  EXPECT_TRUE(HasLine(list.out, {keys[0], "302 ready"})) << list.out;
  EXPECT_TRUE(HasLine(list.out, {keys[1], "302 ready"})) << list.out;

  list = Query({"list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(Python(list.out, "[(u['ups'], u['readiness_text'], u['problem']) for u in d]"),
            "[('" + keys[0] + "', 'ready', None), ('" + keys[1] + "', 'ready', None)]");
  EXPECT_EQ(Python(list.out, "all(isinstance(u['age_ms'], int) for u in d)"), "True");

  Outcome snapshot = Query({"snapshot", keys[1]});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  EXPECT_EQ(snapshot.out.rfind(keys[1] + "  302 ready  ", 0), 0u) << snapshot.out;
  EXPECT_TRUE(HasLine(snapshot.out, {"ups.status: OL"})) << snapshot.out;
  EXPECT_TRUE(HasLine(snapshot.out, {"battery.charge: 100"})) << snapshot.out;
  EXPECT_FALSE(HasLine(snapshot.out, {keys[0]})) << snapshot.out;

  snapshot = Query({"snapshot", "--json"});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  // In the order upswatch was given them.
  EXPECT_EQ(Python(snapshot.out, "list(d)"), "['" + keys[0] + "', '" + keys[1] + "']");
  EXPECT_EQ(Python(snapshot.out, "d['" + keys[0] + "']['variables']['ups.load']"), "23");

  // Filtered by pattern, in upsd's order.
  snapshot = Query({"snapshot", "--json", "--var", "battery.charge*", "--var", "ups.status", keys[0]});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  EXPECT_EQ(Python(snapshot.out, "list(d['" + keys[0] + "']['variables'].items())"),
            "[('battery.charge', '100'), ('battery.charge.low', '10'), ('ups.status', 'OL')]");
}

TEST_F(UpsWatchQueryEndToEnd, AUpsdThatListsAVariableTwiceBreaksNoOtherUps) {
  StandInUpsd twice;
  StandInUpsd::Lists lists;
  lists.ups = "twice";
  lists.variables = {{"ups.status", "OL"}, {"battery.charge", "90"}, {"ups.status", "OB"}};
  ASSERT_TRUE(twice.Start(lists));
  const std::string twiceKey = "twice@127.0.0.1:" + std::to_string(twice.Port());
  // upswatch again, on the first simulated UPS and the stand-in.
  ASSERT_TRUE(upswatch.Signal(SIGTERM));
  int code = 0, sig = 0;
  ASSERT_TRUE(upswatch.Wait(kEndLimitMs, &code, &sig));
  ASSERT_TRUE(upswatch.Start({UPSWATCH_PROGRAM, keys[0], twiceKey, "--state-dir", root + "/state"},
                             env, root + "/upswatch.log"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilBothReady());

  Outcome snapshot = Query({"snapshot", "--json"});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.err;
  EXPECT_EQ(Python(snapshot.out, "list(d)"), "['" + keys[0] + "', '" + twiceKey + "']");
  EXPECT_EQ(Python(snapshot.out, "list(d['" + twiceKey + "']['variables'].items())"),
            "[('ups.status', 'OL'), ('battery.charge', '90')]");
  EXPECT_EQ(Python(snapshot.out, "d['" + twiceKey + "']['problem']"),
            "upsd listed ups.status twice; the first value is kept");

  // The other UPS's transfer to battery is shown, the stand-in's first value kept.
  ASSERT_TRUE(StartWatch(&watcher, "watch.log", {}));
  ASSERT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "[302 ready]"}) &&
           HasLine(text, {twiceKey, "[302 ready]", "problem=", "ups.status=OL"});
  }, kChangeLimitMs));
  ASSERT_EQ(Simulated(0, {"set", "ups.status", "OB"}).exitCode, 0);
  EXPECT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "ups.status=OB"});
  }, kChangeLimitMs));
  EXPECT_EQ(ReadFile(root + "/watch.log").find("malformed"), std::string::npos);
}

TEST_F(UpsWatchQueryReads, RefusalsAndFailuresGiveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      // Refused by UPSWatch: 3.
      {{"snapshot", "simulated"}, 3, "ambiguous UPS name: give name@host:port"},
      {{"watch", "simulated"}, 3, "ambiguous UPS name: give name@host:port"},
      {{"snapshot", "--json", "nosuch@127.0.0.1:1"}, 3, "unknown UPS"},
      // Failed: 1.
      {{"list", "--node", "NoSuchNode"}, 1, "cannot send"},
      {{"watch", "--node", "NoSuchNode"}, 1, "cannot send"},
      {{"list", "--node", "UPSWatch::far-away-host"}, 1, "WQXIPC_NATS_URL is not set"},
      // Usage, told before anything is asked: 2.
      {{"snapshot", "--var", "a*b"}, 2, "not a variable pattern"},
      {{"list", "--nonsense"}, 2, "--nonsense"},
      {{"lst"}, 2, "unknown command 'lst' (did you mean 'list'?)"},
      {{"snapshots"}, 2, "unknown command 'snapshots' (did you mean 'snapshot'?)"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'; the commands are list, snapshot"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Query(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos)
        << ::testing::PrintToString(c.args) << ": " << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    // Under the sanitizers a finding also ends the tool with 1.
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  }
  // The node went on serving.
  EXPECT_EQ(Query({"list"}).exitCode, 0);
}

TEST_F(UpsWatchQueryEndToEnd, WatchPrintsChangesAndEndsWithZeroOnSigint) {
  ASSERT_TRUE(StartWatch(&watcher, "watch.log", {keys[0]}));
  ASSERT_TRUE(StartWatch(&jsonWatcher, "watch-json.log", {"--json"}));
  // Both begin with the full state.
  ASSERT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "[302 ready]", "ups.load=23"});
  }, kChangeLimitMs));
  ASSERT_TRUE(WaitForLog(&jsonWatcher, "watch-json.log", [&](const std::string& text) {
    return HasLine(text, {keys[1]}) && HasLine(text, {keys[0]});
  }, kChangeLimitMs));

  ASSERT_EQ(Simulated(0, {"set", "ups.load", "57"}).exitCode, 0);
  EXPECT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "ups.load=57"});
  }, kChangeLimitMs));
  EXPECT_TRUE(WaitForLog(&jsonWatcher, "watch-json.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "\"ups.load\": \"57\""});
  }, kChangeLimitMs));
  // Only what changed is printed after the first line.
  const std::string text = ReadFile(root + "/watch.log");
  EXPECT_FALSE(HasLine(text, {"ups.load=57", "ups.status="})) << text;

  // A transfer to battery is a change and a power event, each on a line.
  ASSERT_EQ(Simulated(0, {"set", "ups.status", "OB"}).exitCode, 0);
  EXPECT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "ups.status=OB"}) &&
           HasLine(text, {keys[0], " event ", " on_battery at "});
  }, kChangeLimitMs));

  // The driver stopping is a readiness change, and an event too.
  ASSERT_EQ(Simulated(0, {"stop-driver"}).exitCode, 0);
  EXPECT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "302 ready -> 301 driver not connected"}) &&
           HasLine(text, {keys[0], " event ", " driver_lost at "});
  }, kChangeLimitMs));

  const pid_t textPid = watcher.Pid();
  ASSERT_TRUE(watcher.Signal(SIGINT));
  int code = -1, sig = 0;
  ASSERT_TRUE(watcher.Wait(kEndLimitMs, &code, &sig));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sig, 0);
  // It unsubscribed: the next change goes to the other watch alone, and
  // upswatch finds no subscriber gone to drop.
  ASSERT_EQ(Simulated(0, {"start-driver"}).exitCode, 0);
  EXPECT_TRUE(WaitForLog(&jsonWatcher, "watch-json.log", [&](const std::string& text) {
    return HasLine(text, {keys[0], "\"readiness\": 302", "\"readiness_changed\": true"});
  }, kChangeLimitMs));
  EXPECT_EQ(ReadFile(root + "/upswatch.log").find("upswatch-query-" + std::to_string(textPid) + "-"),
            std::string::npos);

  ASSERT_TRUE(jsonWatcher.Signal(SIGINT));
  ASSERT_TRUE(jsonWatcher.Wait(kEndLimitMs, &code, &sig));
  EXPECT_EQ(code, 0);

  // Every line of the JSON watch is one object; the first ones carry the
  // full state, the change only what changed; events are objects with
  // "event".
  const std::string json = ReadFile(root + "/watch-json.log");
  EXPECT_EQ(Python(json, "len(d) >= 3", true), "True") << json;
  EXPECT_EQ(Python(json, "sorted(l['ups'] for l in d if 'event' not in l and l['full']) == "
                         "sorted(['" + keys[0] + "', '" + keys[1] + "'])", true),
            "True");
  EXPECT_EQ(Python(json,
                   "[l['changed'] for l in d if 'event' not in l and not l['full'] and "
                   "'ups.load' in l['changed']][0]",
                   true),
            "{'ups.load': '57'}");
  EXPECT_EQ(Python(json,
                   "[(l['ups'], l['kind'], type(l['event']).__name__, type(l['time_ms']).__name__)"
                   " for l in d if 'event' in l][:2]",
                   true),
            "[('" + keys[0] + "', 'on_battery', 'int', 'int'), ('" + keys[0] +
                "', 'driver_lost', 'int', 'int')]")
      << json;
}

// The history through the tool: events with --since, --max and UPS names,
// and the derived values in list and snapshot.
TEST_F(UpsWatchQueryEndToEnd, EventsAndTheDerivedValues) {
  ASSERT_EQ(Simulated(1, {"set", "ups.status", "OB"}).exitCode, 0);
  const uint64_t start = e2e::NowMs();
  Outcome list;
  while (true) {
    list = Query({"list", "--json"});
    if (list.exitCode == 0 && Python(list.out, "d[1]['transfers_to_battery']") == "1") break;
    ASSERT_LT(e2e::NowMs() - start, kChangeLimitMs) << list.out << list.err;
    e2e::SleepMs(100);
  }
  EXPECT_EQ(Python(list.out, "[(u['transfers_to_battery'], u['on_battery_since_ms'] is None, "
                             "u['last_outage_s']) for u in d]"),
            "[(0, True, None), (1, False, None)]");
  list = Query({"list"});
  EXPECT_TRUE(HasLine(list.out, {"TRANSFERS", "ON BATTERY"})) << list.out;
  EXPECT_TRUE(HasLine(list.out, {keys[1], " 1 ", "(now)"})) << list.out;
  Outcome snapshot = Query({"snapshot", keys[1]});
  EXPECT_TRUE(HasLine(snapshot.out, {"history: 1 transfers to battery", "on battery since"}))
      << snapshot.out;
  snapshot = Query({"snapshot", "--json", "--var", "ups.status"});
  EXPECT_EQ(Python(snapshot.out, "d['" + keys[1] + "']['transfers_to_battery']"), "1");

  // Two starts, then the transfer.
  Outcome events = Query({"events", "--json"});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  EXPECT_EQ(Python(events.out, "[e['kind'] for e in d['events']]"),
            "['start', 'start', 'on_battery']");
  EXPECT_EQ(Python(events.out, "sorted(e['ups'] for e in d['events'][:2]) == sorted(['" +
                                   keys[0] + "', '" + keys[1] + "']) and d['events'][2]['ups']"),
            keys[1]);
  EXPECT_EQ(Python(events.out, "d['next'] == d['events'][-1]['event']"), "True");
  events = Query({"events", "--json", "--since", "1", "--max", "1"});
  EXPECT_EQ(Python(events.out, "[e['event'] for e in d['events']] + [d['next']]"), "[2, 2]");
  events = Query({"events", "--json", keys[0]});
  EXPECT_EQ(Python(events.out, "[e['kind'] for e in d['events']]"), "['start']");
  events = Query({"events"});
  EXPECT_TRUE(HasLine(events.out, {"EVENT", "TIME", "UPS", "KIND", "DETAIL"})) << events.out;
  EXPECT_TRUE(HasLine(events.out, {"3 ", keys[1], "on_battery"})) << events.out;
  EXPECT_TRUE(HasLine(events.out, {"next: 3"})) << events.out;
  // Refused here as usage, before anything is sent, or by UPSWatch.
  EXPECT_EQ(Query({"events", "--max", "0"}).exitCode, 2);
  EXPECT_EQ(Query({"events", "--max", "5000"}).exitCode, 2);
  EXPECT_EQ(Query({"events", "nobody@127.0.0.1:1"}).exitCode, 3);
}

// UPSWatch killed: the renewal cannot be sent; stopped: it gets no answer.
// Either way only a renewal can tell, hence the shortest lease.
TEST_F(UpsWatchQueryEndToEnd, WatchEndsWithOneWhenUpsWatchGoesAway) {
  for (int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "stopped" : "killed");
    ASSERT_TRUE(StartWatch(&watcher, "watch.log", {"--lease", "5", "--timeout", "2000", keys[1]}));
    ASSERT_TRUE(WaitForLog(&watcher, "watch.log", [&](const std::string& text) {
      return HasLine(text, {keys[1], "[302 ready]"});
    }, kChangeLimitMs));
    ASSERT_TRUE(upswatch.Signal(signal));
    int code = -1, sig = 0;
    ASSERT_TRUE(watcher.Wait(kEndLimitMs, &code, &sig)) << "watch did not notice";
    EXPECT_EQ(code, 1);
    const std::string text = ReadFile(root + "/watch.log");
    EXPECT_TRUE(HasLine(text, {"upswatch-query: UPSWatch went away"})) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    e2e::Run({"/bin/rm", "-f", root + "/watch.log"}, env);
    if (signal == SIGSTOP) {
      ASSERT_TRUE(upswatch.Signal(SIGCONT));
      ASSERT_NO_FATAL_FAILURE(WaitUntilBothReady());
    }
  }
  int code = -1, sig = 0;
  ASSERT_TRUE(upswatch.Wait(kEndLimitMs, &code, &sig));
  EXPECT_EQ(sig, SIGKILL);
}

}  // namespace
