// upswatch-query against a stand-in node that gives it replies and
// notifications the real UPSWatch never sends: a message that cannot be read
// is reported and ends the tool with exit code 1 (a status: 2), nothing is
// printed from it; a bad record of one UPS is reported and left out, and the
// other UPSes are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "stand_in_process.h"
#include "temp_folder.h"

namespace {

using e2e::Outcome;

constexpr uint32_t kLimitMs = 30000;  // a safety net only

using standin::ReadFile;

class UpsWatchQueryStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    root = testsupport::MakeTempFolder("upswatch-query-stand-in", 0, &why);
    ASSERT_FALSE(root.empty()) << why;
    ASSERT_EQ(mkdir((root + "/ipc").c_str(), 0700), 0);
    env = e2e::CleanEnvironment();
    env["WQXIPC_DIR"] = root + "/ipc";
  }

  void TearDown() override {
    StopStandIn();
    if (!root.empty()) testsupport::RemoveTempFolder(root);
  }

  // Starts the stand-in under a fresh node name and waits until it is
  // registered; the name.
  std::string StartStandIn(const std::vector<std::string>& script) {
    StopStandIn();
    const std::string name = "StandIn" + std::to_string(++started);
    log = root + "/" + name + ".log";
    standIn.Start(STAND_IN_PROGRAM, name, script, env, log, kLimitMs);
    return name;
  }

  void StopStandIn() { standIn.Stop(); }

  Outcome Query(std::vector<std::string> args, const std::string& node) {
    args.insert(args.begin(), QUERY_PROGRAM);
    args.insert(args.end(), {"--node", node, "--timeout", "10000"});
    return e2e::Run(args, env, kLimitMs);
  }

  std::string root, log;
  e2e::Environment env;
  standin::StandInProcess standIn;
  int started = 0;
};

TEST_F(UpsWatchQueryStandIn, RepliesThatDoNotReadEndTheToolWithTheirReason) {
  const std::string good = "ups=simulated@127.0.0.1:3493";
  struct Case {
    std::vector<std::string> reply;  // status, items
    std::vector<std::string> query;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"0", "description=x", good}, {"snapshot", "--json"}, 1, "before the first ups record"},
      {{"0", "no field"}, {"list"}, 1, "not a name=value field"},
      {{"0"}, {"watch"}, 1, "no lease_s"},
      {{"0", "lease_s=0"}, {"watch"}, 1, "not a lease"},
      {{"4"}, {"snapshot", "simulated"}, 3, "ambiguous UPS name: give name@host:port"},
      {{"6"}, {"snapshot"}, 3, "ask for fewer UPSes"},
      {{"77"}, {"watch"}, 3, "status 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    std::vector<std::string> script = {"reply"};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    const std::string node = StartStandIn(script);
    Outcome outcome = Query(c.query, node);
    const std::string which = ::testing::PrintToString(c.reply);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << which << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << which << ": " << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << which << ": " << outcome.out;
    // Under the sanitizers a finding also ends the tool with 1.
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  }

  // The same stand-in with a good reply: what the cases above were kept from.
  const std::string node =
      StartStandIn({"reply", "0", good, "description=Rack A", "readiness=302", "age_ms=5"});
  Outcome outcome = Query({"list"}, node);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("simulated@127.0.0.1:3493  302 ready  5 ms  Rack A"),
            std::string::npos)
      << outcome.out;
}

TEST_F(UpsWatchQueryStandIn, ABadRecordIsReportedAndTheOtherUpsesArePrinted) {
  // A good UPS after the bad one: printed in every case, and the tool ends
  // with 1 so that a script sees that one was left out.
  const std::vector<std::string> other = {"ups=other@10.0.0.2:3493", "description=Rack B",
                                          "readiness=302", "age_ms=7", "var:ups.status=OB"};
  const std::string good = "ups=simulated@127.0.0.1:3493";
  struct Case {
    std::vector<std::string> record;  // the bad one
    std::vector<std::string> query;
    const char* message;
    const char* printed;  // of the good UPS
  };
  const Case cases[] = {
      {{"ups=simulated"}, {"list"}, "not a UPS key", "other@10.0.0.2:3493  302 ready  7 ms"},
      {{good, "readiness=302", "age_ms=5"}, {"list", "--json"}, "has no description",
       "\"other@10.0.0.2:3493\""},
      {{good, "description=", "readiness=300", "age_ms=5"}, {"snapshot"}, "not 301, 302",
       "ups.status: OB"},
      {{good, "description=", "readiness=302", "age_ms=", "var:a=1", "var:a=2"},
       {"snapshot"}, "variable a a second time", "ups.status: OB"},
      {{good, "description=", "readiness=302", "age_ms=", "var:ups.status=OL",
        "var:ups.status=OB"},
       {"snapshot", "--json"}, "variable ups.status a second time", "\"ups.status\": \"OB\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.record));
    std::vector<std::string> script = {"reply", "0"};
    script.insert(script.end(), c.record.begin(), c.record.end());
    script.insert(script.end(), other.begin(), other.end());
    const std::string node = StartStandIn(script);
    Outcome outcome = Query(c.query, node);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("left out a malformed record of the reply of " + node),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find(c.printed), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("simulated@127.0.0.1"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  }
}

TEST_F(UpsWatchQueryStandIn, WatchGoesOnPastABadRecordAndShowsTheGoodUpsOnBattery) {
  const std::string bad = "ups=simulated@127.0.0.1:3493";
  const std::string other = "ups=other@10.0.0.2:3493";
  const std::string node = StartStandIn(
      {"notify", "seq=1", "full=1", bad, "description=", "readiness=302", "age_ms=1",
       "var:ups.status=OL", "var:ups.status=OB", other, "description=", "readiness=302",
       "age_ms=1", "var:ups.status=OL", "--", "seq=2", "full=0", other, "description=",
       "readiness=302", "age_ms=1", "var:ups.status=OB"});
  e2e::Background watch;
  const std::string watchLog = root + "/watch.log";
  // A lease below the protocol's default bounds: upswatch's settings bound
  // it, so the tool asks for it (the stand-in grants its own).
  ASSERT_TRUE(watch.Start(
      {QUERY_PROGRAM, "watch", "--node", node, "--timeout", "10000", "--lease", "2"}, env,
      watchLog));
  const uint64_t start = e2e::NowMs();
  while (ReadFile(log).find("notify status 0\nnotify status 0\n") == std::string::npos &&
         watch.Running() && e2e::NowMs() - start < kLimitMs) {
    e2e::SleepMs(20);
  }
  EXPECT_TRUE(watch.Running()) << ReadFile(watchLog);
  EXPECT_EQ(ReadFile(log).find("notify status 2"), std::string::npos) << ReadFile(log);
  ASSERT_TRUE(watch.Signal(SIGTERM));
  int code = -1, sig = 0;
  ASSERT_TRUE(watch.Wait(kLimitMs, &code, &sig));
  EXPECT_EQ(code, 0);
  const std::string printed = ReadFile(watchLog);
  EXPECT_NE(printed.find("left out a malformed record of the notification of " + node + ": "
                         "the record of simulated@127.0.0.1:3493"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("other@10.0.0.2:3493 [302 ready] ups.status=OL"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("other@10.0.0.2:3493 [302 ready] ups.status=OB"), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Sanitizer"), std::string::npos) << printed;
}

TEST_F(UpsWatchQueryStandIn, NotificationThatCannotBeReadIsRefusedAndEndsWatch) {
  // An item before the first record belongs to no UPS.
  const std::string node = StartStandIn({"notify", "seq=1", "full=1", "no field",
                                         "ups=simulated@127.0.0.1:3493", "readiness=302"});
  Outcome outcome = Query({"watch"}, node);
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("the notification of " + node + " is malformed"), std::string::npos)
      << outcome.err;
  EXPECT_TRUE(outcome.out.empty()) << outcome.out;
  EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  // Refused with kWatchBadRequest, which ends the subscription at the node.
  const uint64_t start = e2e::NowMs();
  while (ReadFile(log).find("notify status") == std::string::npos &&
         e2e::NowMs() - start < kLimitMs) {
    e2e::SleepMs(20);
  }
  EXPECT_NE(ReadFile(log).find("notify status 2\n"), std::string::npos) << ReadFile(log);
}

}  // namespace
