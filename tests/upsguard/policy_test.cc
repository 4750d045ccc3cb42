// The policy's rules, one row each, with the defaults they rest on:
// debounce 5 s, DEADTIME 15 s, no on-battery limit, margin 10 s, one supply.
#include <gtest/gtest.h>

#include "policy.h"

namespace upsguard {
namespace {

UpsInput Ups(const std::string& status, int64_t onBatteryForMs = 0, int64_t runtimeS = 3000) {
  UpsInput in;
  in.key = "ups@127.0.0.1:3493";
  in.everRead = true;
  in.flags = ParseStatus(status);
  in.onBatteryForMs = in.flags.onBattery ? onBatteryForMs : 0;
  in.runtimeS = runtimeS;
  return in;
}

UpsInput Lost(const std::string& lastStatus, int64_t lostForMs, int readiness = 303) {
  UpsInput in = Ups(lastStatus, 60000);
  in.readiness = readiness;
  in.lostForMs = lostForMs;
  return in;
}

UpsInput Testing(const std::string& status, const std::string& result) {
  UpsInput in = Ups(status, 60000);
  in.testRunning = TestRunning(result);
  return in;
}

UpsInput NeverRead() {
  UpsInput in;
  in.key = "ups@127.0.0.1:3493";
  in.readiness = 0;
  in.lostForMs = 600000;
  return in;
}

struct Row {
  const char* name;
  UpsInput ups;
  PolicySettings settings;
  bool critical;
  Reason reason;
};

PolicySettings WithMaxOnBattery(uint32_t ms) {
  PolicySettings s;
  s.maxOnBatteryMs = ms;
  return s;
}

PolicySettings WithDebounce(uint32_t ms) {
  PolicySettings s;
  s.debounceMs = ms;
  return s;
}

// One machine of stage 1 with 60 s of lead time is still up: with the
// 10 s margin it needs 70 s of runtime.
const std::vector<StageMember> kOneStage = {{1, 60}};

TEST(PolicyTest, EveryRuleOfAUps) {
  const Row rows[] = {
      // On line, whatever else the flags say.
      {"on line", Ups("OL"), {}, false, Reason::OnLine},
      {"on line, charging, low battery", Ups("OL CHRG LB"), {}, false, Reason::OnLine},
      // OB and LB: upsd's own threshold, never held back by the debounce.
      {"OB LB at once", Ups("OB LB", 0), {}, true, Reason::LowBattery},
      {"OB LB after a minute", Ups("OB LB", 60000), {}, true, Reason::LowBattery},
      // FSD, set by a primary, counts on line too.
      {"FSD on line", Ups("FSD OL"), {}, true, Reason::ForcedShutdown},
      {"FSD on battery", Ups("FSD OB", 100), {}, true, Reason::ForcedShutdown},
      // The debounce (5 s): a blip is nothing.
      {"OB for 2 s", Ups("OB", 2000, 10), {}, false, Reason::Blip},
      {"OB for 4.999 s", Ups("OB", 4999, 10), {}, false, Reason::Blip},
      {"OB for 5 s, runtime short", Ups("OB", 5000, 10), {}, true, Reason::RuntimeShort},
      {"debounce 0: at once", Ups("OB", 0, 10), WithDebounce(0), true, Reason::RuntimeShort},
      // Runtime against what the stages still up need (70 s here).
      {"runtime 600 s: waiting", Ups("OB", 12000, 600), {}, false, Reason::Waiting},
      {"runtime 70 s: enough", Ups("OB", 12000, 70), {}, false, Reason::Waiting},
      {"runtime 69 s: short", Ups("OB", 12000, 69), {}, true, Reason::RuntimeShort},
      {"runtime not reported", Ups("OB", 12000, -1), {}, false, Reason::Waiting},
      // A battery test or calibration (CAL, TEST, ups.test.result) is not an
      // outage, unless LB.
      {"OB TEST", Testing("OB TEST", "No test initiated"), {}, false, Reason::BatteryTest},
      {"OB CAL", Testing("OB CAL", ""), {}, false, Reason::BatteryTest},
      {"OB, test in progress", Testing("OB", "In progress"), {}, false, Reason::BatteryTest},
      {"OB, test done", Testing("OB", "Done and passed"), {}, false, Reason::Waiting},
      {"OB TEST LB", Testing("OB TEST LB", ""), {}, true, Reason::LowBattery},
      // --max-on-battery-s, off by default.
      {"OB an hour, no limit", Ups("OB", 3600000), {}, false, Reason::Waiting},
      {"OB 60 s, limit 60 s", Ups("OB", 60000), WithMaxOnBattery(60000), true,
       Reason::OnBatteryTooLong},
      {"OB 59 s, limit 60 s", Ups("OB", 59000), WithMaxOnBattery(60000), false, Reason::Waiting},
      // Data lost (301, 303): DEADTIME (15 s) when last known on battery.
      {"lost 14 s on battery", Lost("OB", 14999), {}, false, Reason::DataLostWaiting},
      {"lost 15 s on battery", Lost("OB", 15000), {}, true, Reason::DataLostOnBattery},
      {"driver gone 15 s on battery", Lost("OB", 15000, 301), {}, true,
       Reason::DataLostOnBattery},
      {"lost an hour on line", Lost("OL", 3600000), {}, false, Reason::DataLostOnLine},
      {"lost, last FSD", Lost("FSD OL", 100), {}, true, Reason::ForcedShutdown},
      {"never read", NeverRead(), {}, false, Reason::DataLostOnLine},
  };
  for (const Row& row : rows) {
    const Decision d = Decide({row.ups}, kOneStage, row.settings);
    ASSERT_EQ(d.ups.size(), 1u) << row.name;
    EXPECT_EQ(d.ups[0].critical, row.critical) << row.name << ": " << d.ups[0].why;
    EXPECT_EQ(ReasonName(d.ups[0].reason), std::string(ReasonName(row.reason)))
        << row.name << ": " << d.ups[0].why;
    EXPECT_EQ(d.shutDown, row.critical) << row.name << " (one supply needed)";
    EXPECT_FALSE(d.ups[0].why.empty()) << row.name;
  }
}

TEST(PolicyTest, TheWhyReadsAsTheStatusShowsIt) {
  const Decision d = Decide({Ups("OB", 12000, 600)}, {{1, 200}, {2, 200}}, {});
  EXPECT_EQ(d.needS, 420u);
  EXPECT_EQ(d.ups[0].why, "on battery 12 s, runtime 600 s, stages still up need 420 s: waiting");
}

// The stages still up one after the other: per stage its longest lead time
// plus the margin; machines of one stage go together.
TEST(PolicyTest, WhatTheStagesNeed) {
  struct NeedRow {
    const char* name;
    std::vector<StageMember> up;
    uint32_t marginS;
    uint32_t needS;
  } rows[] = {
      {"nothing up", {}, 10, 0},
      {"one machine", {{1, 60}}, 10, 70},
      {"one stage of two", {{1, 60}, {1, 120}}, 10, 130},
      {"two stages", {{1, 60}, {2, 30}}, 10, 110},
      {"three stages, no margin", {{3, 5}, {1, 60}, {2, 30}, {2, 40}}, 0, 105},
  };
  for (const NeedRow& row : rows) {
    EXPECT_EQ(NeededSeconds(row.up, row.marginS), row.needS) << row.name;
  }
}

// The machine shuts down when fewer than --min-supplies of its UPSes are
// not critical; 0 watches only.
TEST(PolicyTest, MachineByItsSupplies) {
  const UpsInput good = Ups("OL"), bad = Ups("OB LB");
  struct SupplyRow {
    const char* name;
    std::vector<UpsInput> ups;
    uint32_t minSupplies;
    bool shutDown;
  } rows[] = {
      {"one of one bad", {bad}, 1, true},
      {"two supplies, one bad, one needed", {good, bad}, 1, false},
      {"two supplies, one bad, two needed", {good, bad}, 2, true},
      {"two supplies, both bad", {bad, bad}, 1, true},
      {"watch only", {bad, bad}, 0, false},
  };
  for (const SupplyRow& row : rows) {
    PolicySettings s;
    s.minSupplies = row.minSupplies;
    const Decision d = Decide(row.ups, kOneStage, s);
    EXPECT_EQ(d.shutDown, row.shutDown) << row.name << ": " << d.why;
  }
}

TEST(PolicyTest, StatusWords) {
  const StatusFlags f = ParseStatus("OB LB FSD CAL TEST");
  EXPECT_TRUE(f.onBattery && f.lowBattery && f.forcedShutdown && f.calibrating && f.testing);
  EXPECT_FALSE(f.onLine);
  EXPECT_FALSE(ParseStatus("OBX LBX").onBattery);
  EXPECT_TRUE(TestRunning("Test in progress"));
  EXPECT_FALSE(TestRunning("Done and warning"));
}

}  // namespace
}  // namespace upsguard
