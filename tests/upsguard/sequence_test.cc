// The primary's sequence with explicit times: stage by stage, lowest first,
// each stage waited for until its guards are gone or their lead time plus
// the margin has passed, then HOSTSYNC, FINALDELAY, the flag, the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequence.h"

namespace upsguard {
namespace {

using Phase = Sequence::Phase;
using State = Sequence::MemberState;

// margin 10 s, HOSTSYNC 15 s, FINALDELAY 5 s (the defaults).
const SequenceSettings kDefaults;

std::vector<Member> ThreeMachines() {
  return {{"web2", 2, 30}, {"web1", 1, 60}, {"db", 1, 120}};
}

std::string Kinds(const std::vector<Action>& actions) {
  std::string text;
  for (const Action& a : actions) {
    if (!text.empty()) text += " ";
    switch (a.kind) {
      case ActionKind::SetFsd: text += "fsd"; break;
      case ActionKind::Tell:
        text += "tell" + std::to_string(a.stage) + "(";
        for (size_t i = 0; i < a.nodes.size(); ++i) text += (i ? "," : "") + a.nodes[i];
        text += ")";
        break;
      case ActionKind::WriteFlag: text += "flag"; break;
      case ActionKind::RunOwnCommand: text += "own"; break;
    }
  }
  return text;
}

TEST(SequenceTest, StagesInOrderThePrimaryLast) {
  Sequence s(kDefaults);
  EXPECT_EQ(Kinds(s.Start(1000, ThreeMachines(), "ups: OB LB")), "fsd tell1(web1,db)");
  EXPECT_EQ(s.GetPhase(), Phase::Stages);
  EXPECT_TRUE(s.Down("web1", 1010));
  EXPECT_TRUE(s.Gone("web1", 5000));
  EXPECT_EQ(Kinds(s.Step(5000, 0)), "") << "db is still up";
  EXPECT_TRUE(s.Gone("db", 9000));
  EXPECT_EQ(Kinds(s.Step(9000, 0)), "tell2(web2)");
  EXPECT_TRUE(s.Gone("web2", 9500));
  EXPECT_EQ(Kinds(s.Step(9500, 2)), "");
  EXPECT_EQ(s.GetPhase(), Phase::HostSync);
  EXPECT_EQ(Kinds(s.Step(9600, 2)), "") << "two plain upsmon secondaries still logged in";
  EXPECT_EQ(Kinds(s.Step(9700, 0)), "") << "FINALDELAY begins";
  EXPECT_EQ(s.GetPhase(), Phase::FinalDelay);
  EXPECT_EQ(Kinds(s.Step(14699, 0)), "");
  EXPECT_EQ(Kinds(s.Step(14700, 0)), "flag own");
  EXPECT_EQ(s.GetPhase(), Phase::Done);
  EXPECT_EQ(Kinds(s.Step(20000, 0)), "") << "once only";
}

// Each row: what happens to the stage-1 guards, and when stage 2 is told.
TEST(SequenceTest, WhenTheNextStageGoes) {
  struct Row {
    const char* name;
    // Applied at told + the given ms, in order.
    std::vector<std::pair<uint64_t, std::string>> events;
    uint64_t stage2AtMs;  // after the start
  } rows[] = {
      {"both gone", {{100, "gone web1"}, {200, "gone db"}}, 200},
      {"down is not gone: db's lead time and margin", {{100, "down web1"}, {100, "down db"},
                                                        {300, "gone web1"}}, 130000},
      {"db never reports: its lead time plus margin", {{300, "gone web1"}}, 130000},
      {"web1 never reports, db gone: web1's own 70 s", {{300, "gone db"}}, 70000},
      {"db cannot be reached", {{5, "unreachable db"}, {300, "gone web1"}}, 300},
      {"db stays up (another UPS)", {{5, "declined db"}, {300, "gone web1"}}, 300},
  };
  for (const Row& row : rows) {
    Sequence s(kDefaults);
    const uint64_t t0 = 1000;
    s.Start(t0, ThreeMachines(), "cause");
    uint64_t toldAt = 0;
    std::vector<std::pair<uint64_t, std::string>> events = row.events;
    for (uint64_t t = t0; t <= t0 + 200000 && toldAt == 0; t += 5) {
      for (const auto& [at, what] : events) {
        if (t0 + at != t) continue;
        const std::string node = what.substr(what.find(' ') + 1);
        if (what.rfind("gone", 0) == 0) s.Gone(node, t);
        if (what.rfind("down", 0) == 0) s.Down(node, t);
        if (what.rfind("unreachable", 0) == 0) s.Answered(node, t, false, false);
        if (what.rfind("declined", 0) == 0) s.Answered(node, t, false, true);
      }
      if (Kinds(s.Step(t, 0)) == "tell2(web2)") toldAt = t;
    }
    EXPECT_EQ(toldAt - t0, row.stage2AtMs) << row.name;
  }
}

TEST(SequenceTest, LoginsHoldThePrimaryForHostSyncAtMost) {
  Sequence s(kDefaults);
  s.Start(0, {}, "cause");
  EXPECT_EQ(s.GetPhase(), Phase::HostSync) << "no guards: straight to HOSTSYNC";
  EXPECT_EQ(Kinds(s.Step(14999, 1)), "");
  EXPECT_EQ(s.GetPhase(), Phase::HostSync);
  EXPECT_EQ(Kinds(s.Step(15000, 1)), "") << "HOSTSYNC over with a login left";
  EXPECT_EQ(s.GetPhase(), Phase::FinalDelay);
  EXPECT_EQ(Kinds(s.Step(20000, 1)), "flag own");
}

TEST(SequenceTest, NoWaitsWhenTheyAreZero) {
  SequenceSettings quick;
  quick.hostSyncMs = 0;
  quick.finalDelayMs = 0;
  Sequence s(quick);
  s.Start(0, {{"a", 1, 5}}, "cause");
  s.Gone("a", 10);
  EXPECT_EQ(Kinds(s.Step(10, 0)), "") << "HOSTSYNC: its logins are counted next";
  EXPECT_EQ(Kinds(s.Step(11, 0)), "flag own");
}

TEST(SequenceTest, PowerBackStopsBeforeTheNextStage) {
  Sequence s(kDefaults);
  s.Start(0, ThreeMachines(), "cause");
  s.Gone("web1", 100);
  EXPECT_TRUE(s.PowerBack(200));
  EXPECT_EQ(s.GetPhase(), Phase::Stopped);
  s.Gone("db", 300);
  EXPECT_EQ(Kinds(s.Step(300000, 0)), "") << "stage 2 and the primary are never told";
  EXPECT_EQ(s.StateOf("web2"), State::Waiting);
  EXPECT_FALSE(s.PowerBack(300001));
  // A new outage starts afresh.
  EXPECT_EQ(Kinds(s.Start(400000, {{"web2", 2, 30}}, "again")), "fsd tell2(web2)");
}

TEST(SequenceTest, PowerBackAfterTheStagesStopsThePrimary) {
  Sequence s(kDefaults);
  s.Start(0, {}, "cause");
  s.Step(1, 0);
  EXPECT_EQ(s.GetPhase(), Phase::FinalDelay);
  EXPECT_TRUE(s.PowerBack(2));
  EXPECT_EQ(Kinds(s.Step(60000, 0)), "");
  Sequence done(kDefaults);
  done.Start(0, {}, "cause");
  done.Step(1, 0);
  done.Step(5001, 0);
  EXPECT_EQ(done.GetPhase(), Phase::Done);
  EXPECT_FALSE(done.PowerBack(5002)) << "its command runs already";
}

TEST(SequenceTest, OnlyToldGuardsCount) {
  Sequence s(kDefaults);
  EXPECT_FALSE(s.Gone("web1", 0)) << "nothing started";
  s.Start(0, ThreeMachines(), "cause");
  EXPECT_FALSE(s.Down("stranger", 1));
  EXPECT_TRUE(s.Gone("web2", 1)) << "a guard of the sequence";
  EXPECT_EQ(s.StateOf("web2"), State::Waiting) << "but not told yet: its report changes nothing";
  EXPECT_EQ(Kinds(s.Start(2, ThreeMachines(), "again")), "") << "runs already";
}

TEST(SequenceTest, TheTimelineTellsTheOrder) {
  SequenceSettings quick;
  quick.hostSyncMs = 0;
  quick.finalDelayMs = 0;
  Sequence s(quick);
  s.Start(0, ThreeMachines(), "ups: OB LB");
  s.Gone("web1", 10);
  s.Gone("db", 20);
  s.Step(20, 0);
  s.Gone("web2", 30);
  s.Step(30, 0);
  s.Step(40, 0);
  std::vector<std::string> lines;
  for (const TimelineEntry& e : s.Timeline()) lines.push_back(std::to_string(e.atMs) + " " + e.what);
  const std::vector<std::string> expected = {
      "0 shutdown started: ups: OB LB",
      "0 stage 1 told: web1, db",
      "10 stage 1: web1 gone",
      "20 stage 1: db gone",
      "20 stage 2 told: web2",
      "30 stage 2: web2 gone",
      "30 every stage down: waiting for upsd's other logins (HOSTSYNC)",
      "40 no other upsd logins: FINALDELAY",
      "40 power-down flag written, this machine's command run",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace upsguard
