// The bridge and its broker link in this process, on this thread's queue,
// against a real mosquitto that stops reading (SIGSTOP): what waits stays
// bounded, what is dropped is counted, and once the broker reads again the
// newest state of every UPS arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge.h"
#include "mqtt_link.h"
#include "mqtt_rig.h"
#include "platform/thread_queue.h"

namespace upsmqtt {
namespace {

using mqtttest::kLimitMs;
using upswatch_client::Notification;
using upswatch_client::UpsRecord;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::string> logged;
void Keep(const std::string& line) { logged.push_back(line); }

// Runs this thread's queue until done() holds, at most limitMs.
template <typename Done>
bool PumpUntil(Done done, uint32_t limitMs = kLimitMs) {
  const uint64_t start = e2e::NowMs();
  platform::ThreadMessage msg;
  while (!done()) {
    if (e2e::NowMs() - start > limitMs) return false;
    if (platform::WaitMessage(&msg, 20) == 1) platform::DispatchMessage(&msg);
  }
  return true;
}

// Runs what is due now, without waiting.
void PumpNow() {
  platform::ThreadMessage msg;
  while (platform::WaitMessage(&msg, 0) == 1) platform::DispatchMessage(&msg);
}

UpsRecord Record(const std::string& key, int step) {
  UpsRecord record;
  record.key = key;
  record.description = "Backlog UPS";
  record.readiness = 302;
  record.ageMs = 0;
  record.variables = {{"ups.status", "OL"},
                      {"battery.charge", std::to_string(step % 100)},
                      {"test.step", std::to_string(step)}};
  // A state of some kilobytes, as a UPS with many variables gives.
  for (int i = 0; i < 60; ++i) {
    record.variables.push_back({"test.filler." + std::to_string(i), std::string(40, 'x')});
  }
  return record;
}

// A broker of its own, and the bridge and its link on this thread.
class UpsmqttBacklog : public ::testing::Test {
 protected:
  // Starts both and waits for the session; the options' topics and system
  // are the fixture's.
  void Connect(BridgeOptions options, size_t maxQueuedBytes) {
    ASSERT_TRUE(broker.Start()) << broker.Why();
    options.topics = topics;
    options.system = "test";
    options.version = "0";
    bridge = std::make_unique<Bridge>(options, &Keep);
    LinkSettings settings;
    settings.host = "127.0.0.1";
    settings.port = broker.Port();
    settings.clientId = topics.clientId;
    settings.willTopic = topics.BridgeStatus();
    settings.maxQueuedBytes = maxQueuedBytes;
    link = std::make_unique<MqttLink>(settings, bridge.get());
    bridge->SetLink(link.get());
    std::string error;
    ASSERT_TRUE(link->Start(&error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return link->Connected(); })) << broker.Log();
  }
  void TearDown() override {
    if (link != nullptr) link->Stop("offline");
  }

  mqtttest::Broker broker;
  const Topics topics{"upswatch", "homeassistant", "backlog-test"};
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<MqttLink> link;
};

TEST_F(UpsmqttBacklog, ABrokerThatStopsReadingHoldsABoundAndGetsTheNewestStateAfter) {
  BridgeOptions options;
  const size_t bound = 64 * 1024;
  Connect(options, bound);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> keys = {"ups@10.0.0.1:3493", "ups@10.0.0.2:3493"};
  mqtttest::Subscriber subscriber(broker.Port(), {"upswatch/#"});
  ASSERT_TRUE(subscriber.Ready());
  Notification first;
  first.sequence = 1;
  first.full = true;
  for (const std::string& key : keys) first.records.push_back(Record(key, 0));
  bridge->OnNotification(first);
  ASSERT_TRUE(PumpUntil([&] { return link->QueuedBytes() == 0; }));

  // The broker stops reading: the kernel's buffers fill, then the link's
  // bound; after that, states replace states and the oldest events go.
  ASSERT_TRUE(broker.Freeze());
  const long rssBefore = mqtttest::RssKiB(getpid());
  constexpr int kChanges = 4000;
  for (int step = 1; step <= kChanges; ++step) {
    Notification change;
    change.sequence = static_cast<uint64_t>(step) + 1;
    change.records.push_back(Record(keys[step % 2], step));
    upswatch_client::EventRecord event;
    event.seq = static_cast<uint64_t>(step);
    event.key = keys[step % 2];
    event.kind = "alarm";
    event.detail = std::string(200, 'e');
    change.events.push_back(event);
    bridge->OnNotification(change);
    PumpNow();
    ASSERT_LE(link->QueuedBytes(), bound + 8 * 1024);
    ASSERT_LE(bridge->PendingEvents(), size_t{256});
  }
  const long rssAfter = mqtttest::RssKiB(getpid());
  const BridgeCounters held = bridge->Counters();
  EXPECT_GT(held.statesReplaced, 0u) << "the link never filled";
  EXPECT_GT(held.eventsDropped, 0u);
  EXPECT_EQ(held.eventsPublished + held.eventsDropped + bridge->PendingEvents(),
            static_cast<uint64_t>(kChanges))
      << "every event is published, dropped or waiting";
  // About 20 MB went through the bridge; what it holds stays near the bound.
  // AddressSanitizer keeps freed memory in quarantine, so its builds show
  // the bounds above only.
  if (!kSanitized) {
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "KiB grown while the broker did not read";
  }
  bool told = false;
  for (const std::string& line : logged) told = told || line.find("slower") != std::string::npos;
  EXPECT_TRUE(told) << "the backlog is not told";

  // Reading again: the newest state of both UPSes arrives, and the rest.
  ASSERT_TRUE(broker.Thaw());
  const auto stepOf = [&](const std::string& key) {
    mqtttest::Message latest;
    if (!subscriber.Latest(topics.State(DeviceId(key, "test")), &latest)) return -1;
    const nlohmann::json state = nlohmann::json::parse(latest.payload, nullptr, false);
    if (state.is_discarded()) return -2;
    return std::stoi(state["vars"].value("test.step", std::string("-3")));
  };
  EXPECT_TRUE(PumpUntil([&] {
    return stepOf(keys[0]) == kChanges && stepOf(keys[1]) == kChanges - 1 &&
           bridge->PendingEvents() == 0 && link->QueuedBytes() == 0;
  })) << stepOf(keys[0])
      << " " << stepOf(keys[1]) << " pending " << bridge->PendingEvents();
  EXPECT_EQ(bridge->Counters().eventsPublished + bridge->Counters().eventsDropped,
            static_cast<uint64_t>(kChanges));
  // The counters are published for anyone to read.
  bridge->PublishStats();
  EXPECT_TRUE(subscriber.WaitFor([&](const std::vector<mqtttest::Message>& got) {
    for (const mqtttest::Message& message : got) {
      if (message.topic != topics.BridgeStats()) continue;
      const nlohmann::json stats = nlohmann::json::parse(message.payload, nullptr, false);
      if (!stats.is_discarded() && stats["events_dropped"] == bridge->Counters().eventsDropped &&
          stats["states_replaced"] == bridge->Counters().statesReplaced) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(UpsmqttBacklog, EventsNotAcknowledgedWhenTheSessionEndsGoAgainInTheNext) {
  BridgeOptions options;
  options.discovery = false;
  Connect(options, 1024 * 1024);
  ASSERT_FALSE(HasFatalFailure());

  // Handed over while the broker does not read, then the broker is gone.
  ASSERT_TRUE(broker.Freeze());
  constexpr int kEvents = 20;
  Notification change;
  change.sequence = 1;
  change.full = true;
  change.records.push_back(Record("ups@10.0.0.1:3493", 1));
  for (int i = 1; i <= kEvents; ++i) {
    upswatch_client::EventRecord event;
    event.seq = static_cast<uint64_t>(i);
    event.key = "ups@10.0.0.1:3493";
    event.kind = i % 2 ? "on_battery" : "on_battery_cleared";
    change.events.push_back(event);
  }
  bridge->OnNotification(change);
  PumpNow();
  ASSERT_EQ(bridge->PendingEvents(), 0u) << "all handed to the link";
  ASSERT_TRUE(broker.Kill());
  ASSERT_TRUE(PumpUntil([&] { return !link->Connected(); }));
  EXPECT_EQ(bridge->Counters().eventsResent, static_cast<uint64_t>(kEvents));
  EXPECT_EQ(bridge->PendingEvents(), static_cast<size_t>(kEvents));

  // A new broker, a subscriber before the bridge's next attempt (which only
  // this thread runs): every event arrives, in order.
  ASSERT_TRUE(broker.StartAgain()) << broker.Why();
  mqtttest::Subscriber subscriber(broker.Port(),
                                  {topics.Event(DeviceId("ups@10.0.0.1:3493", "test"))});
  ASSERT_TRUE(subscriber.Ready());
  ASSERT_TRUE(PumpUntil([&] { return subscriber.Messages().size() >= kEvents; }));
  const std::vector<mqtttest::Message> got = subscriber.Messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(nlohmann::json::parse(got[i].payload, nullptr, false)["seq"], i + 1);
  }
  EXPECT_EQ(bridge->Counters().eventsDropped, 0u);
}

TEST_F(UpsmqttBacklog, AVariableThatGoesLeavesTheConfigAsItWas) {
  Connect(BridgeOptions(), 1024 * 1024);
  ASSERT_FALSE(HasFatalFailure());
  const std::string key = "ups@10.0.0.1:3493";
  const std::string config = topics.Config(DeviceId(key, "test"));
  const std::string state = topics.State(DeviceId(key, "test"));
  mqtttest::Subscriber subscriber(broker.Port(), {config, state});
  ASSERT_TRUE(subscriber.Ready());
  Notification notification;
  notification.sequence = 1;
  notification.full = true;
  notification.records.push_back(Record(key, 1));
  notification.records[0].variables.push_back({"ups.load", "20"});
  bridge->OnNotification(notification);
  ASSERT_TRUE(PumpUntil([&] { return subscriber.Count(state) == 1; }));

  // ups.load goes, then comes back: two states, the config once.
  notification.records[0].variables.pop_back();
  notification.full = false;
  bridge->OnNotification(notification);
  notification.records[0].variables.push_back({"ups.load", "21"});
  bridge->OnNotification(notification);
  ASSERT_TRUE(PumpUntil([&] { return subscriber.Count(state) == 3; }));
  EXPECT_EQ(subscriber.Count(config), 1u);
  mqtttest::Message shown;
  ASSERT_TRUE(subscriber.Latest(config, &shown));
  EXPECT_TRUE(nlohmann::json::parse(shown.payload, nullptr, false)["cmps"].contains("load"));
}

}  // namespace
}  // namespace upsmqtt
