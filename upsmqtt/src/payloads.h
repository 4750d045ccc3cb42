#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "upswatch_client/replies.h"

// What upsmqtt publishes, as plain functions of what UPSWatch said: topics,
// the device id of a UPS, the state and event messages, and the Home
// Assistant discovery config. No MQTT here; the tests read every payload.
namespace upsmqtt {

// text as a JSON string, quoted; control characters escaped, bytes that are
// not UTF-8 replaced by U+FFFD, so that any value of a upsd gives valid JSON.
std::string JsonString(std::string_view text);

// Unix milliseconds as ISO 8601 in UTC ("2027-01-03T03:20:00.125+00:00").
std::string IsoTime(int64_t unixMs);

struct Topics {
  std::string base;             // --topic-base
  std::string discoveryPrefix;  // --discovery-prefix
  std::string clientId;

  // The bridge's availability: "online", and "offline" as its last will.
  std::string BridgeStatus() const { return base + "/bridge/" + clientId + "/status"; }
  std::string BridgeStats() const { return base + "/bridge/" + clientId + "/stats"; }
  std::string State(const std::string& id) const { return base + "/" + id + "/state"; }
  std::string Event(const std::string& id) const { return base + "/" + id + "/event"; }
  std::string Config(const std::string& id) const {
    return discoveryPrefix + "/device/" + id + "/config";
  }
  // Where Home Assistant says it (re)started.
  std::string HomeAssistantStatus() const { return discoveryPrefix + "/status"; }
  // Every device config, for finding those of UPSes no longer watched.
  std::string AllConfigs() const { return discoveryPrefix + "/device/+/config"; }
};

// The device id of a UPS key (name@host:port) as the UPSWatch on system
// watches it: only [a-z0-9_-], a readable slug of the key and 8 hex digits
// of a hash, the same on every run and machine. A UPS on a loopback host is
// named by the system as well, so that "ups@localhost" on two servers gives
// two devices; one on a network host is the same device whichever UPSWatch
// watches it. system is lower-cased; empty is taken as it is.
std::string DeviceId(const std::string& key, const std::string& system);

// The system part of a node name ("UPSWatch::hub" gives "hub"); the local
// host name when there is none.
std::string WatchSystem(const std::string& watchNode, const std::string& localHost);

// One entity of a UPS's device, as its discovery config describes it.
struct Component {
  enum class Source { Variable, StatusFlag, Derived, Readiness };
  const char* id;        // the key under cmps and the end of unique_id
  const char* platform;  // sensor, binary_sensor
  const char* name;
  Source source;
  const char* what;         // the variable, the flag of ups.status, or the derived field
  const char* deviceClass;  // nullptr: none
  const char* unit;         // nullptr: none
  const char* stateClass;   // nullptr: none
  const char* category;     // entity_category; nullptr: none
};

// Every component upsmqtt knows, in config order.
const std::vector<Component>& AllComponents();
// The components that a UPS's record has data for: its variables, the flags
// of ups.status when it has one, the history's values when they came; and
// those whose ids are in kept, whatever the record has.
std::vector<const Component*> ComponentsOf(const upswatch_client::UpsRecord& record,
                                           const std::set<std::string>& kept = {});

// The device's name in Home Assistant.
std::string DeviceName(const upswatch_client::UpsRecord& record);

// The retained discovery config of a UPS (device-based, abbreviated keys),
// for the components of the record and those kept; version is upsmqtt's.
std::string ConfigPayload(const Topics& topics, const std::string& id,
                          const upswatch_client::UpsRecord& record, const std::string& version,
                          const std::set<std::string>& kept = {});

// The retained state of a UPS; nowMs is the wall clock's Unix milliseconds.
std::string StatePayload(const upswatch_client::UpsRecord& record, int64_t nowMs);

// One power event.
std::string EventPayload(const upswatch_client::EventRecord& event);

}  // namespace upsmqtt
