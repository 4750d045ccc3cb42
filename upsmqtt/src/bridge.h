#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "mqtt_link.h"
#include "payloads.h"
#include "upswatch_client/client.h"

// What goes from UPSWatch to the broker. The bridge keeps the latest record
// of every UPS and marks what must go out (its config, its state); it hands
// those to the link while the link has room, so a broker that stops reading
// holds at most the link's bound, one state per UPS (the newest replaces
// one not yet sent) and kMaxPendingEvents events (the oldest dropped first,
// counted). All on the node's thread.
namespace upsmqtt {

struct BridgeOptions {
  Topics topics;
  bool discovery = true;
  bool removeGone = false;
  std::string system;   // of the UPSWatch, for the device ids
  std::string version;  // upsmqtt's, in the configs' origin
  size_t maxPendingEvents = 256;
};

struct BridgeCounters {
  uint64_t notifications = 0;
  uint64_t statesPublished = 0;
  uint64_t statesReplaced = 0;  // a newer state came before the older one could go
  uint64_t eventsPublished = 0;
  uint64_t eventsDropped = 0;  // beyond kMaxPendingEvents while the broker did not take them
  uint64_t eventsResent = 0;   // not acknowledged when a session ended, given again
  uint64_t configsPublished = 0;
  uint64_t configsRemoved = 0;  // --remove-gone
  uint64_t refused = 0;         // messages the library refused outright
  uint64_t birthResends = 0;    // PREFIX/status "online" that sent the configs again
};

class Bridge : public upswatch_client::SubscriptionHooks, public LinkHooks {
 public:
  // log receives each line to write (stderr in the program); it and the
  // link set with SetLink outlive the bridge.
  Bridge(BridgeOptions options, void (*log)(const std::string& line));
  void SetLink(MqttLink* link) { this->link = link; }

  // From UPSWatch.
  void OnNotification(const upswatch_client::Notification& notification) override;
  // The subscription ended: every UPS is published unavailable with why.
  void OnWatchLost(const std::string& why);

  // From the broker.
  void OnConnected() override;
  void OnDisconnected(const std::string& why) override;
  void OnMessage(const std::string& topic, const std::string& payload, bool retained) override;
  void OnRoom() override { Flush(); }
  void OnUnacked(const std::string& topic, const std::string& payload) override;

  // Publishes the counters (retained) on the stats topic when connected.
  void PublishStats();
  std::string StatsPayload() const;

  const BridgeCounters& Counters() const { return counters; }
  size_t PendingEvents() const { return events.size(); }
  // The device id of each UPS known, by key.
  std::map<std::string, std::string> DeviceIds() const;

 private:
  struct Ups {
    std::string id;
    upswatch_client::UpsRecord record;
    bool stateDirty = false;
    bool configDirty = false;
    std::string publishedConfig;  // as last handed over in this session
    // Every component shown in this run: one whose variable goes stays in
    // the config (its value unknown), so that a variable that comes and
    // goes never makes the config, and the entity, come and go with it.
    std::set<std::string> shown;
  };

  Ups& Entry(const std::string& key);
  // Hands over what is marked, in order: the bridge's status, removals,
  // each UPS's config then state, the events; stops at the first refusal
  // for want of room (OnRoom goes on).
  void Flush();
  bool Send(const std::string& topic, const std::string& payload, bool retain, bool keep);
  void RemoveDevice(const std::string& id);
  void LogBacklog();

  const BridgeOptions options;
  void (*const log)(const std::string& line);
  MqttLink* link = nullptr;
  std::map<std::string, Ups> upses;                        // by key
  std::deque<std::pair<std::string, std::string>> events;  // topic, payload
  size_t requeueAt = 0;                // where the next unacknowledged event goes back
  std::deque<std::string> removals;    // retained topics to clear
  std::set<std::string> foundConfigs;  // ids of this bridge's configs found on the broker
  bool statusDirty = false;
  bool haveFull = false;  // a full notification came: the UPSes watched are known
  bool backlogTold = false;
  bool connectedTold = false;
  std::string lastDownReason;
  BridgeCounters counters;
};

}  // namespace upsmqtt
