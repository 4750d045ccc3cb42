// End to end: a real upsd with dummy-ups, the real agent and IPC libraries,
// the real upsinfo and upsinfo-query programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "find_service.h"
#include "nats_server.h"
#include "process.h"
#include "temp_folder.h"
#include "ups_agent/agent_api.h"
#include "upsinfo/ups_info_reply.h"

namespace {

using e2e::Environment;
using e2e::Outcome;

// The answer for the device file that the simulated UPS serves, item by item
// and as upsinfo-query --json prints it.
const char* const kDeviceItems[kUpsInfoReplyItems] = {
    kUpsAgentAvailable, "Simulated 1500 LCD", "OL", "100", "2730", "230.4", "23"};
const char kDeviceAnswer[] =
    "{\"available\": true, \"model\": \"Simulated 1500 LCD\", \"status\": \"OL\", "
    "\"batteryCharge\": \"100\", \"batteryRuntime\": \"2730\", \"inputVoltage\": \"230.4\", "
    "\"load\": \"23\"}\n";
const char kUnavailableAnswer[] =
    "{\"available\": false, \"model\": \"\", \"status\": \"\", \"batteryCharge\": \"\", "
    "\"batteryRuntime\": \"\", \"inputVoltage\": \"\", \"load\": \"\"}\n";

// Safety nets only: generous bounds that a working system never comes near.
constexpr uint32_t kStartLimitMs = 20000;
constexpr uint32_t kRecoverLimitMs = 30000;

class UpsInfoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    root = testsupport::MakeTempFolder("upsinfo-e2e", 0, &why);
    ASSERT_FALSE(root.empty()) << why;
    ipcDir = root + "/ipc";
    ASSERT_EQ(mkdir(ipcDir.c_str(), 0700), 0);
    env = e2e::CleanEnvironment();
    env["WQXIPC_DIR"] = ipcDir;
  }

  void TearDown() override {
    if (upsinfo.Running()) {
      upsinfo.Signal(SIGCONT);
      upsinfo.Signal(SIGTERM);
      int code = 0, sig = 0;
      if (!upsinfo.Wait(10000, &code, &sig)) upsinfo.Signal(SIGKILL);
    }
    if (upsStarted) Simulated({"stop"});
    if (HasFailure()) {
      std::ifstream log(root + "/upsinfo.log");
      std::stringstream text;
      text << log.rdbuf();
      if (!text.str().empty()) ADD_FAILURE() << "upsinfo's output:\n" << text.str();
    }
    if (!root.empty()) testsupport::RemoveTempFolder(root);
  }

  Outcome Simulated(const std::vector<std::string>& action) {
    std::vector<std::string> argv = {"/bin/bash", SIMULATED_UPS, "--dir", root + "/ups"};
    argv.insert(argv.end(), action.begin(), action.end());
    return e2e::Run(argv, env);
  }

  // Starts the simulated UPS and takes its settings into the environment.
  void StartUps() {
    Outcome started = Simulated({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    upsStarted = true;
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      size_t eq = line.find('=');
      std::string name = line.substr(7, eq - 7);
      if (name.rfind("UPS_AGENT_", 0) == 0) env[name] = line.substr(eq + 1);
    }
    ASSERT_FALSE(env["UPS_AGENT_PORT"].empty()) << started.out;
  }

  void Control(const std::string& action) {
    Outcome done = Simulated({action});
    ASSERT_EQ(done.exitCode, 0) << action << ": " << done.err;
  }

  // Starts upsinfo and waits until it answers queries.
  void StartUpsInfo() {
    ASSERT_TRUE(upsinfo.Start({UPSINFO_PROGRAM}, env, root + "/upsinfo.log"));
    uint64_t start = e2e::NowMs();
    while (true) {
      Outcome answer = Query({"--json"});
      if (answer.exitCode == 0 || answer.exitCode == 2) return;
      ASSERT_TRUE(upsinfo.Running()) << "upsinfo ended while starting";
      ASSERT_LT(e2e::NowMs() - start, kStartLimitMs) << "upsinfo never answered: " << answer.err;
      e2e::SleepMs(50);
    }
  }

  Outcome Query(std::vector<std::string> args) {
    args.insert(args.begin(), QUERY_PROGRAM);
    return e2e::Run(args, env);
  }

  // Queries until the answer's exit code is wanted; every query must get an
  // answer (0 or 2) on the way. The last outcome.
  Outcome QueryUntil(int wanted, uint32_t limitMs) {
    uint64_t start = e2e::NowMs();
    Outcome answer;
    do {
      answer = Query({"--json", "--timeout", "10000"});
      EXPECT_TRUE(answer.exitCode == 0 || answer.exitCode == 2)
          << "no answer: exit " << answer.exitCode << ", " << answer.err;
      if (answer.exitCode == wanted || HasFailure()) break;
      e2e::SleepMs(100);
    } while (e2e::NowMs() - start < limitMs);
    return answer;
  }

  std::string root;
  std::string ipcDir;
  Environment env;
  bool upsStarted = false;
  e2e::Background upsinfo;
};

TEST_F(UpsInfoEndToEnd, AnswersTrueWithTheDeviceFileTexts) {
  StartUps();
  StartUpsInfo();

  Outcome json = Query({"--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, kDeviceAnswer);

  Outcome table = Query({});
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out,
            "Available        TRUE\n"
            "Model            Simulated 1500 LCD\n"
            "Status           OL\n"
            "Battery charge   100\n"
            "Battery runtime  2730\n"
            "Input voltage    230.4\n"
            "Load             23\n");
}

TEST_F(UpsInfoEndToEnd, ReplyCrossesProcessesWithTheItemSizesOfTheReplyLayout) {
  StartUps();
  StartUpsInfo();

  Outcome raw = Query({"--code", std::to_string(UpsInfoCommand)});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  std::string expected = "Status  0\nItems   " + std::to_string(kUpsInfoReplyItems) + "\n";
  for (uint32_t i = 0; i < kUpsInfoReplyItems; ++i) {
    expected += "Item " + std::to_string(i) + "  " + kDeviceItems[i] + " (" +
                std::to_string(UpsInfoItemSize(i)) + " bytes)\n";
  }
  EXPECT_EQ(raw.out, expected);
}

TEST_F(UpsInfoEndToEnd, StoppedDriverGivesFalseAfterTheReadinessWaitThenRecovers) {
  StartUps();
  StartUpsInfo();
  Control("stop-driver");

  // The agent notices within its next reading of upsd.
  Outcome answer = QueryUntil(2, kRecoverLimitMs);
  EXPECT_EQ(answer.exitCode, 2) << answer.err;
  EXPECT_EQ(answer.out, kUnavailableAnswer);
  // Six readiness reads, each followed by its pause.
  EXPECT_GE(answer.elapsedMs, 1500u);

  Control("start-driver");
  Outcome back = QueryUntil(0, kRecoverLimitMs);
  EXPECT_EQ(back.out, kDeviceAnswer);
}

TEST_F(UpsInfoEndToEnd, AbsentUpsdGivesFalse) {
  // A port that nothing listens on: take a free one from a UPS that is gone.
  StartUps();
  Control("stop");
  upsStarted = false;
  StartUpsInfo();

  Outcome answer = Query({"--json"});
  EXPECT_EQ(answer.exitCode, 2) << answer.err;
  EXPECT_EQ(answer.out, kUnavailableAnswer);
}

TEST_F(UpsInfoEndToEnd, FrozenUpsdGivesFalseWithoutHangingAndRecoversWhenThawed) {
  StartUps();
  StartUpsInfo();
  Control("freeze");
  uint64_t frozenAt = e2e::NowMs();

  Outcome stale = QueryUntil(2, kRecoverLimitMs);
  EXPECT_EQ(stale.exitCode, 2);
  EXPECT_EQ(stale.out, kUnavailableAnswer);
  RecordProperty("frozen_to_false_ms", std::to_string(e2e::NowMs() - frozenAt));

  Control("thaw");
  Outcome back = QueryUntil(0, kRecoverLimitMs);
  EXPECT_EQ(back.exitCode, 0);
  EXPECT_EQ(back.out, kDeviceAnswer);
}

TEST_F(UpsInfoEndToEnd, RestartedUpsdIsReconnectedByItself) {
  StartUps();
  StartUpsInfo();
  Control("restart-upsd");

  Outcome back = QueryUntil(0, kRecoverLimitMs);
  EXPECT_EQ(back.exitCode, 0);
  EXPECT_EQ(back.out, kDeviceAnswer);
}

TEST_F(UpsInfoEndToEnd, OtherCodesGetStatusOneAndNoItems) {
  StartUps();
  StartUpsInfo();
  for (const char* code : {"0", "0x5000", "0x5002", "0xFFFFFFFF"}) {
    Outcome answer = Query({"--json", "--code", code});
    EXPECT_EQ(answer.exitCode, 0) << code << ": " << answer.err;
    EXPECT_EQ(answer.out, "{\"status\": 1, \"items\": []}\n") << code;
  }
  // The node goes on serving.
  EXPECT_EQ(Query({"--json"}).out, kDeviceAnswer);
}

TEST_F(UpsInfoEndToEnd, TerminationSignalsEndTheLoopWithExitCodeZeroAndHangUpIsIgnored) {
  StartUps();
  struct Case {
    int sig;
    bool ends;
  };
  for (Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, false}}) {
    StartUpsInfo();
    ASSERT_TRUE(upsinfo.Signal(c.sig));
    if (!c.ends) {
      // A query takes longer than the signal takes to arrive.
      Outcome answer = Query({"--json"});
      EXPECT_EQ(answer.exitCode, 0) << "signal " << c.sig << ": " << answer.err;
      EXPECT_EQ(answer.out, kDeviceAnswer) << "signal " << c.sig;
      ASSERT_TRUE(upsinfo.Running()) << "ended by signal " << c.sig;
      ASSERT_TRUE(upsinfo.Signal(SIGTERM));
    }
    int code = -1, endedBy = 0;
    ASSERT_TRUE(upsinfo.Wait(10000, &code, &endedBy)) << "no end after signal " << c.sig;
    EXPECT_EQ(endedBy, 0) << "signal " << c.sig;
    EXPECT_EQ(code, 0) << "signal " << c.sig;
  }
}

// Texts of the agent's own, bytes that JSON must escape among them, through
// the agent double in place of the agent library.
TEST_F(UpsInfoEndToEnd, JsonOfTheQueryToolParsesWhateverBytesTheTextsHold) {
  const std::string model = "Say \"hi\" at C:\\ups\\ \x01\x1f\t\x7f end";
  env["LD_LIBRARY_PATH"] = AGENT_DOUBLE_DIR;
  env["AGENT_DOUBLE_TEXT_" + std::to_string(UPS_AGENT_ATTR_READINESS)] =
      std::to_string(UPS_AGENT_READY);
  env["AGENT_DOUBLE_TEXT_" + std::to_string(UPS_AGENT_ATTR_MODEL)] = model;
  StartUpsInfo();

  // Python's reader is strict: a bare control byte or a bad escape is an error.
  const char kRead[] =
      "import json, sys\n"
      "value = json.load(open(sys.argv[1], encoding='ascii'))\n"
      "for key in sys.argv[2:]:\n"
      "    value = value[int(key) if key.isdigit() else key]\n"
      "sys.stdout.write(value)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> path;  // where the model is in the object
  };
  const std::string code = std::to_string(UpsInfoCommand);
  for (const Case& c :
       {Case{{"--json"}, {"model"}}, Case{{"--json", "--code", code}, {"items", "1"}}}) {
    Outcome answer = Query(c.args);
    ASSERT_EQ(answer.exitCode, 0) << answer.err;
    std::string file = root + "/answer.json";
    std::ofstream(file) << answer.out;
    std::vector<std::string> read = {"/usr/bin/env", "python3", "-c", kRead, file};
    read.insert(read.end(), c.path.begin(), c.path.end());
    Outcome parsed = e2e::Run(read, env);
    EXPECT_EQ(parsed.exitCode, 0) << answer.out << "\n" << parsed.err;
    EXPECT_EQ(parsed.out, model) << answer.out;
  }
}

TEST_F(UpsInfoEndToEnd, WithoutAUsableIpcServiceTheProgramEndsWithExitCodeOne) {
  // The program links the IPC library, so with no library at all the dynamic
  // linker refuses to start it. What it must handle itself is a library it
  // cannot bind (one lacking a required entry) and a service that refuses
  // the registration (a socket folder that others may write).
  struct Case {
    const char* what;
    Environment env;
  };
  Environment lacking = env;
  lacking["LD_LIBRARY_PATH"] = IPC_WITHOUT_REQUIRED_DIR;
  std::string openFolder = root + "/open";
  ASSERT_EQ(mkdir(openFolder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(openFolder.c_str(), 0777), 0);
  Environment refusing = env;
  refusing["WQXIPC_DIR"] = openFolder;

  for (const Case& c : {Case{"library lacking an entry", lacking},
                        Case{"folder others may write", refusing}}) {
    Outcome run = e2e::Run({UPSINFO_PROGRAM}, c.env, 20000);
    EXPECT_FALSE(run.timedOut) << c.what << ": entered its loop";
    EXPECT_EQ(run.exitCode, 1) << c.what << ": " << run.err;
  }
}

// Arguments are answered without starting anything: no node, no connection.
TEST_F(UpsInfoEndToEnd, HelpAndVersionStartNothingAndOtherArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // text that stdout holds
    const char* err;  // text that stderr holds
  };
  const Case cases[] = {
      {{"--help"}, 0, "Exit codes: 0", ""},
      {{"-h"}, 0, "Usage: upsinfo", ""},
      {{"--version"}, 0, "upsinfo 0.", ""},
      {{"bogus"}, 2, "", "unknown argument 'bogus'"},
      {{"--help", "extra"}, 2, "", "unknown argument 'extra'"},
      {{"--port", "1"}, 2, "", "unknown argument '--port'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), UPSINFO_PROGRAM);
    Outcome run = e2e::Run(argv, env, 20000);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args[0] << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[0] << ": " << run.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(run.err.find("Usage"), std::string::npos) << run.err;
    }
  }
  // The query tool, the same way.
  const Case queryCases[] = {
      {{"--version"}, 0, "upsinfo-query 0.", ""},
      {{"--help"}, 0, "Exit codes: 0", ""},
      {{"--bogus"}, 1, "", "bad argument '--bogus'"},
  };
  for (const Case& c : queryCases) {
    Outcome run = Query(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args[0] << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[0] << ": " << run.err;
  }
  Outcome listed = e2e::Run({"/bin/ls", "-A", ipcDir}, env);
  EXPECT_EQ(listed.out, "") << "a node was registered";
}

// The program says at start what it asks, and why it answers FALSE, once per
// change of the reason however often it is asked.
TEST_F(UpsInfoEndToEnd, TellsAtStartWhatItAsksAndWhyItAnswersFalse) {
  StartUps();
  struct Case {
    const char* what;
    Environment changes;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a wrong UPS name", {{"UPS_AGENT_UPS", "nope"}},
       {"port " + env["UPS_AGENT_PORT"] + " for nope",
        "answers FALSE: upsd on ", " does not serve the UPS nope (check UPS_AGENT_UPS"}},
      {"a port that is not a number", {{"UPS_AGENT_PORT", "abc"}},
       {"answers FALSE: UPS_AGENT_PORT=abc is not a port number"}},
      {"no upsd on the port", {{"UPS_AGENT_PORT", "1"}},
       {"port 1 for", "answers FALSE: upsd on ", " port 1 was not reached (check that upsd runs"}},
  };
  const Environment base = env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env = base;
    for (const auto& [name, value] : c.changes) env[name] = value;
    StartUpsInfo();
    EXPECT_EQ(Query({"--json"}).exitCode, 2);
    EXPECT_EQ(Query({"--json"}).exitCode, 2);
    upsinfo.Signal(SIGTERM);
    int code = -1, sig = 0;
    ASSERT_TRUE(upsinfo.Wait(10000, &code, &sig));
    std::ifstream in(root + "/upsinfo.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("upsinfo: serving as UPSInfo in " + ipcDir + "; asks upsd on "),
              std::string::npos) << log;
    for (const std::string& part : c.told) EXPECT_NE(log.find(part), std::string::npos) << log;
    size_t reasons = 0;
    for (size_t at = log.find("answers FALSE"); at != std::string::npos;
         at = log.find("answers FALSE", at + 1)) {
      ++reasons;
    }
    EXPECT_EQ(reasons, 1u) << log;
    std::remove((root + "/upsinfo.log").c_str());
  }
  env = base;
  // The driver goes and comes back: each change of the reason is told.
  StartUpsInfo();
  Control("stop-driver");
  QueryUntil(2, kRecoverLimitMs);
  Control("start-driver");
  QueryUntil(0, kRecoverLimitMs);
  std::ifstream in(root + "/upsinfo.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("answers FALSE: the driver of the UPS is not connected"),
            std::string::npos) << text.str();
  EXPECT_NE(text.str().find("upsinfo: answers TRUE again"), std::string::npos) << text.str();
}

// The query tool finds the service in the folders a service may use, in
// order, whatever this shell's own folder is, and names them when none holds it.
TEST_F(UpsInfoEndToEnd, QueryToolFindsTheServiceInTheFoldersAServiceMayUse) {
  const std::string runtime = root + "/runtime";
  const std::string elsewhere = root + "/elsewhere";
  const std::string system = root + "/system";  // stands in for the system's folder
  for (const std::string& folder : {runtime, runtime + "/wqxipc", elsewhere, system}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  }
  env["UPS_AGENT_PORT"] = "1";  // answered FALSE at once: nothing listens there
  env["WQXIPC_DIR"] = system;
  StartUpsInfo();

  // In this process, with the system's folder given: what a login shell
  // (XDG_RUNTIME_DIR set, WQXIPC_DIR not or elsewhere) finds.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Case {
    const char* what;
    const char* dir;  // WQXIPC_DIR, null: unset
    std::string node;
    std::string found;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"a login shell", nullptr, "UPSInfo", system, {runtime + "/wqxipc", system}},
      {"WQXIPC_DIR elsewhere", elsewhere.c_str(), "UPSInfo", system,
       {elsewhere, runtime + "/wqxipc", system}},
      {"WQXIPC_DIR at the service", system.c_str(), "UPSInfo", system, {system, runtime + "/wqxipc"}},
      {"no such node", nullptr, "Nobody", "", {runtime + "/wqxipc", system}},
      {"this machine named", nullptr, "UPSInfo::", system, {runtime + "/wqxipc", system}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dir != nullptr) {
      setenv("WQXIPC_DIR", c.dir, 1);
    } else {
      unsetenv("WQXIPC_DIR");
    }
    const tools::ServiceSearch search = tools::FindService(c.node, system);
    EXPECT_EQ(search.folder, c.found);
    EXPECT_EQ(search.tried, c.tried);
    EXPECT_EQ(search.problem, "");
    const char* dir = std::getenv("WQXIPC_DIR");
    if (!c.found.empty()) {
      EXPECT_EQ(std::string(dir != nullptr ? dir : ""), c.found);
    }
  }
  unsetenv("WQXIPC_DIR");
  unsetenv("WQXIPC_NATS_URL");
  const tools::ServiceSearch remote = tools::FindService("UPSInfo::far-away-host", system);
  EXPECT_NE(remote.problem.find("WQXIPC_NATS_URL is not set"), std::string::npos)
      << remote.problem;
  EXPECT_TRUE(remote.tried.empty());
  unsetenv("XDG_RUNTIME_DIR");

  // The real tool, from a shell whose folders hold no service.
  Environment shell = env;
  shell["WQXIPC_DIR"] = elsewhere;
  shell["XDG_RUNTIME_DIR"] = runtime;
  Outcome missing = e2e::Run({QUERY_PROGRAM, "--node", "Nobody"}, shell);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no such node in " + elsewhere + ", " + runtime + "/wqxipc and " +
                             wqxipc::kSystemNodeFolder),
            std::string::npos)
      << missing.err;
  Outcome far = e2e::Run({QUERY_PROGRAM, "--node", "UPSInfo::far-away-host"}, shell);
  EXPECT_EQ(far.exitCode, 1);
  EXPECT_NE(far.err.find("UPSInfo::far-away-host is a node of the machine far-away-host, and "
                         "WQXIPC_NATS_URL is not set"),
            std::string::npos)
      << far.err;
  // The service in the shell's own folder, WQXIPC_DIR elsewhere: found there.
  upsinfo.Signal(SIGTERM);
  int code = -1, sig = 0;
  ASSERT_TRUE(upsinfo.Wait(10000, &code, &sig));
  env["WQXIPC_DIR"] = runtime + "/wqxipc";
  StartUpsInfo();
  Outcome found = e2e::Run({QUERY_PROGRAM, "--json"}, shell);
  EXPECT_EQ(found.exitCode, 2) << found.err;
  EXPECT_EQ(found.out, kUnavailableAnswer);
}

TEST_F(UpsInfoEndToEnd, QueryToolReportsNoAnswerAndUnknownNodes) {
  StartUps();
  StartUpsInfo();

  Outcome nobody = Query({"--node", "NoSuchNode", "--timeout", "2000"});
  EXPECT_EQ(nobody.exitCode, 1);
  EXPECT_TRUE(nobody.out.empty());
  EXPECT_EQ(std::count(nobody.err.begin(), nobody.err.end(), '\n'), 1) << nobody.err;

  // A node that takes the request but does not answer in time.
  ASSERT_TRUE(upsinfo.Signal(SIGSTOP));
  Outcome late = Query({"--timeout", "500"});
  ASSERT_TRUE(upsinfo.Signal(SIGCONT));
  EXPECT_EQ(late.exitCode, 1);
  EXPECT_NE(late.err.find("no answer"), std::string::npos) << late.err;

  // The request answered late goes to a node that is gone; service goes on.
  Outcome after = QueryUntil(0, kRecoverLimitMs);
  EXPECT_EQ(after.out, kDeviceAnswer);
}

// upsinfo on system ups-host and the query on system desk, each with its own
// socket folder: only the nats-server joins them, and the query names the
// node as a user would, without knowing how the answer finds its way back.
TEST_F(UpsInfoEndToEnd, QueryFromAnotherMachineOverNats) {
  if (!NATS_AVAILABLE) GTEST_SKIP() << "the IPC library was built without libnats";
  ipctest::NatsServer nats;
  ASSERT_TRUE(nats.Start()) << nats.Why();
  env["WQXIPC_NATS_URL"] = nats.Url();
  env["WQXIPC_NATS_INSECURE"] = "1";  // a server of the test's own, on the loopback
  env["WQXIPC_SYSTEM_NAME"] = "ups-host";
  StartUps();
  StartUpsInfo();
  Environment desk = env;
  desk["WQXIPC_SYSTEM_NAME"] = "desk";
  desk["WQXIPC_DIR"] = root + "/desk";
  ASSERT_EQ(mkdir(desk["WQXIPC_DIR"].c_str(), 0700), 0);
  Outcome json = e2e::Run({QUERY_PROGRAM, "--json", "--node", "UPSInfo::ups-host"}, desk);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, kDeviceAnswer);
  // The same name from upsinfo's own machine stays local.
  Outcome local = Query({"--json", "--node", "UPSInfo::UPS-HOST"});
  EXPECT_EQ(local.out, kDeviceAnswer);
  // On desk, UPSInfo alone is desk's own, and there is none.
  EXPECT_EQ(1, e2e::Run({QUERY_PROGRAM, "--json", "--timeout", "2000"}, desk).exitCode);
}

}  // namespace
