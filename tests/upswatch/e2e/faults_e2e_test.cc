// End to end: one of the two upsd freezes, loses its driver or stops; the
// other UPS is answered and notified as before, and the broken one's
// readiness goes out and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "watch_test.h"

namespace watchtest {
namespace {

using namespace upswatch;

struct FaultsConfig : RigConfig {
  static std::vector<std::string> Options() { return {"--read-period-ms", "200"}; }
};
using UpsWatchFaults = RigTest<FaultsConfig>;

// Answers come from memory: a second is far beyond any answer and far below
// the 5 s that a read of a frozen upsd blocks for.
constexpr uint64_t kAnswerBoundMs = 1000;
// A broken UPS shows within about 3 s; a frozen one reconnects after its
// blocked read gives up.
constexpr uint32_t kFaultLimitMs = 20000;

TEST_F(UpsWatchFaults, ABrokenUpsdLeavesTheOtherUpsAnsweredAndNotified) {
  const struct {
    const char* label;
    std::function<bool(WatchRig&)> breakIt, mendIt;
    const char* readiness;
  } faults[] = {
      {"upsd frozen", [](WatchRig& r) { return r.Control(0, "freeze"); },
       [](WatchRig& r) { return r.Control(0, "thaw"); }, "303"},
      {"driver stopped", [](WatchRig& r) { return r.Control(0, "stop-driver"); },
       [](WatchRig& r) { return r.Control(0, "start-driver"); }, "301"},
      {"upsd stopped", [](WatchRig& r) { return r.StopUps(0); },
       [](WatchRig& r) { return r.StartUpsAgain(0); }, "303"},
  };
  const std::string broken = rig->Key(0), healthy = rig->Key(1);
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.label);
    WatchClient client(UniqueName("fault"));
    ASSERT_EQ(client.Ask(WatchSubscribeCommand, {"var=ups.status", "var=battery.charge"}).status,
              kWatchOk);
    ASSERT_TRUE(client.WaitForCount(1, kChangeLimitMs));

    // Every answer while the fault is on comes within the bound, whatever the
    // broken upsd does.
    uint64_t slowest = 0;
    auto snapshot = [&](std::vector<std::string> items) {
      Reply reply = rig->Probe().Ask(WatchSnapshotCommand, items);
      slowest = std::max(slowest, reply.elapsedMs);
      EXPECT_EQ(reply.status, kWatchOk);
      Message message = reply.Read();
      return message.records.size() == 1 ? message.records[0] : Record{};
    };
    auto readinessOut = [&](size_t after, const std::string& value) {
      const std::vector<Notification> got = client.Notifications();
      for (size_t i = after; i < got.size(); ++i) {
        const Record* record = got[i].body.Find(broken);
        if (record != nullptr && record->Get("readiness") == value) return true;
      }
      return false;
    };

    ASSERT_TRUE(fault.breakIt(*rig));
    const uint64_t brokeAt = e2e::NowMs();
    while (!readinessOut(1, fault.readiness) && e2e::NowMs() - brokeAt < kFaultLimitMs) {
      EXPECT_EQ(snapshot({"ups=" + healthy}).Get("readiness"), "302");
      e2e::SleepMs(100);
    }
    ASSERT_TRUE(readinessOut(1, fault.readiness)) << "readiness " << fault.readiness
                                                  << " never went out";
    EXPECT_EQ(snapshot({"ups=" + broken}).Get("readiness"), fault.readiness);

    // The healthy UPS's changes still go out.
    const size_t before = client.NotificationCount();
    const std::string charge = FarCharge(snapshot({"ups=" + healthy}).Variable("battery.charge"));
    ASSERT_TRUE(rig->Control(1, "set battery.charge " + charge));
    EXPECT_TRUE(WaitForField(client, before, healthy, "var:battery.charge", charge,
                             kChangeLimitMs));
    Reply all = rig->Probe().Ask(WatchSnapshotCommand);
    slowest = std::max(slowest, all.elapsedMs);
    EXPECT_EQ(all.status, kWatchOk);
    EXPECT_EQ(all.Read().Keys(), (std::vector<std::string>{broken, healthy}));
    Reply list = rig->Probe().Ask(WatchListCommand);
    slowest = std::max(slowest, list.elapsedMs);
    EXPECT_EQ(list.status, kWatchOk);
    EXPECT_LT(slowest, kAnswerBoundMs) << "an answer waited on the broken upsd";

    // Mended, it is ready again, its problem gone.
    const size_t mendedAfter = client.NotificationCount();
    ASSERT_TRUE(fault.mendIt(*rig)) << rig->Why();
    const uint64_t mendedAt = e2e::NowMs();
    while (!readinessOut(mendedAfter, "302") && e2e::NowMs() - mendedAt < kFaultLimitMs) {
      e2e::SleepMs(100);
    }
    EXPECT_TRUE(readinessOut(mendedAfter, "302")) << "readiness 302 never went out";
    ASSERT_TRUE(rig->WaitAllReady(kFaultLimitMs));
    for (const Record& record : rig->Probe().Ask(WatchListCommand).Read().records) {
      EXPECT_FALSE(record.Has("problem")) << record.key << ": " << record.Get("problem");
    }
    ExpectSequence(client.Notifications());
    EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
  }
}

}  // namespace
}  // namespace watchtest
