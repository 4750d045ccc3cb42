// What upsmqtt publishes, without a broker: device ids, the JSON of odd
// values, and every config checked against Home Assistant's schema.
#include "payloads.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "discovery_schema.h"

namespace upsmqtt {
namespace {

using upswatch_client::EventRecord;
using upswatch_client::UpsRecord;

Topics TestTopics() { return Topics{"upswatch", "homeassistant", "upsmqtt-test"}; }

UpsRecord FullRecord() {
  UpsRecord record;
  record.key = "ups@127.0.0.1:3493";
  record.description = "Rack UPS";
  record.readiness = 302;
  record.ageMs = 412;
  record.variables = {
      {"battery.charge", "100"},    {"battery.runtime", "2730"}, {"battery.voltage", "13.6"},
      {"input.voltage", "230.1"},   {"output.voltage", "229.8"}, {"input.frequency", "50.0"},
      {"ups.load", "23"},           {"ups.realpower", "120"},    {"ups.power", "180"},
      {"ups.temperature", "31.5"},  {"ups.status", "OL CHRG"},   {"device.mfr", "Simulated Power"},
      {"device.model", "Sim 1500"}, {"ups.mfr", "Other"},        {"device.serial", "SIM1"},
      {"ups.firmware", "1.02"}};
  record.derived.present = true;
  record.derived.transfersToBattery = 3;
  record.derived.onBatteryTotalS = 75;
  record.derived.lastTransferMs = 1798946630857;
  record.derived.lastTransferReason = "input voltage out of range";
  record.derived.lastOutageS = 20;
  return record;
}

bool PlainId(const std::string& id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

TEST(UpsmqttDeviceId, IsPlainStableAndKeepsDifferentUpsesApart) {
  // Pinned: a changed id is a new device in every Home Assistant that has
  // the old one.
  EXPECT_EQ(DeviceId("ups@127.0.0.1:3493", "vm"), DeviceId("ups@127.0.0.1:3493", "VM"));
  EXPECT_EQ(DeviceId("ups@10.0.0.7:3493", "hub"), "ups_10_0_0_7_13ef7d4f");

  const struct {
    const char* label;
    std::string a, b;  // key@system of two UPSes that must be two devices
    bool same;
  } rows[] = {
      {"same name, two upsd ports", "ups@127.0.0.1:3493|vm", "ups@127.0.0.1:3494|vm", false},
      {"same loopback key on two machines", "ups@localhost:3493|alpha", "ups@localhost:3493|beta",
       false},
      {"same network UPS from two hubs", "ups@10.0.0.7:3493|alpha", "ups@10.0.0.7:3493|beta", true},
      {"names that slug alike", "a.b@10.0.0.7:3493|x", "a_b@10.0.0.7:3493|x", false},
      {"IPv6 loopback on two machines", "ups@[::1]:3493|alpha", "ups@[::1]:3493|beta", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto split = [](const std::string& text) {
      const size_t bar = text.find('|');
      return std::make_pair(text.substr(0, bar), text.substr(bar + 1));
    };
    const auto [keyA, systemA] = split(row.a);
    const auto [keyB, systemB] = split(row.b);
    const std::string a = DeviceId(keyA, systemA), b = DeviceId(keyB, systemB);
    EXPECT_TRUE(PlainId(a)) << a;
    EXPECT_TRUE(PlainId(b)) << b;
    EXPECT_EQ(a == b, row.same) << a << " / " << b;
  }
  const std::string odd = DeviceId(
      std::string("very-long name with spaces and more words") + "@some.host.example.org:10000",
      "x");
  EXPECT_TRUE(PlainId(odd)) << odd;
  EXPECT_LE(odd.size(), 49u) << odd;
  EXPECT_EQ(WatchSystem("UPSWatch::Hub", "local"), "hub");
  EXPECT_EQ(WatchSystem("UPSWatch", "Local"), "local");
}

TEST(UpsmqttJson, AnyValueOfUpsdGivesValidJson) {
  const struct {
    const char* label;
    std::string value, expected;  // the decoded string
  } rows[] = {
      {"plain", "OL CHRG", "OL CHRG"},
      {"quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"control characters", std::string("a\nb\tc\x01", 6), std::string("a\nb\tc\x01", 6)},
      {"UTF-8 kept",
       "\xC2\xB0"
       "C",
       "\xC2\xB0"
       "C"},
      {"stray byte replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence replaced", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const nlohmann::json parsed = nlohmann::json::parse(JsonString(row.value), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << JsonString(row.value);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), row.expected);
  }
  EXPECT_EQ(IsoTime(1798946630857), "2027-01-03T03:23:50.857+00:00");
}

TEST(UpsmqttConfig, EveryConfigHoldsHomeAssistantsSchema) {
  // A full UPS, a bare one (only ups.status), and one without the history's
  // values or a description: each config must hold.
  UpsRecord bare;
  bare.key = "ups@[::1]:3494";
  bare.readiness = 301;
  bare.variables = {{"ups.status", "WAIT"}};
  UpsRecord noStatus;
  noStatus.key = "other@host:3493";
  noStatus.readiness = 303;
  noStatus.variables = {{"battery.charge", "40"}};
  for (const UpsRecord& record : {FullRecord(), bare, noStatus}) {
    SCOPED_TRACE(record.key);
    const std::string id = DeviceId(record.key, "vm");
    const std::string payload = ConfigPayload(TestTopics(), id, record, "0.1.0");
    const std::vector<std::string> problems = schema::CheckConfig(payload);
    std::string all;
    for (const std::string& problem : problems) all += problem + "\n";
    EXPECT_TRUE(problems.empty()) << all << payload;

    const nlohmann::json config = nlohmann::json::parse(payload, nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    EXPECT_EQ(config["dev"]["ids"][0], id);
    EXPECT_EQ(config["stat_t"], TestTopics().State(id));
    EXPECT_EQ(config["avty_mode"], "all");
    // The bridge's will and the UPS's readiness, both.
    ASSERT_EQ(config["avty"].size(), 2u);
    EXPECT_EQ(config["avty"][0]["t"], TestTopics().BridgeStatus());
    EXPECT_EQ(config["avty"][1]["t"], TestTopics().State(id));
    for (auto it = config["cmps"].begin(); it != config["cmps"].end(); ++it) {
      EXPECT_EQ((*it)["uniq_id"], id + "_" + it.key());
    }
  }
}

TEST(UpsmqttConfig, ComponentsFollowWhatTheUpsReports) {
  const auto ids = [](const UpsRecord& record) {
    std::set<std::string> found;
    const nlohmann::json config =
        nlohmann::json::parse(ConfigPayload(TestTopics(), "x", record, "0.1.0"), nullptr, false);
    for (auto it = config["cmps"].begin(); it != config["cmps"].end(); ++it) {
      found.insert(it.key());
    }
    return found;
  };
  const std::set<std::string> full = ids(FullRecord());
  for (const char* expected :
       {"battery_charge", "battery_runtime", "input_voltage", "output_voltage", "load",
        "real_power", "apparent_power", "status", "on_battery", "low_battery", "replace_battery",
        "overload", "last_outage", "last_transfer", "transfers", "readiness"}) {
    EXPECT_EQ(full.count(expected), 1u) << expected;
  }
  UpsRecord small;
  small.key = "ups@h:3493";
  small.variables = {{"battery.charge", "90"}};
  EXPECT_EQ(ids(small), (std::set<std::string>{"battery_charge", "readiness"}))
      << "no power sensor without ups.realpower, no flags without ups.status, no outage "
         "without the history's values";
  // A component shown before stays while its variable is away.
  const nlohmann::json kept = nlohmann::json::parse(
      ConfigPayload(TestTopics(), "x", small, "0.1.0", {"load"}), nullptr, false);
  EXPECT_TRUE(kept["cmps"].contains("load"));
  EXPECT_TRUE(schema::CheckConfig(kept.dump()).empty());
}

TEST(UpsmqttState, CarriesEveryVariableReadinessAndOutage) {
  UpsRecord record = FullRecord();
  const nlohmann::json ready =
      nlohmann::json::parse(StatePayload(record, 1798946630000), nullptr, false);
  ASSERT_FALSE(ready.is_discarded());
  EXPECT_EQ(ready["key"], record.key);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["readiness"], 302);
  EXPECT_TRUE(ready["problem"].is_null());
  EXPECT_EQ(ready["age_ms"], 412);
  EXPECT_EQ(ready["flags"], nlohmann::json::array({"OL", "CHRG"}));
  EXPECT_EQ(ready["vars"].size(), record.variables.size());
  for (const auto& [name, value] : record.variables) EXPECT_EQ(ready["vars"][name], value);
  EXPECT_EQ(ready["outage"]["transfers"], 3);
  EXPECT_EQ(ready["outage"]["last_transfer"], "2027-01-03T03:23:50.857+00:00");
  EXPECT_EQ(ready["outage"]["last_outage_s"], 20);
  EXPECT_TRUE(ready["outage"]["on_battery_since"].is_null());

  // Not ready: unavailable to Home Assistant, with the problem in words.
  record.readiness = 303;
  record.hasProblem = true;
  record.problem = "the connection to upsd was lost";
  record.ageMs = -1;
  record.derived.present = false;
  const nlohmann::json stale = nlohmann::json::parse(StatePayload(record, 1), nullptr, false);
  EXPECT_EQ(stale["ready"], false);
  EXPECT_EQ(stale["readiness_text"], "no fresh data");
  EXPECT_EQ(stale["problem"], record.problem);
  EXPECT_TRUE(stale["age_ms"].is_null());
  EXPECT_FALSE(stale.contains("outage"));

  EventRecord event;
  event.seq = 42;
  event.timeMs = 1798946630857;
  event.key = record.key;
  event.kind = "on_battery";
  event.detail = "input voltage out of range";
  event.durable = 1;
  const nlohmann::json told = nlohmann::json::parse(EventPayload(event), nullptr, false);
  EXPECT_EQ(told["seq"], 42);
  EXPECT_EQ(told["kind"], "on_battery");
  EXPECT_EQ(told["durable"], true);
  EXPECT_EQ(told["time"], "2027-01-03T03:23:50.857+00:00");
}

}  // namespace
}  // namespace upsmqtt
