#include "bridge.h"

#include <chrono>

namespace upsmqtt {

namespace {

using upswatch_client::Notification;
using upswatch_client::UpsRecord;

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Bridge::Bridge(BridgeOptions options, void (*log)(const std::string& line))
    : options(std::move(options)), log(log) {}

Bridge::Ups& Bridge::Entry(const std::string& key) {
  auto it = upses.find(key);
  if (it == upses.end()) {
    it = upses.emplace(key, Ups{}).first;
    it->second.id = DeviceId(key, options.system);
    it->second.configDirty = options.discovery;
  }
  return it->second;
}

std::map<std::string, std::string> Bridge::DeviceIds() const {
  std::map<std::string, std::string> ids;
  for (const auto& [key, ups] : upses) ids[key] = ups.id;
  return ids;
}

void Bridge::OnNotification(const Notification& notification) {
  ++counters.notifications;
  if (notification.full) {
    // Every UPS watched is in it: one that is not is no longer watched.
    std::set<std::string> keys;
    for (const UpsRecord& record : notification.records) keys.insert(record.key);
    for (auto it = upses.begin(); it != upses.end();) {
      if (keys.count(it->first) == 0 && options.removeGone) {
        log("upsmqtt: " + it->first + " is no longer watched: its device is removed");
        RemoveDevice(it->second.id);
        it = upses.erase(it);
      } else {
        ++it;
      }
    }
    haveFull = true;
  }
  for (const UpsRecord& record : notification.records) {
    Ups& ups = Entry(record.key);
    if (ups.stateDirty) ++counters.statesReplaced;
    // Each record carries the history's values; a record without them (an
    // older UPSWatch) keeps the last known ones.
    const upswatch_client::Derived derived = ups.record.derived;
    ups.record = record;
    if (!record.derived.present) ups.record.derived = derived;
    ups.stateDirty = true;
    if (options.discovery && !ups.configDirty) {
      ups.configDirty = ConfigPayload(options.topics, ups.id, ups.record, options.version,
                                      ups.shown) != ups.publishedConfig;
    }
  }
  for (const upswatch_client::EventRecord& event : notification.events) {
    const auto known = upses.find(event.key);
    const std::string id =
        known != upses.end() ? known->second.id : DeviceId(event.key, options.system);
    events.emplace_back(options.topics.Event(id), EventPayload(event));
    while (events.size() > options.maxPendingEvents) {
      events.pop_front();
      if (requeueAt > 0) --requeueAt;
      ++counters.eventsDropped;
    }
  }
  if (haveFull && options.removeGone) {
    std::set<std::string> watched;
    for (const auto& [key, ups] : upses) watched.insert(ups.id);
    for (const std::string& id : foundConfigs) {
      if (watched.count(id) == 0) RemoveDevice(id);
    }
    foundConfigs.clear();
  }
  Flush();
}

void Bridge::OnWatchLost(const std::string& why) {
  for (auto& [key, ups] : upses) {
    ups.record.readiness = 303;
    ups.record.hasProblem = true;
    ups.record.problem = "UPSWatch does not answer (" + why + ")";
    if (ups.stateDirty) ++counters.statesReplaced;
    ups.stateDirty = true;
  }
  Flush();
}

void Bridge::RemoveDevice(const std::string& id) {
  if (options.discovery) removals.push_back(options.topics.Config(id));
  removals.push_back(options.topics.State(id));
  ++counters.configsRemoved;
}

void Bridge::OnConnected() {
  if (!connectedTold) {
    log("upsmqtt: connected to the broker");
    connectedTold = true;
  }
  lastDownReason.clear();
  // A new session: the broker may have lost everything (a restart without
  // persistence), so all of it goes again, newest state first.
  statusDirty = true;
  for (auto& [key, ups] : upses) {
    ups.stateDirty = true;
    ups.configDirty = options.discovery;
    ups.publishedConfig.clear();
  }
  if (options.discovery) link->Subscribe(options.topics.HomeAssistantStatus());
  if (options.removeGone) link->Subscribe(options.topics.AllConfigs());
  Flush();
}

void Bridge::OnDisconnected(const std::string& why) {
  requeueAt = 0;
  if (connectedTold || why != lastDownReason) {
    log("upsmqtt: no broker session: " + why + "; trying again");
  }
  connectedTold = false;
  lastDownReason = why;
}

void Bridge::OnUnacked(const std::string& topic, const std::string& payload) {
  events.insert(events.begin() + static_cast<std::ptrdiff_t>(requeueAt++), {topic, payload});
  ++counters.eventsResent;
  while (events.size() > options.maxPendingEvents) {
    events.pop_back();
    ++counters.eventsDropped;
  }
}

void Bridge::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  if (options.discovery && topic == options.topics.HomeAssistantStatus()) {
    if (payload == "online") {
      ++counters.birthResends;
      for (auto& [key, ups] : upses) ups.configDirty = true;
      Flush();
    }
    return;
  }
  // A config from before this run: this bridge's when it names this
  // bridge's status topic as its availability.
  const std::string head = options.topics.discoveryPrefix + "/device/";
  if (!options.removeGone || !retained || payload.empty() || topic.rfind(head, 0) != 0) return;
  if (topic.size() < head.size() + 8 || topic.compare(topic.size() - 7, 7, "/config") != 0 ||
      payload.find(JsonString(options.topics.BridgeStatus())) == std::string::npos) {
    return;
  }
  const std::string id = topic.substr(head.size(), topic.size() - head.size() - 7);
  for (const auto& [key, ups] : upses) {
    if (ups.id == id) return;
  }
  if (haveFull) {
    log("upsmqtt: device " + id + " is no longer watched: its config is removed");
    RemoveDevice(id);
    Flush();
  } else {
    foundConfigs.insert(id);
  }
}

bool Bridge::Send(const std::string& topic, const std::string& payload, bool retain, bool keep) {
  switch (link->Publish(topic, payload, retain, keep)) {
    case MqttLink::Sent::Queued:
      return true;
    case MqttLink::Sent::NoRoom:
      LogBacklog();
      return false;
    case MqttLink::Sent::NotConnected:
      return false;
    case MqttLink::Sent::Failed:
      ++counters.refused;
      log("upsmqtt: the MQTT library refused a message on " + topic + "; it is dropped");
      return true;  // dropped, the rest goes on
  }
  return false;
}

void Bridge::LogBacklog() {
  if (backlogTold) return;
  backlogTold = true;
  log("upsmqtt: the broker takes messages slower than they come (" +
      std::to_string(link->QueuedBytes()) +
      " bytes not acknowledged); newer states replace those waiting, and events beyond " +
      std::to_string(options.maxPendingEvents) + " are dropped, oldest first");
}

void Bridge::Flush() {
  if (link == nullptr || !link->Connected()) return;
  if (statusDirty) {
    if (!Send(options.topics.BridgeStatus(), "online", true, false)) return;
    statusDirty = false;
  }
  while (!removals.empty()) {
    if (!Send(removals.front(), "", true, false)) return;
    removals.pop_front();
  }
  const int64_t now = WallNowMs();
  for (auto& [key, ups] : upses) {
    if (ups.configDirty && options.discovery) {
      const std::string config =
          ConfigPayload(options.topics, ups.id, ups.record, options.version, ups.shown);
      if (!Send(options.topics.Config(ups.id), config, true, false)) return;
      ups.publishedConfig = config;
      ups.configDirty = false;
      for (const Component* component : ComponentsOf(ups.record, ups.shown)) {
        ups.shown.insert(component->id);
      }
      ++counters.configsPublished;
    }
    if (ups.stateDirty) {
      if (!Send(options.topics.State(ups.id), StatePayload(ups.record, now), true, false)) return;
      ups.stateDirty = false;
      ++counters.statesPublished;
    }
  }
  while (!events.empty()) {
    if (!Send(events.front().first, events.front().second, false, true)) return;
    events.pop_front();
    if (requeueAt > 0) --requeueAt;
    ++counters.eventsPublished;
  }
  if (backlogTold) {
    backlogTold = false;
    log("upsmqtt: the broker takes messages again (replaced so far " +
        std::to_string(counters.statesReplaced) + " states, dropped " +
        std::to_string(counters.eventsDropped) + " events)");
  }
}

std::string Bridge::StatsPayload() const {
  const BridgeCounters& c = counters;
  const std::pair<const char*, uint64_t> fields[] = {
      {"notifications", c.notifications},
      {"states_published", c.statesPublished},
      {"states_replaced", c.statesReplaced},
      {"events_published", c.eventsPublished},
      {"events_dropped", c.eventsDropped},
      {"events_resent", c.eventsResent},
      {"configs_published", c.configsPublished},
      {"configs_removed", c.configsRemoved},
      {"refused", c.refused},
      {"birth_resends", c.birthResends},
      {"events_pending", events.size()},
      {"queued_bytes", link == nullptr ? 0 : link->QueuedBytes()},
      {"sessions", link == nullptr ? 0 : link->Sessions()},
      {"ups", upses.size()},
  };
  std::string text = "{";
  for (const auto& [name, value] : fields) {
    text += (text.size() == 1 ? "" : ",") + JsonString(name) + ":" + std::to_string(value);
  }
  return text + "}";
}

void Bridge::PublishStats() {
  if (link == nullptr || !link->Connected()) return;
  link->Publish(options.topics.BridgeStats(), StatsPayload(), true, false);
}

}  // namespace upsmqtt
