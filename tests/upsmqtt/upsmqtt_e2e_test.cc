// End to end: two simulated UPSes both called "ups" on two upsd, the real
// upswatch watching both, the real upsmqtt publishing to a real mosquitto,
// and MQTT subscribers that come and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery_schema.h"
#include "stand_in_process.h"
#include "mqtt_rig.h"
#include "nats_server.h"
#include "payloads.h"
#include "temp_folder.h"
#include "upswatch/protocol.h"
#include "watch_test.h"

namespace {

using mqtttest::kLimitMs;
using mqtttest::Subscriber;
using MqttMessage = mqtttest::Message;

const upsmqtt::Topics kTopics{"upswatch", "homeassistant", "upsmqtt-e2e"};

// The program, started and stopped by the tests.
class Program {
 public:
  bool Start(const std::vector<std::string>& args, const e2e::Environment& env,
             const std::string& logPath) {
    log = logPath;
    std::vector<std::string> argv = {UPSMQTT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return process.Start(argv, env, log);
  }
  int Stop() {
    process.Signal(SIGTERM);
    int code = -1, sig = 0;
    if (!process.Wait(10000, &code, &sig)) {
      process.Signal(SIGKILL);
      process.Wait(10000, &code, &sig);
      return -1;
    }
    return code;
  }
  bool Kill() {
    process.Signal(SIGKILL);
    int code = -1, sig = 0;
    return process.Wait(10000, &code, &sig) && sig == SIGKILL;
  }
  bool Running() { return process.Running(); }
  pid_t Pid() const { return process.Pid(); }
  std::string Log() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the log holds text.
  bool WaitLog(const std::string& text) {
    const uint64_t start = e2e::NowMs();
    while (Log().find(text) == std::string::npos) {
      if (e2e::NowMs() - start > kLimitMs) return false;
      e2e::SleepMs(50);
    }
    return true;
  }

 private:
  e2e::Background process;
  std::string log;
};

nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// The retained messages a subscriber that connects now gets, by topic.
std::map<std::string, MqttMessage> Retained(uint16_t port, const std::vector<std::string>& patterns,
                                            size_t atLeast) {
  Subscriber late(port, patterns);
  std::map<std::string, MqttMessage> got;
  if (!late.Ready()) return got;
  late.WaitFor([&](const std::vector<MqttMessage>& messages) {
    size_t retained = 0;
    for (const MqttMessage& message : messages) retained += message.retained ? 1 : 0;
    return retained >= atLeast;
  });
  for (const MqttMessage& message : late.Messages()) {
    if (message.retained) got[message.topic] = message;
  }
  return got;
}

class UpsmqttEndToEnd : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    rig = new watchtest::WatchRig;
    broker = new mqtttest::Broker;
    program = new Program;
    ready = rig->Start({"--read-period-ms", "200"}) && broker->Start() && StartProgram();
    why = rig->Why() + broker->Why();
  }
  static void TearDownTestSuite() {
    if (program->Running()) {
      EXPECT_EQ(program->Stop(), 0) << "upsmqtt does not end with 0";
    }
    delete program;
    delete broker;
    delete rig;
  }

 protected:
  static bool StartProgram() {
    return program->Start({"--broker", "mqtt://127.0.0.1:" + std::to_string(broker->Port()),
                           "--client-id", kTopics.clientId, "--stats-interval-s", "1", "--node",
                           "UPSMqtt-e2e", "--remove-gone", "--lease-s", "6"},
                          rig->Env(), rig->Root() + "/upsmqtt.log");
  }
  void SetUp() override {
    ASSERT_TRUE(ready) << why;
    ids[0] = upsmqtt::DeviceId(rig->Key(0), System());
    ids[1] = upsmqtt::DeviceId(rig->Key(1), System());
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "upsmqtt's output:\n" << program->Log();
  }
  static std::string System() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    return upsmqtt::WatchSystem("UPSWatch", host);
  }
  // Waits for a state of UPS i that satisfies done, on a subscriber of its
  // state topic; the state in *last.
  bool WaitState(Subscriber& subscriber, int i,
                 const std::function<bool(const nlohmann::json&)>& done,
                 nlohmann::json* last = nullptr) {
    const std::string topic = kTopics.State(ids[i]);
    return subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
      for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (it->topic != topic) continue;
        const nlohmann::json state = Json(it->payload);
        if (state.is_discarded()) return false;
        if (last != nullptr) *last = state;
        return done(state);
      }
      return false;
    });
  }
  // Every config and state of the two UPSes, and the bridge's status, as a
  // subscriber that comes now gets them.
  // Waits until the bridge has published them all (a subscriber that
  // comes first gets them live, not retained).
  std::map<std::string, MqttMessage> Everything() {
    const std::vector<std::string> topics = {kTopics.Config(ids[0]), kTopics.Config(ids[1]),
                                             kTopics.State(ids[0]), kTopics.State(ids[1]),
                                             kTopics.BridgeStatus()};
    {
      Subscriber watcher(broker->Port(), topics);
      EXPECT_TRUE(watcher.Ready());
      EXPECT_TRUE(watcher.WaitFor([&](const std::vector<MqttMessage>& got) {
        std::set<std::string> seen;
        bool online = false;
        for (const MqttMessage& message : got) {
          seen.insert(message.topic);
          if (message.topic == kTopics.BridgeStatus()) online = message.payload == "online";
        }
        return seen.size() == topics.size() && online;
      })) << "the bridge did not publish everything";
    }
    return Retained(broker->Port(), topics, topics.size());
  }

  static inline watchtest::WatchRig* rig = nullptr;
  static inline mqtttest::Broker* broker = nullptr;
  static inline Program* program = nullptr;
  static inline bool ready = false;
  static inline std::string why;
  std::string ids[2];
};

TEST_F(UpsmqttEndToEnd, ALateSubscriberGetsEveryConfigAndStateAndIdsOutliveARestartOfAll) {
  auto check = [&](const std::map<std::string, MqttMessage>& got) {
    ASSERT_EQ(got.size(), 5u) << "retained: " << got.size();
    EXPECT_EQ(got.at(kTopics.BridgeStatus()).payload, "online");
    EXPECT_NE(ids[0], ids[1]) << "two servers' UPS 'ups' must be two devices";
    std::set<std::string> devices;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(rig->Key(i));
      const std::string config = got.at(kTopics.Config(ids[i])).payload;
      const std::vector<std::string> problems = schema::CheckConfig(config);
      EXPECT_TRUE(problems.empty()) << problems.front() << "\n" << config;
      devices.insert(Json(config)["dev"]["ids"][0].get<std::string>());
      const nlohmann::json state = Json(got.at(kTopics.State(ids[i])).payload);
      EXPECT_EQ(state["key"], rig->Key(i));
      EXPECT_EQ(state["ready"], true);
      watchtest::Record record;
      ASSERT_TRUE(rig->WaitSnapshot(
          i, [](const watchtest::Record&) { return true; }, kLimitMs, &record));
      EXPECT_EQ(state["vars"]["ups.status"], record.Variable("ups.status"));
      EXPECT_EQ(state["vars"]["battery.charge"], record.Variable("battery.charge"));
      EXPECT_TRUE(state.contains("outage")) << "the history's values";
    }
    EXPECT_EQ(devices.size(), 2u);
  };
  check(Everything());

  // Everything stops and starts again, the broker without its retained
  // messages: the same ids come back.
  ASSERT_EQ(program->Stop(), 0);
  EXPECT_EQ(Retained(broker->Port(), {kTopics.BridgeStatus()}, 1)[kTopics.BridgeStatus()].payload,
            "offline")
      << "a clean stop says offline";
  ASSERT_EQ(rig->StopProgram(), 0);
  ASSERT_TRUE(broker->Restart()) << broker->Why();
  ASSERT_TRUE(rig->RestartProgram()) << rig->Why();
  ASSERT_TRUE(StartProgram());
  check(Everything());
}

TEST_F(UpsmqttEndToEnd, OnBatteryAtUpsdGivesAStateAndAnEventWithTheHistorysSequence) {
  Subscriber subscriber(broker->Port(),
                        {kTopics.State(ids[1]), kTopics.Event(ids[1]), kTopics.Config(ids[1])});
  ASSERT_TRUE(subscriber.Ready());
  ASSERT_TRUE(rig->Control(1, "set ups.status OB"));
  nlohmann::json state;
  EXPECT_TRUE(WaitState(
      subscriber, 1, [](const nlohmann::json& s) { return s["vars"]["ups.status"] == "OB"; },
      &state))
      << state.dump();
  EXPECT_EQ(state["flags"], nlohmann::json::array({"OB"}));
  ASSERT_TRUE(subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
    for (const MqttMessage& message : got) {
      if (message.topic == kTopics.Event(ids[1]) && !message.retained &&
          Json(message.payload)["kind"] == "on_battery") {
        return true;
      }
    }
    return false;
  }));
  nlohmann::json event;
  for (const MqttMessage& message : subscriber.Messages()) {
    if (message.topic == kTopics.Event(ids[1])) event = Json(message.payload);
  }
  // The same event in UPSWatch's history, by its sequence number.
  watchtest::Reply history = rig->Probe().Ask(upswatch::WatchEventsCommand, {"max=1000"});
  ASSERT_EQ(history.status, upswatch::kWatchOk);
  uint64_t seq = 0;
  for (const watchtest::EventRecord& told : history.Read().events) {
    if (told.Get("kind") == "on_battery" && told.Get("ups") == rig->Key(1)) seq = told.seq;
  }
  ASSERT_NE(seq, 0u);
  EXPECT_EQ(event["seq"], seq);
  EXPECT_EQ(event["key"], rig->Key(1));

  ASSERT_TRUE(rig->Control(1, "set ups.status OL"));
  EXPECT_TRUE(WaitState(subscriber, 1,
                        [](const nlohmann::json& s) { return s["vars"]["ups.status"] == "OL"; }));
  // A change without events: one state, and no config, which did not change.
  const std::string charge =
      watchtest::FarCharge(state["vars"].value("battery.charge", std::string("50")));
  ASSERT_TRUE(rig->Control(1, "set battery.charge " + charge));
  EXPECT_TRUE(WaitState(subscriber, 1, [&](const nlohmann::json& s) {
    return s["vars"]["battery.charge"] == charge;
  }));
  EXPECT_EQ(subscriber.Count(kTopics.Config(ids[1])), 1u) << "only the retained config";
}

TEST_F(UpsmqttEndToEnd, HomeAssistantOnlineSendsTheConfigsAgain) {
  Subscriber subscriber(broker->Port(), {kTopics.Config(ids[0]), kTopics.Config(ids[1])});
  ASSERT_TRUE(subscriber.Ready());
  ASSERT_TRUE(subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
    return got.size() >= 2;  // the retained ones
  }));
  const size_t before[2] = {subscriber.Count(kTopics.Config(ids[0])),
                            subscriber.Count(kTopics.Config(ids[1]))};
  ASSERT_TRUE(subscriber.Publish(kTopics.HomeAssistantStatus(), "online", false));
  EXPECT_TRUE(subscriber.WaitFor([&](const std::vector<MqttMessage>&) { return true; }));
  EXPECT_TRUE(subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
    size_t fresh[2] = {0, 0};
    for (const MqttMessage& message : got) {
      for (int i = 0; i < 2; ++i) fresh[i] += message.topic == kTopics.Config(ids[i]) ? 1 : 0;
    }
    return fresh[0] > before[0] && fresh[1] > before[1];
  })) << "no configs after online";
  // Anything else on the status topic sends nothing.
  ASSERT_TRUE(subscriber.Publish(kTopics.HomeAssistantStatus(), "offline", false));
}

TEST_F(UpsmqttEndToEnd, AFrozenUpsdMakesOnlyItsUpsUnavailable) {
  Subscriber subscriber(broker->Port(), {kTopics.State(ids[0]), kTopics.State(ids[1])});
  ASSERT_TRUE(subscriber.Ready());
  ASSERT_TRUE(rig->Control(0, "freeze"));
  nlohmann::json frozen;
  EXPECT_TRUE(WaitState(
      subscriber, 0, [](const nlohmann::json& s) { return s["ready"] == false; }, &frozen));
  EXPECT_EQ(frozen["readiness"], 303);
  EXPECT_TRUE(frozen["problem"].is_string()) << frozen.dump();
  MqttMessage other;
  ASSERT_TRUE(subscriber.Latest(kTopics.State(ids[1]), &other));
  EXPECT_EQ(Json(other.payload)["ready"], true) << "the other UPS is still available";
  ASSERT_TRUE(rig->Control(0, "thaw"));
  EXPECT_TRUE(WaitState(subscriber, 0, [](const nlohmann::json& s) { return s["ready"] == true; }));
}

TEST_F(UpsmqttEndToEnd, ABrokerRestartGetsStatusConfigsAndTheLatestStates) {
  ASSERT_TRUE(broker->Stop());
  // A change while the broker is away.
  watchtest::Record before;
  ASSERT_TRUE(rig->WaitSnapshot(
      1, [](const watchtest::Record&) { return true; }, kLimitMs, &before));
  const std::string charge = watchtest::FarCharge(before.Variable("battery.charge"));
  ASSERT_TRUE(rig->Control(1, "set battery.charge " + charge));
  ASSERT_TRUE(rig->WaitSnapshot(
      1, [&](const watchtest::Record& r) { return r.Variable("battery.charge") == charge; },
      kLimitMs));
  ASSERT_TRUE(broker->StartAgain()) << broker->Why();

  const std::map<std::string, MqttMessage> got = Everything();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.at(kTopics.BridgeStatus()).payload, "online");
  for (int i = 0; i < 2; ++i) {
    watchtest::Record now;
    ASSERT_TRUE(rig->WaitSnapshot(
        i, [](const watchtest::Record&) { return true; }, kLimitMs, &now));
    const nlohmann::json state = Json(got.at(kTopics.State(ids[i])).payload);
    EXPECT_EQ(state["vars"]["battery.charge"], now.Variable("battery.charge")) << rig->Key(i);
    EXPECT_EQ(state["vars"]["ups.status"], now.Variable("ups.status")) << rig->Key(i);
  }
}

TEST_F(UpsmqttEndToEnd, RemoveGoneClearsOnlyThisBridgesDevicesNoLongerWatched) {
  // Left by an earlier run of this bridge, and by another bridge.
  const std::string ours = kTopics.Config("gone_ups_0badf00d");
  const std::string theirs = kTopics.Config("other_ups_0badf00d");
  const std::string oursState = kTopics.State("gone_ups_0badf00d");
  Subscriber publisher(broker->Port(), {ours, theirs, oursState});
  ASSERT_TRUE(publisher.Ready());
  ASSERT_TRUE(publisher.Publish(ours,
                                R"({"dev":{"ids":["gone_ups_0badf00d"]},"avty":[{"t":")" +
                                    kTopics.BridgeStatus() + R"("}],"cmps":{}})",
                                true));
  ASSERT_TRUE(publisher.Publish(oursState, R"({"ready":true})", true));
  ASSERT_TRUE(publisher.Publish(
      theirs, R"({"dev":{"ids":["other"]},"avty":[{"t":"elsewhere/bridge/x/status"}],"cmps":{}})",
      true));
  ASSERT_EQ(program->Stop(), 0);
  ASSERT_TRUE(StartProgram());
  EXPECT_TRUE(publisher.WaitFor([&](const std::vector<MqttMessage>& got) {
    bool config = false, state = false;
    for (const MqttMessage& message : got) {
      config = config || (message.topic == ours && message.payload.empty());
      state = state || (message.topic == oursState && message.payload.empty());
    }
    return config && state;
  })) << "the gone device's config and state are not cleared";
  const std::map<std::string, MqttMessage> left = Retained(broker->Port(), {ours, theirs}, 1);
  EXPECT_EQ(left.count(ours), 0u);
  EXPECT_EQ(left.count(theirs), 1u) << "another bridge's device was removed";
  EXPECT_EQ(Everything().size(), 5u) << "the watched UPSes stay";
  ASSERT_TRUE(publisher.Publish(theirs, "", true));
}

TEST_F(UpsmqttEndToEnd, UPSWatchGoneMakesEveryUpsUnavailableUntilItIsBack) {
  Subscriber subscriber(broker->Port(), {kTopics.State(ids[0]), kTopics.State(ids[1])});
  ASSERT_TRUE(subscriber.Ready());
  ASSERT_TRUE(rig->KillProgram());
  // Found at the next renewal, a third of the 6 s lease.
  for (int i = 0; i < 2; ++i) {
    nlohmann::json state;
    EXPECT_TRUE(WaitState(
        subscriber, i, [](const nlohmann::json& s) { return s["ready"] == false; }, &state))
        << state.dump();
    EXPECT_NE(state.value("problem", std::string()).find("UPSWatch"), std::string::npos)
        << state.dump();
  }
  ASSERT_TRUE(rig->RestartProgram()) << rig->Why();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        WaitState(subscriber, i, [](const nlohmann::json& s) { return s["ready"] == true; }));
  }
}

// Last: it leaves the bridge killed and starts it again.
TEST_F(UpsmqttEndToEnd, KillNineLeavesTheRetainedAvailabilityOffline) {
  ASSERT_EQ(Everything()[kTopics.BridgeStatus()].payload, "online");
  ASSERT_TRUE(program->Kill());
  // The broker sends the will when it finds the connection gone, at once for
  // a closed socket.
  Subscriber subscriber(broker->Port(), {kTopics.BridgeStatus()});
  ASSERT_TRUE(subscriber.Ready());
  EXPECT_TRUE(subscriber.WaitFor([](const std::vector<MqttMessage>& got) {
    return !got.empty() && got.back().payload == "offline";
  })) << "the last will did not come";
  EXPECT_EQ(Retained(broker->Port(), {kTopics.BridgeStatus()}, 1)[kTopics.BridgeStatus()].payload,
            "offline");
  ASSERT_TRUE(StartProgram());
  EXPECT_TRUE(subscriber.WaitFor([](const std::vector<MqttMessage>& got) {
    return !got.empty() && got.back().payload == "online";
  }));
}

// The history's values come in each notification's records: the bridge
// publishes them as they come, and asks UPSWatch nothing else (no list on
// its node's thread, which would hold every notification behind it).
TEST(UpsmqttStandIn, TheHistorysValuesComeWithTheNotificationsAlone) {
  const std::string root = testsupport::MakeTempFolder("upsmqtt-stand-in", testsupport::kIpcSocketRoom);
  ASSERT_FALSE(root.empty());
  e2e::Environment env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = root;
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Why();
  const std::string key = "ups@127.0.0.1:3493";
  const std::vector<std::string> head = {"ups=" + key, "description=Stand-in", "readiness=302",
                                         "age_ms=5", "var:ups.status=OB"};
  // A full notification, then one with an event; the derived values at the
  // end of each record, as UPSWatch sends them.
  std::vector<std::string> script = {"notify", "seq=1", "full=1"};
  script.insert(script.end(), head.begin(), head.end());
  script.insert(script.end(), {"transfers_to_battery=3", "on_battery_total_s=70",
                               "on_battery_since_ms=1767400000000", "last_transfer_ms=1767400000000",
                               "last_transfer_reason=input voltage out of range",
                               "last_outage_s=20", "history_degraded=0", "--", "seq=2", "full=0"});
  script.insert(script.end(), head.begin(), head.end());
  script.insert(script.end(), {"transfers_to_battery=4", "on_battery_total_s=71",
                               "on_battery_since_ms=1767400001000", "last_transfer_ms=1767400001000",
                               "last_transfer_reason=", "last_outage_s=20", "history_degraded=0",
                               "event=9", "time_ms=1767400001000", "ups=" + key, "kind=on_battery",
                               "detail=", "durable=1"});
  standin::StandInProcess watch;
  watch.Start(STAND_IN_PROGRAM, "UPSWatch", script, env, root + "/stand-in.log", kLimitMs);
  Subscriber subscriber(broker.Port(), {kTopics.base + "/+/state", kTopics.base + "/+/event"});
  ASSERT_TRUE(subscriber.Ready());
  Program program;
  ASSERT_TRUE(program.Start({"--broker", "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                             "--client-id", "upsmqtt-stand-in", "--node", "UPSMqtt-stand-in",
                             "--no-discovery"},
                            env, root + "/upsmqtt.log"));
  nlohmann::json state;
  const bool told = subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
    bool event = false;
    for (const MqttMessage& message : got) {
      const nlohmann::json payload = Json(message.payload);
      if (message.topic.size() > 6 && message.topic.compare(message.topic.size() - 6, 6, "/event") == 0) {
        event = payload.value("seq", 0) == 9;
      } else if (!payload.is_discarded()) {
        state = payload;
      }
    }
    return event && state.contains("outage") && state["outage"].value("transfers", 0) == 4;
  });
  EXPECT_TRUE(told) << state.dump() << "\n" << program.Log();
  EXPECT_EQ(state["outage"].value("last_outage_s", 0), 20) << state.dump();
  const std::string asked = standin::ReadFile(root + "/stand-in.log");
  EXPECT_NE(asked.find("notify status 0\nnotify status 0\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("asked "), std::string::npos) << "the bridge asked for more:\n" << asked;
  EXPECT_EQ(program.Stop(), 0);
  watch.Stop();
  testsupport::RemoveTempFolder(root);
}

// A UPSWatch of another machine, reached over a real nats-server: the
// bridge follows it by its qualified name, publishes its UPSes under that
// machine's name, and passes its events on.
TEST(UpsmqttNats, AWatchOfAnotherMachineIsFollowedOverNats) {
  const std::string root = testsupport::MakeTempFolder("upsmqtt-nats", testsupport::kIpcSocketRoom);
  ASSERT_FALSE(root.empty());
  ipctest::NatsServer nats;
  ASSERT_TRUE(nats.Start()) << nats.Why();
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Why();
  // Two machines: each its own IPC folder and system name, one server.
  auto machine = [&](const std::string& name) {
    e2e::Environment env = e2e::CleanEnvironment();
    env["WQXIPC_DIR"] = root + "/" + name;
    env["WQXIPC_SYSTEM_NAME"] = name;
    env["WQXIPC_NATS_URL"] = nats.Url();
    env["WQXIPC_NATS_INSECURE"] = "1";
    EXPECT_EQ(mkdir(env["WQXIPC_DIR"].c_str(), 0700), 0);
    return env;
  };
  const e2e::Environment watchHost = machine("watchhost"), bridgeHost = machine("bridgehost");
  const std::string key = "ups@127.0.0.1:3493";
  std::vector<std::string> script = {"notify", "seq=1", "full=1", "ups=" + key,
                                     "description=Far", "readiness=302", "age_ms=5",
                                     "var:ups.status=OB", "transfers_to_battery=1",
                                     "on_battery_total_s=3", "on_battery_since_ms=1767400000000",
                                     "last_transfer_ms=1767400000000", "last_transfer_reason=",
                                     "last_outage_s=0", "history_degraded=0", "event=5",
                                     "time_ms=1767400000000", "ups=" + key, "kind=on_battery",
                                     "detail=", "durable=1"};
  standin::StandInProcess watch;
  watch.Start(STAND_IN_PROGRAM, "UPSWatch", script, watchHost, root + "/stand-in.log", kLimitMs);
  const std::string id = upsmqtt::DeviceId(key, upsmqtt::WatchSystem("UPSWatch::watchhost", ""));
  Subscriber subscriber(broker.Port(), {kTopics.State(id), kTopics.Event(id), kTopics.Config(id)});
  ASSERT_TRUE(subscriber.Ready());
  Program program;
  ASSERT_TRUE(program.Start({"--broker", "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                             "--client-id", kTopics.clientId, "--node", "UPSMqtt-nats",
                             "--watch-node", "UPSWatch::watchhost"},
                            bridgeHost, root + "/upsmqtt.log"));
  const bool told = subscriber.WaitFor([&](const std::vector<MqttMessage>& got) {
    bool state = false, event = false, config = false;
    for (const MqttMessage& message : got) {
      const nlohmann::json payload = Json(message.payload);
      state = state || (message.topic == kTopics.State(id) && payload.value("key", "") == key &&
                        payload["vars"].value("ups.status", "") == "OB");
      event = event || (message.topic == kTopics.Event(id) && payload.value("seq", 0) == 5);
      config = config || (message.topic == kTopics.Config(id) &&
                          schema::CheckConfig(message.payload).empty());
    }
    return state && event && config;
  });
  EXPECT_TRUE(told) << "device " << id << "\n" << program.Log();
  EXPECT_EQ(program.Stop(), 0);
  watch.Stop();
  testsupport::RemoveTempFolder(root);
}

// TLS with a throwaway CA: the right CA connects, a broker certificate that
// another CA signed is refused and said why.
TEST(UpsmqttTls, TheRightCaConnectsAndAWrongCertificateIsRefused) {
  std::string why;
  const std::string dir = testsupport::MakeTempFolder("upsmqtt-tls", 0, &why);
  ASSERT_FALSE(dir.empty()) << why;
  ASSERT_TRUE(mqtttest::MakeCertificates(dir, &why)) << why;
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start(dir)) << broker.Why();
  ASSERT_EQ(mkdir((dir + "/ipc").c_str(), 0700), 0);
  e2e::Environment env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = dir + "/ipc";
  const struct {
    const char* ca;
    const char* version;
    bool connects;
  } rows[] = {{"ca.pem", "5", true}, {"ca.pem", "3.1.1", true}, {"other-ca.pem", "5", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ca) + " MQTT " + row.version);
    const std::string client = std::string("tls-") + (row.connects ? "good-" : "bad-") +
                               (row.version[0] == '5' ? "5" : "311");
    upsmqtt::Topics topics{"upswatch", "homeassistant", client};
    Subscriber subscriber(broker.Port(), {topics.BridgeStatus()});
    ASSERT_TRUE(subscriber.Ready());
    Program program;
    ASSERT_TRUE(program.Start({"--broker", "mqtts://127.0.0.1:" + std::to_string(broker.TlsPort()),
                               "--tls-ca", dir + "/" + row.ca, "--client-id", client,
                               "--mqtt-version", row.version, "--node", "UPSMqtt-" + client},
                              env, dir + "/" + client + ".log"));
    if (row.connects) {
      EXPECT_TRUE(subscriber.WaitFor([](const std::vector<MqttMessage>& got) {
        return !got.empty() && got.back().payload == "online";
      })) << program.Log()
          << broker.Log();
    } else {
      EXPECT_TRUE(program.WaitLog("certificate verify failed")) << program.Log();
      EXPECT_TRUE(subscriber.Messages().empty()) << "published through a broker it should refuse";
    }
    EXPECT_EQ(program.Stop(), 0) << program.Log();
  }
  e2e::Run({"/bin/rm", "-rf", dir}, e2e::CleanEnvironment());
}

}  // namespace
