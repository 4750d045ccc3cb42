// End to end: what upswatch answers to list, snapshot and subscribe requests
// for two UPSes of one name, to malformed requests, and to more subscribers
// than it takes; and that the program keeps a upsd password it holds out of
// core dumps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_upsd.h"
#include "temp_folder.h"
#include "watch_test.h"

namespace watchtest {
namespace {

using namespace upswatch;

// Beside the two UPSes of one name, one of a name of its own that is never
// reached (nothing listens on port 1), given with a host in mixed case.
constexpr const char* kGhostGiven = "ghost@LocalHost:1";
constexpr const char* kGhost = "ghost@localhost:1";

struct RequestsConfig {
  static std::vector<std::string> Options() {
    return {"--read-period-ms", "200", "--max-subscribers", "3"};
  }
  static std::vector<std::string> ExtraKeys() { return {kGhostGiven}; }
};

using UpsWatchRequests = RigTest<RequestsConfig>;

constexpr uint32_t kCap = 3;

TEST_F(UpsWatchRequests, ListNamesTwoUpsesOfOneNameByDistinctKeysInConfigurationOrder) {
  // The unreachable one has its problem once the first attempt has failed.
  Message message;
  const uint64_t start = e2e::NowMs();
  do {
    Reply list = rig->Probe().Ask(WatchListCommand);
    ASSERT_EQ(list.status, kWatchOk);
    message = list.Read();
    const Record* ghost = message.Find(kGhost);
    if (ghost != nullptr && !ghost->Get("problem").empty()) break;
    e2e::SleepMs(100);
  } while (e2e::NowMs() - start < kChangeLimitMs);
  EXPECT_TRUE(message.wellFormed);
  EXPECT_TRUE(message.head.empty());
  ASSERT_EQ(message.Keys(), (std::vector<std::string>{rig->Key(0), rig->Key(1), kGhost}));
  EXPECT_NE(rig->Key(0), rig->Key(1));
  for (const Record& record : message.records) {
    SCOPED_TRACE(record.key);
    EXPECT_TRUE(record.Variables().empty()) << "a list carries no variables";
    if (record.key == kGhost) {
      EXPECT_EQ(record.Get("readiness"), "303");
      EXPECT_TRUE(record.Has("age_ms"));
      EXPECT_EQ(record.Get("age_ms"), "") << "never read";
      EXPECT_FALSE(record.Get("problem").empty());
      continue;
    }
    EXPECT_EQ(record.Get("description"), "Simulated UPS");
    EXPECT_EQ(record.Get("readiness"), "302");
    uint64_t age = 0;
    EXPECT_TRUE(ParseDecimal(record.Get("age_ms"), UINT64_MAX, &age)) << record.Get("age_ms");
    EXPECT_FALSE(record.Has("problem")) << record.Get("problem");
  }
}

TEST_F(UpsWatchRequests, SnapshotResolvesFullKeysAndRefusesAmbiguousOrUnknownNames) {
  const std::string k0 = rig->Key(0), k1 = rig->Key(1);
  struct Case {
    std::string label;
    std::vector<std::string> items;
    uint32_t status;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"no ups field: every UPS", {}, kWatchOk, {k0, k1, kGhost}},
      {"a full key", {"ups=" + k0}, kWatchOk, {k0}},
      {"the other full key", {"ups=" + k1}, kWatchOk, {k1}},
      {"a bare name that two UPSes have", {"ups=ups"}, kWatchAmbiguousUps, {}},
      {"no port means 3493, which is not watched", {"ups=ups@127.0.0.1"}, kWatchUnknownUps, {}},
      {"a name nobody has", {"ups=nobody"}, kWatchUnknownUps, {}},
      {"another name on a watched port", {"ups=other@127.0.0.1:" + rig->Port(0)},
       kWatchUnknownUps, {}},
      {"one known and one unknown", {"ups=" + k0, "ups=nobody"}, kWatchUnknownUps, {}},
      {"a bare name that one UPS has", {"ups=ghost"}, kWatchOk, {kGhost}},
      {"a host in capitals", {"ups=ghost@LOCALHOST:1"}, kWatchOk, {kGhost}},
      {"a name and host without the port", {"ups=ghost@localhost"}, kWatchUnknownUps, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply snapshot = rig->Probe().Ask(WatchSnapshotCommand, c.items);
    EXPECT_EQ(snapshot.status, c.status);
    if (c.status != kWatchOk) continue;
    Message message = snapshot.Read();
    EXPECT_TRUE(message.wellFormed);
    EXPECT_EQ(message.Keys(), c.keys);
    for (const Record& record : message.records) {
      if (record.key == kGhost) {
        EXPECT_EQ(record.Get("readiness"), "303");
        EXPECT_TRUE(record.Variables().empty());
        continue;
      }
      EXPECT_EQ(record.Get("readiness"), "302");
      EXPECT_EQ(record.Variable("ups.status"), "OL");
      EXPECT_EQ(record.Variable("device.model"), "Simulated 1500 LCD");
    }
  }
}

TEST_F(UpsWatchRequests, SnapshotGivesTheVariablesThatMatchInUpsdsOrder) {
  Reply all = rig->Probe().Ask(WatchSnapshotCommand, {"ups=" + rig->Key(1)});
  ASSERT_EQ(all.status, kWatchOk);
  ASSERT_EQ(all.Read().records.size(), 1u);
  const Fields every = all.Read().records[0].Variables();
  ASSERT_GT(every.size(), 20u);
  auto matching = [&every](const std::vector<std::string>& patterns) {
    std::vector<std::string> names;
    for (const auto& [name, value] : every) {
      for (const std::string& pattern : patterns) {
        if (PatternMatches(pattern, name)) {
          names.push_back(name);
          break;
        }
      }
    }
    return names;
  };
  const std::vector<std::vector<std::string>> patternSets = {
      {"battery.charge"}, {"battery.*"}, {"*"}, {"ups.status", "battery.charge"},
      {"battery.*", "battery.charge"}, {"no.such.variable"}};
  for (const auto& patterns : patternSets) {
    std::vector<std::string> items = {"ups=" + rig->Key(1)};
    for (const std::string& pattern : patterns) items.push_back("var=" + pattern);
    SCOPED_TRACE(items.back());
    Reply snapshot = rig->Probe().Ask(WatchSnapshotCommand, items);
    ASSERT_EQ(snapshot.status, kWatchOk);
    Message message = snapshot.Read();
    ASSERT_EQ(message.records.size(), 1u);
    const Record& record = message.records[0];
    EXPECT_EQ(Names(record.Variables()), matching(patterns));
    // The record's own fields come whatever the patterns.
    EXPECT_EQ(record.Get("readiness"), "302");
    EXPECT_TRUE(record.Has("description"));
    EXPECT_TRUE(record.Has("age_ms"));
  }
  Reply charge = rig->Probe().Ask(WatchSnapshotCommand, {"ups=" + rig->Key(1), "var=battery.charge"});
  ASSERT_EQ(charge.Read().records.size(), 1u);
  EXPECT_EQ(charge.Read().records[0].Variables(), (Fields{{"battery.charge", "100"}}));
}

TEST_F(UpsWatchRequests, SubscribeResolvesKeysAsSnapshotDoes) {
  WatchClient client(UniqueName("keys"));
  ASSERT_TRUE(client.Registered());
  EXPECT_EQ(client.Ask(WatchSubscribeCommand, {"ups=ups"}).status, kWatchAmbiguousUps);
  EXPECT_EQ(client.Ask(WatchSubscribeCommand, {"ups=ups@127.0.0.1"}).status, kWatchUnknownUps);

  Reply subscribed = client.Ask(WatchSubscribeCommand, {"ups=" + rig->Key(1), "var=ups.*"});
  ASSERT_EQ(subscribed.status, kWatchOk);
  EXPECT_EQ(subscribed.Read().head, (Fields{{"lease_s", std::to_string(kDefaultLeaseS)}}));
  ASSERT_TRUE(client.WaitForCount(1, kChangeLimitMs));
  // Only the subscription that was taken notifies.
  e2e::SleepMs(500);
  std::vector<Notification> got = client.Notifications();
  ASSERT_EQ(got.size(), 1u);
  ExpectSequence(got);
  EXPECT_TRUE(got[0].full);
  ASSERT_EQ(got[0].body.Keys(), (std::vector<std::string>{rig->Key(1)}));
  const Record& record = got[0].body.records[0];
  EXPECT_EQ(record.Get("readiness"), "302");
  for (const auto& [name, value] : record.Variables()) EXPECT_EQ(name.rfind("ups.", 0), 0u) << name;
  EXPECT_EQ(record.Variable("ups.status"), "OL");
  EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchRequests, MalformedRequestsAreRefusedAndChangeNothing) {
  WatchClient hostile(UniqueName("hostile"));
  WatchClient renewer(UniqueName("renewer"));
  ASSERT_TRUE(hostile.Registered() && renewer.Registered());
  // A subscription that a refused renewal must leave as it is.
  ASSERT_EQ(renewer.Ask(WatchSubscribeCommand, {"ups=" + rig->Key(0), "var=ups.status"}).status,
            kWatchOk);
  ASSERT_TRUE(renewer.WaitForCount(1, kChangeLimitMs));

  const std::string k0 = rig->Key(0);
  const std::vector<std::string> many(600, "var=battery.charge");
  struct Case {
    const char* label;
    uint32_t code;
    std::vector<std::string> items;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"an item without '='", WatchSnapshotCommand, {"upsnoequals"}, kWatchBadRequest},
      {"an empty item", WatchSnapshotCommand, {std::string()}, kWatchBadRequest},
      {"an empty field name", WatchSnapshotCommand, {"=ups"}, kWatchBadRequest},
      {"a NUL inside an item", WatchSnapshotCommand, {std::string("ups=u\0ps", 8)},
       kWatchBadRequest},
      {"a NUL at the end of an item", WatchSnapshotCommand, {std::string("var=ups.status\0", 15)},
       kWatchBadRequest},
      {"an unknown field", WatchSnapshotCommand, {"colour=red"}, kWatchBadRequest},
      {"an unknown field beside good ones", WatchSubscribeCommand, {"ups=" + k0, "colour=red"},
       kWatchBadRequest},
      {"lease 0", WatchSubscribeCommand, {"lease_s=0"}, kWatchBadRequest},
      {"lease below the least", WatchSubscribeCommand, {"lease_s=4"}, kWatchBadRequest},
      {"lease above the most", WatchSubscribeCommand, {"lease_s=3601"}, kWatchBadRequest},
      {"lease 99999", WatchSubscribeCommand, {"lease_s=99999"}, kWatchBadRequest},
      {"lease not a number", WatchSubscribeCommand, {"lease_s=abc"}, kWatchBadRequest},
      {"lease with a sign", WatchSubscribeCommand, {"lease_s=+10"}, kWatchBadRequest},
      {"lease empty", WatchSubscribeCommand, {"lease_s="}, kWatchBadRequest},
      {"lease given twice", WatchSubscribeCommand, {"lease_s=10", "lease_s=10"}, kWatchBadRequest},
      {"600 items", WatchSnapshotCommand, many, kWatchBadRequest},
      {"600 items in a subscription", WatchSubscribeCommand, many, kWatchBadRequest},
      {"a star inside a pattern", WatchSnapshotCommand, {"var=a*b"}, kWatchBadRequest},
      {"a star inside a subscribed pattern", WatchSubscribeCommand, {"var=a*b"},
       kWatchBadRequest},
      {"an empty pattern", WatchSnapshotCommand, {"var="}, kWatchBadRequest},
      {"a pattern with a space", WatchSnapshotCommand, {"var=battery charge"}, kWatchBadRequest},
      {"a pattern over its bound", WatchSnapshotCommand,
       {"var=" + std::string(kMaxPatternBytes + 1, 'b')}, kWatchBadRequest},
      {"an item over its bound", WatchSnapshotCommand, {"var=" + std::string(2000, 'b')},
       kWatchBadRequest},
      {"an unknown code", 0x5199, {}, kWatchUnknownCommand},
      {"an unknown code with items", 0x1234, {"ups=" + k0}, kWatchUnknownCommand},
      {"the code that only UPSWatch sends", WatchNotifyCommand, {"seq=1", "full=1"},
       kWatchUnknownCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hostile.AskRaw(c.code, c.items).status, c.status);
  }
  // A refused renewal, with another filter, of a subscription that stands.
  EXPECT_EQ(renewer.Ask(WatchSubscribeCommand, {"var=battery.*", "lease_s=abc"}).status,
            kWatchBadRequest);

  // The node goes on serving.
  Reply list = hostile.Ask(WatchListCommand);
  EXPECT_EQ(list.status, kWatchOk);
  EXPECT_EQ(list.Read().Keys(), (std::vector<std::string>{rig->Key(0), rig->Key(1), kGhost}));
  // A subscription that was taken would have its full notification at once.
  e2e::SleepMs(1500);
  EXPECT_EQ(hostile.NotificationCount(), 0u) << "a refused subscription was taken";
  EXPECT_EQ(renewer.NotificationCount(), 1u) << "a refused renewal replaced the filters";
  EXPECT_EQ(renewer.Ask(WatchUnsubscribeCommand).status, kWatchOk);
  EXPECT_EQ(hostile.Ask(WatchUnsubscribeCommand).status, kWatchOk) << "ends nothing, still 0";
}

TEST_F(UpsWatchRequests, RequestsAtTheBoundsAreTaken) {
  WatchClient client(UniqueName("bounds"));
  ASSERT_TRUE(client.Registered());
  const std::vector<std::string> most(kMaxRequestItems, "var=battery.charge");
  EXPECT_EQ(client.Ask(WatchSnapshotCommand, most).status, kWatchOk);
  Reply longest = client.Ask(WatchSnapshotCommand, {"var=" + std::string(kMaxPatternBytes, 'b')});
  EXPECT_EQ(longest.status, kWatchOk);
  for (uint32_t lease : {kMinLeaseS, kMaxLeaseS}) {
    Reply subscribed = client.Ask(WatchSubscribeCommand, {"lease_s=" + std::to_string(lease)});
    EXPECT_EQ(subscribed.status, kWatchOk) << lease;
    EXPECT_EQ(subscribed.Read().Head("lease_s"), std::to_string(lease));
  }
  EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchRequests, TheSubscriberCapHoldsAndAnEndedSubscriptionFreesItsPlace) {
  std::vector<std::unique_ptr<WatchClient>> clients;
  for (uint32_t i = 0; i <= kCap; ++i) {
    clients.push_back(std::make_unique<WatchClient>(UniqueName("cap")));
    ASSERT_TRUE(clients.back()->Registered());
  }
  const std::vector<std::string> filter = {"ups=" + rig->Key(0), "var=ups.status"};
  for (uint32_t i = 0; i < kCap; ++i) {
    EXPECT_EQ(clients[i]->Ask(WatchSubscribeCommand, filter).status, kWatchOk) << i;
  }
  WatchClient& extra = *clients[kCap];
  EXPECT_EQ(extra.Ask(WatchSubscribeCommand, filter).status, kWatchTooManySubscribers);
  // A renewal is no new subscriber.
  EXPECT_EQ(clients[0]->Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  EXPECT_EQ(clients[1]->Ask(WatchUnsubscribeCommand).status, kWatchOk);
  EXPECT_EQ(clients[1]->Ask(WatchUnsubscribeCommand).status, kWatchOk) << "a second time";
  EXPECT_EQ(extra.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_TRUE(extra.WaitForCount(1, kChangeLimitMs));
  EXPECT_TRUE(extra.Notifications()[0].full);
  for (auto& client : clients) EXPECT_EQ(client->Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchRequests, AFloodOfSubscribersBeyondTheCapIsRefusedCleanly) {
  constexpr size_t kFlood = 12;
  std::vector<std::unique_ptr<WatchClient>> clients;
  for (size_t i = 0; i < kFlood; ++i) {
    clients.push_back(std::make_unique<WatchClient>(UniqueName("flood")));
    ASSERT_TRUE(clients.back()->Registered());
  }
  // All at once, each from a thread of its own.
  std::vector<uint32_t> statuses(kFlood, 0xFFFFFFFFu);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kFlood; ++i) {
    threads.emplace_back([&, i] { statuses[i] = clients[i]->Ask(WatchSubscribeCommand).status; });
  }
  for (std::thread& thread : threads) thread.join();
  size_t taken = 0;
  for (size_t i = 0; i < kFlood; ++i) {
    if (statuses[i] == kWatchOk) {
      ++taken;
    } else {
      EXPECT_EQ(statuses[i], kWatchTooManySubscribers) << i;
    }
  }
  EXPECT_EQ(taken, kCap);

  EXPECT_EQ(rig->Probe().Ask(WatchListCommand).status, kWatchOk);
  for (size_t i = 0; i < kFlood; ++i) {
    if (statuses[i] == kWatchOk) {
      EXPECT_TRUE(clients[i]->WaitForCount(1, kChangeLimitMs)) << i;
    }
  }
  e2e::SleepMs(500);
  for (size_t i = 0; i < kFlood; ++i) {
    EXPECT_EQ(clients[i]->NotificationCount(), statuses[i] == kWatchOk ? 1u : 0u) << i;
  }
  for (auto& client : clients) EXPECT_EQ(client->Ask(WatchUnsubscribeCommand).status, kWatchOk);
  // Every place is free again.
  WatchClient after(UniqueName("after-flood"));
  EXPECT_EQ(after.Ask(WatchSubscribeCommand).status, kWatchOk);
  EXPECT_EQ(after.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

// The kernel gives the /proc files of a process that is not dumpable to
// root: a process of another user (root included) sees that owner, and one
// of its own user can no longer read its memory.
TEST(UpsWatchSecrets, WhileItHoldsTheUpsdPasswordTheProgramIsNotDumpable) {
  const std::string root =
      testsupport::MakeTempFolder("upswatch-secret", 0, nullptr, geteuid() == 0);
  ASSERT_FALSE(root.empty());
  // As root the program runs as nobody, so that the owner tells.
  const bool asRoot = geteuid() == 0;
  const uid_t runAs = asRoot ? 65534 : geteuid();
  std::vector<std::string> launcher;
  if (asRoot) {
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  e2e::Environment env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = root + "/ipc";
  std::vector<std::string> probe = launcher;
  probe.insert(probe.end(), {UPSWATCH_PROGRAM, "--help"});
  if (asRoot && e2e::Run(probe, env).exitCode != 0) {
    e2e::Run({"/bin/rm", "-rf", root}, env);
    GTEST_SKIP() << "the program cannot be run as nobody here (setpriv, or the build folder "
                    "is closed to others)";
  }

  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"}};
  lists.password = "s3cret";
  ASSERT_TRUE(upsd.Start(lists));
  const std::string password = root + "/password";
  std::ofstream(password) << "s3cret\n";
  ASSERT_EQ(chmod(password.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((root + "/ipc").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/state").c_str(), 0700), 0);
  if (asRoot) {
    for (const std::string& path : {root, password, root + "/ipc", root + "/state"}) {
      ASSERT_EQ(chown(path.c_str(), runAs, runAs), 0) << path;
    }
  }

  for (const bool withPassword : {true, false}) {
    SCOPED_TRACE(withPassword ? "with a password" : "without one");
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {UPSWATCH_PROGRAM, "ups@127.0.0.1:" + std::to_string(upsd.Port()),
                             "--node", UniqueName("SecretWatch"), "--state-dir", root + "/state"});
    if (withPassword) argv.insert(argv.end(), {"--user", "monitor", "--password-file", password});
    const std::string log = root + (withPassword ? "/with.log" : "/without.log");
    e2e::Background program;
    ASSERT_TRUE(program.Start(argv, env, log));
    const auto text = [&] {
      std::ifstream file(log);
      std::stringstream read;
      read << file.rdbuf();
      return read.str();
    };
    const uint64_t start = e2e::NowMs();
    while (text().find("serving as") == std::string::npos && program.Running() &&
           e2e::NowMs() - start < kStartLimitMs) {
      e2e::SleepMs(20);
    }
    ASSERT_TRUE(program.Running()) << text();
    struct stat info {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(program.Pid()) + "/environ").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, withPassword ? 0u : runAs) << text();
    ASSERT_TRUE(program.Signal(SIGTERM));
    int code = -1, sig = 0;
    ASSERT_TRUE(program.Wait(kStartLimitMs, &code, &sig));
    EXPECT_EQ(code, 0) << text();
  }
  e2e::Run({"/bin/rm", "-rf", root}, env);
}

}  // namespace
}  // namespace watchtest
