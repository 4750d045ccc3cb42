// End to end: which changes upswatch pushes to its subscribers and when, and
// how subscribers that go away, stall, refuse or let their lease run out are
// treated.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "watch_test.h"

namespace watchtest {
namespace {

using namespace upswatch;

// The latest reading of a variable of a UPS, as a snapshot gives it.
std::string Current(WatchRig& rig, int ups, const std::string& variable) {
  Reply snapshot = rig.Probe().Ask(WatchSnapshotCommand, {"ups=" + rig.Key(ups), "var=" + variable});
  Message message = snapshot.Read();
  return message.records.size() == 1 ? message.records[0].Variable(variable) : "";
}

// Sets a variable and waits until upswatch's snapshot holds it.
::testing::AssertionResult SetAndRead(WatchRig& rig, int ups, const std::string& variable,
                                      const std::string& value) {
  if (!rig.Control(ups, "set " + variable + " " + value)) {
    return ::testing::AssertionFailure() << "simulated-ups.sh cannot set " << variable;
  }
  Record last;
  if (!rig.WaitSnapshot(
          ups, [&](const Record& record) { return record.Variable(variable) == value; },
          kChangeLimitMs, &last)) {
    return ::testing::AssertionFailure() << "upswatch never reads " << variable << " = " << value
                                         << " (it has '" << last.Variable(variable) << "')";
  }
  return ::testing::AssertionSuccess();
}

// A pause in which a change that goes out at once would have gone out: a few
// read periods after the snapshot has it.
constexpr uint32_t kQuietMs = 800;

// ----------------------------------------------------------------------------
// The jitter rule, with the interval for small numeric moves far beyond the
// test, so that only what goes out at once does.

struct ChangeRuleConfig : RigConfig {
  static std::vector<std::string> Options() {
    return {"--read-period-ms", "200", "--numeric-interval-s", "600"};
  }
};
using UpsWatchChangeRule = RigTest<ChangeRuleConfig>;

TEST_F(UpsWatchChangeRule, ChangesThatCountGoOutAtOnceWithTheLatestStateAndOthersWait) {
  WatchClient client(UniqueName("rule"));
  ASSERT_TRUE(client.Registered());
  ASSERT_EQ(client.Ask(WatchSubscribeCommand).status, kWatchOk);
  ASSERT_TRUE(client.WaitForCount(1, kChangeLimitMs));
  {
    const Notification first = client.Notifications()[0];
    EXPECT_TRUE(first.full);
    EXPECT_EQ(first.body.Keys(), (std::vector<std::string>{rig->Key(0), rig->Key(1)}));
    for (const Record& record : first.body.records) {
      EXPECT_EQ(record.Get("readiness"), "302");
      EXPECT_EQ(record.Variable("input.voltage"), "230.4");
      EXPECT_EQ(record.Variable("battery.charge"), "100");
    }
  }

  // Each step on UPS 1, in order: the published value is what was last sent,
  // not the reading before.
  struct Step {
    const char* label;
    const char* variable;
    const char* value;
    bool atOnce;
  };
  const Step steps[] = {
      {"a numeric move below 2% of the value sent", "input.voltage", "234.0", false},
      {"2% away from the value sent, though near the reading before", "input.voltage", "235.1",
       true},
      {"a move of 2% of the charge", "battery.charge", "98", true},
      {"a move of 1, below 2% of the charge", "battery.charge", "97", false},
      {"a large move", "battery.charge", "40", true},
      {"a move of 1, above 2% of the charge", "battery.charge", "39", true},
      {"half a unit", "ups.load", "23.5", false},
      {"the status", "ups.status", "OB", true},
      {"a text value", "ups.beeper.status", "disabled", true},
      {"a variable that appears", "ups.alarm", "OVERHEAT", true},
      {"the alarm", "ups.alarm", "FAN", true},
  };
  std::map<std::string, std::string> latest;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const size_t before = client.NotificationCount();
    ASSERT_TRUE(SetAndRead(*rig, 1, step.variable, step.value));
    latest[step.variable] = step.value;
    if (!step.atOnce) {
      e2e::SleepMs(kQuietMs);
      EXPECT_EQ(client.NotificationCount(), before) << step.variable << " went out at once";
      continue;
    }
    ASSERT_TRUE(WaitForField(client, before, rig->Key(1), std::string("var:") + step.variable,
                             step.value, kChangeLimitMs))
        << step.variable << " = " << step.value << " never went out";
    e2e::SleepMs(kQuietMs);
    std::vector<Notification> got = client.Notifications();
    ASSERT_EQ(got.size(), before + 1) << "one change, one notification";
    const Notification& notification = got.back();
    EXPECT_FALSE(notification.full);
    ASSERT_EQ(notification.body.Keys(), (std::vector<std::string>{rig->Key(1)}))
        << "only the UPS that changed";
    // Its full state: what waited goes out with it.
    const Record& record = notification.body.records[0];
    for (const auto& [variable, value] : latest) EXPECT_EQ(record.Variable(variable), value);
    EXPECT_EQ(record.Get("readiness"), "302");
    EXPECT_EQ(record.Variable("device.model"), "Simulated 1500 LCD");
  }
  ExpectSequence(client.Notifications());
  EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchChangeRule, FiltersDecideWhatIsSentAndANewFilterSendsEverythingAgain) {
  WatchClient client(UniqueName("filter"));
  ASSERT_TRUE(client.Registered());
  const std::vector<std::string> battery = {"ups=" + rig->Key(0), "var=battery.*",
                                            "lease_s=30"};
  Reply subscribed = client.Ask(WatchSubscribeCommand, battery);
  ASSERT_EQ(subscribed.status, kWatchOk);
  EXPECT_EQ(subscribed.Read().Head("lease_s"), "30");
  ASSERT_TRUE(client.WaitForCount(1, kChangeLimitMs));
  {
    const Notification first = client.Notifications()[0];
    EXPECT_TRUE(first.full);
    ASSERT_EQ(first.body.Keys(), (std::vector<std::string>{rig->Key(0)}));
    const Fields variables = first.body.records[0].Variables();
    EXPECT_FALSE(variables.empty());
    for (const auto& [name, value] : variables) EXPECT_EQ(name.rfind("battery.", 0), 0u) << name;
  }

  // Renewing with the same filter sends nothing new, and a UPS outside the
  // filter is never notified.
  ASSERT_EQ(client.Ask(WatchSubscribeCommand, battery).status, kWatchOk);
  ASSERT_TRUE(SetAndRead(*rig, 1, "battery.charge", FarCharge(Current(*rig, 1, "battery.charge"))));
  e2e::SleepMs(kQuietMs);
  EXPECT_EQ(client.NotificationCount(), 1u) << Describe(client.Notifications());

  // A variable outside the filter sends nothing; one inside sends only what
  // the filter covers.
  ASSERT_TRUE(SetAndRead(*rig, 0, "ups.status", OtherStatus(Current(*rig, 0, "ups.status"))));
  e2e::SleepMs(kQuietMs);
  EXPECT_EQ(client.NotificationCount(), 1u)
      << "notified of a variable outside its filter: " << Describe(client.Notifications());
  const std::string charge = FarCharge(Current(*rig, 0, "battery.charge"));
  ASSERT_TRUE(SetAndRead(*rig, 0, "battery.charge", charge));
  ASSERT_TRUE(WaitForField(client, 1, rig->Key(0), "var:battery.charge", charge, kChangeLimitMs));
  for (const Notification& notification : client.Notifications()) {
    EXPECT_EQ(notification.body.Keys(), (std::vector<std::string>{rig->Key(0)}));
    EXPECT_TRUE(notification.body.events.empty()) << "a status event outside its filter";
    for (const Record& record : notification.body.records) {
      for (const auto& [name, value] : record.Variables()) {
        EXPECT_EQ(name.rfind("battery.", 0), 0u) << Describe(notification);
      }
    }
  }

  // Another filter replaces the first and gives everything it covers.
  const size_t before = client.NotificationCount();
  ASSERT_EQ(client.Ask(WatchSubscribeCommand, {"var=ups.status"}).status, kWatchOk);
  ASSERT_TRUE(client.WaitFor(
      [before](const std::vector<Notification>& got) {
        return got.size() > before && got[before].full;
      },
      kChangeLimitMs))
      << Describe(client.Notifications());
  const Notification again = client.Notifications()[before];
  ASSERT_EQ(again.body.Keys(), (std::vector<std::string>{rig->Key(0), rig->Key(1)}));
  for (const Record& record : again.body.records) {
    EXPECT_EQ(Names(record.Variables()), (std::vector<std::string>{"ups.status"}));
  }
  const std::string status = OtherStatus(Current(*rig, 1, "ups.status"));
  ASSERT_TRUE(SetAndRead(*rig, 1, "ups.status", status));
  ASSERT_TRUE(WaitForField(client, before + 1, rig->Key(1), "var:ups.status", status,
                           kChangeLimitMs));
  for (const Notification& notification : client.Notifications()) {
    for (const Record& record : notification.body.records) {
      if (notification.seq > again.seq) {
        EXPECT_EQ(Names(record.Variables()), (std::vector<std::string>{"ups.status"}))
            << "the old filter still holds: " << Describe(notification);
      }
    }
  }
  ExpectSequence(client.Notifications());
  EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

// ----------------------------------------------------------------------------
// Small numeric moves go out within the interval.

struct IntervalConfig : RigConfig {
  static std::vector<std::string> Options() {
    return {"--read-period-ms", "200", "--numeric-interval-s", "2"};
  }
};
using UpsWatchNumericInterval = RigTest<IntervalConfig>;

TEST_F(UpsWatchNumericInterval, SmallNumericMovesGoOutWithinTheInterval) {
  WatchClient client(UniqueName("interval"));
  ASSERT_TRUE(client.Registered());
  ASSERT_EQ(client.Ask(WatchSubscribeCommand, {"ups=" + rig->Key(1)}).status, kWatchOk);
  ASSERT_TRUE(client.WaitForCount(1, kChangeLimitMs));
  for (const char* value : {"230.7", "230.5"}) {
    const size_t before = client.NotificationCount();
    ASSERT_TRUE(SetAndRead(*rig, 1, "input.voltage", value));
    EXPECT_TRUE(WaitForField(client, before, rig->Key(1), "var:input.voltage", value,
                             kChangeLimitMs))
        << value << " never went out";
  }
  std::vector<Notification> got = client.Notifications();
  ExpectSequence(got);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].full);
    EXPECT_EQ(got[i].body.Keys(), (std::vector<std::string>{rig->Key(1)}));
  }
  EXPECT_EQ(client.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

// ----------------------------------------------------------------------------
// Subscribers that go away, stall, refuse or stop renewing.

constexpr uint32_t kSubscriberCap = 3;
// Shorter than the defaults (5 s, and leases of 5 s at least), so that the
// cases that wait for a time-out or a lease wait less; the time-out still
// leaves a stalled subscriber's changes time to be read.
constexpr uint32_t kNotifyTimeoutMs = 3000;
constexpr uint32_t kShortLeaseS = 3;

struct SubscribersConfig : RigConfig {
  static std::vector<std::string> Options() {
    return {"--read-period-ms", "200", "--numeric-interval-s", "600", "--max-subscribers",
            std::to_string(kSubscriberCap), "--notify-timeout-ms",
            std::to_string(kNotifyTimeoutMs), "--min-lease-s", "1"};
  }
};
using UpsWatchSubscribers = RigTest<SubscribersConfig>;

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WaitForText(const std::string& path, const std::string& text, uint32_t limitMs) {
  const uint64_t start = e2e::NowMs();
  while (FileText(path).find(text) == std::string::npos) {
    if (e2e::NowMs() - start >= limitMs) return false;
    e2e::SleepMs(20);
  }
  return true;
}

// Subscribes until a place is free, at most limitMs; the last status.
uint32_t SubscribeOnceFree(WatchClient& client, const std::vector<std::string>& filter,
                           uint32_t limitMs) {
  uint32_t status = kWatchTooManySubscribers;
  const uint64_t start = e2e::NowMs();
  while (status == kWatchTooManySubscribers && e2e::NowMs() - start < limitMs) {
    status = client.Ask(WatchSubscribeCommand, filter).status;
    if (status == kWatchTooManySubscribers) e2e::SleepMs(100);
  }
  return status;
}

// A change of UPS 1's charge that goes out at once.
::testing::AssertionResult ChangeCharge(WatchRig& rig, std::string* value) {
  *value = FarCharge(Current(rig, 1, "battery.charge"));
  return SetAndRead(rig, 1, "battery.charge", *value);
}

TEST_F(UpsWatchSubscribers, ASubscriberThatIsGoneOrRefusesIsDroppedAndTheOthersGoOn) {
  enum class Ending { Killed, Unregistered, AnswersNonZero };
  const struct {
    const char* label;
    Ending ending;
  } rows[] = {
      {"its process killed", Ending::Killed},
      {"its node unregistered", Ending::Unregistered},
      {"it answers status 7", Ending::AnswersNonZero},
  };
  const std::vector<std::string> filter = {"ups=" + rig->Key(1), "var=battery.charge"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WatchClient survivor(UniqueName("survivor")), filler(UniqueName("filler")),
        newcomer(UniqueName("newcomer"));
    ASSERT_EQ(survivor.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
    ASSERT_EQ(filler.Ask(WatchSubscribeCommand, filter).status, kWatchOk);

    // The subscriber that ends, the last of the cap.
    std::unique_ptr<WatchClient> inProcess;
    e2e::Background child;
    const std::string childName = UniqueName("child");
    const std::string childLog = rig->Root() + "/" + childName + ".log";
    if (row.ending == Ending::Killed) {
      std::vector<std::string> argv = {WATCH_SUBSCRIBER, childName};
      argv.insert(argv.end(), filter.begin(), filter.end());
      ASSERT_TRUE(child.Start(argv, rig->Env(), childLog));
      ASSERT_TRUE(WaitForText(childLog, "notified 1", kChangeLimitMs)) << FileText(childLog);
      EXPECT_NE(FileText(childLog).find("subscribed 0"), std::string::npos) << FileText(childLog);
    } else {
      inProcess = std::make_unique<WatchClient>(UniqueName("leaving"));
      ASSERT_EQ(inProcess->Ask(WatchSubscribeCommand, filter).status, kWatchOk);
      ASSERT_TRUE(inProcess->WaitForCount(1, kChangeLimitMs));
    }
    ASSERT_EQ(newcomer.Ask(WatchSubscribeCommand, filter).status, kWatchTooManySubscribers);

    switch (row.ending) {
      case Ending::Killed: {
        ASSERT_TRUE(child.Signal(SIGKILL));
        int code = 0, sig = 0;
        ASSERT_TRUE(child.Wait(10000, &code, &sig));
        EXPECT_EQ(sig, SIGKILL);
        break;
      }
      case Ending::Unregistered:
        inProcess->Unregister();
        break;
      case Ending::AnswersNonZero:
        inProcess->AnswerWith(7);
        break;
    }

    // The next change finds it gone, or gets its refusal.
    std::string charge;
    const size_t before = survivor.NotificationCount();
    ASSERT_TRUE(ChangeCharge(*rig, &charge));
    ASSERT_TRUE(WaitForField(survivor, before, rig->Key(1), "var:battery.charge", charge,
                             kChangeLimitMs));
    // Its place is free again.
    EXPECT_EQ(SubscribeOnceFree(newcomer, filter, kChangeLimitMs), kWatchOk)
        << "the subscriber that ended keeps its place";

    // Later changes reach everyone else, and never the one that ended.
    const size_t refusedCount = inProcess != nullptr ? inProcess->NotificationCount() : 0;
    const size_t survivorCount = survivor.NotificationCount();
    ASSERT_TRUE(ChangeCharge(*rig, &charge));
    for (WatchClient* client : {&survivor, &filler, &newcomer}) {
      EXPECT_TRUE(WaitForField(*client, 0, rig->Key(1), "var:battery.charge", charge,
                               kChangeLimitMs))
          << client->Name();
    }
    e2e::SleepMs(kQuietMs);
    EXPECT_EQ(survivor.NotificationCount(), survivorCount + 1);
    if (row.ending == Ending::AnswersNonZero) {
      EXPECT_EQ(inProcess->NotificationCount(), refusedCount) << "it was not dropped";
    }
    ExpectSequence(survivor.Notifications());
    EXPECT_EQ(rig->Probe().Ask(WatchListCommand).status, kWatchOk);

    for (WatchClient* client : {&survivor, &filler, &newcomer}) {
      EXPECT_EQ(client->Ask(WatchUnsubscribeCommand).status, kWatchOk);
    }
    if (row.ending == Ending::AnswersNonZero) {
      EXPECT_EQ(inProcess->Ask(WatchUnsubscribeCommand).status, kWatchOk);
    }
  }
}

TEST_F(UpsWatchSubscribers, AStalledSubscriberGetsOnlyTheLatestStateOnceItAnswers) {
  WatchClient slow(UniqueName("slow"));
  ASSERT_TRUE(slow.Registered());
  ASSERT_EQ(slow.Ask(WatchSubscribeCommand, {"var=ups.status", "var=battery.charge"}).status,
            kWatchOk);
  ASSERT_TRUE(slow.WaitForCount(1, kChangeLimitMs));

  slow.Hold(true);
  const std::string status0 = OtherStatus(Current(*rig, 0, "ups.status"));
  ASSERT_TRUE(SetAndRead(*rig, 0, "ups.status", status0));
  ASSERT_TRUE(slow.WaitForCount(2, kChangeLimitMs));
  const uint64_t heldSince = slow.Notifications()[1].atMs;
  EXPECT_EQ(slow.Notifications()[1].body.Keys(), (std::vector<std::string>{rig->Key(0)}));

  // While that one is out, both UPSes change, and UPS 0 twice over.
  const std::string charge0 = FarCharge(Current(*rig, 0, "battery.charge"));
  const std::string status1 = OtherStatus(Current(*rig, 1, "ups.status"));
  ASSERT_TRUE(rig->ControlTogether(
      {{0, "set battery.charge " + charge0}, {1, "set ups.status " + status1}}));
  ASSERT_TRUE(rig->WaitSnapshot(
      0, [&](const Record& r) { return r.Variable("battery.charge") == charge0; }, kChangeLimitMs));
  ASSERT_TRUE(rig->WaitSnapshot(
      1, [&](const Record& r) { return r.Variable("ups.status") == status1; }, kChangeLimitMs));
  e2e::SleepMs(kQuietMs);
  const uint64_t heldMs = e2e::NowMs() - heldSince;
  if (heldMs > kNotifyTimeoutMs - 500) {
    // Past upswatch's time-out for a notification another one may go out.
    slow.ReleaseHeld();
    GTEST_SKIP() << "the changes took " << heldMs << " ms, too near the " << kNotifyTimeoutMs
                 << " ms time-out to judge";
  }
  EXPECT_EQ(slow.NotificationCount(), 2u) << "a notification went out while one was unanswered";
  EXPECT_EQ(slow.HeldCount(), 1u);

  slow.Hold(false);
  slow.ReleaseHeld();
  ASSERT_TRUE(slow.WaitForCount(3, kChangeLimitMs));
  e2e::SleepMs(kQuietMs);
  std::vector<Notification> got = slow.Notifications();
  EXPECT_EQ(got.size(), 3u) << "the changes were queued instead of merged";
  ExpectSequence(got);
  const Notification& merged = got[2];
  EXPECT_FALSE(merged.full);
  ASSERT_EQ(merged.body.Keys(), (std::vector<std::string>{rig->Key(0), rig->Key(1)}));
  EXPECT_EQ(merged.body.records[0].Variable("ups.status"), status0);
  EXPECT_EQ(merged.body.records[0].Variable("battery.charge"), charge0);
  EXPECT_EQ(merged.body.records[1].Variable("ups.status"), status1);
  EXPECT_EQ(slow.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchSubscribers, ANotificationThatTimesOutDoesNotDropTheSubscriber) {
  WatchClient late(UniqueName("late"));
  ASSERT_TRUE(late.Registered());
  ASSERT_EQ(late.Ask(WatchSubscribeCommand, {"ups=" + rig->Key(1), "var=battery.charge"}).status,
            kWatchOk);
  ASSERT_TRUE(late.WaitForCount(1, kChangeLimitMs));
  late.Hold(true);
  std::string charge;
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  ASSERT_TRUE(late.WaitForCount(2, kChangeLimitMs));
  // Past upswatch's time-out, with nothing else changed meanwhile: the
  // state it holds is not sent again.
  e2e::SleepMs(kNotifyTimeoutMs + 1500);
  EXPECT_EQ(late.NotificationCount(), 2u) << Describe(late.Notifications());
  late.Hold(false);
  late.ReleaseHeld();  // an answer that comes too late

  const size_t answered = late.NotificationCount();
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  EXPECT_TRUE(WaitForField(late, answered, rig->Key(1), "var:battery.charge", charge,
                           kChangeLimitMs))
      << "the subscriber was dropped";
  ExpectSequence(late.Notifications());
  EXPECT_EQ(late.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

TEST_F(UpsWatchSubscribers, TheLeaseEndsTheSubscriptionUnlessRenewed) {
  WatchClient leased(UniqueName("leased")), renewed(UniqueName("renewed")),
      steady(UniqueName("steady")), newcomer(UniqueName("newcomer"));
  const std::vector<std::string> filter = {"ups=" + rig->Key(1), "var=battery.charge"};
  std::vector<std::string> shortLease = filter;
  shortLease.push_back("lease_s=" + std::to_string(kShortLeaseS));
  Reply first = leased.Ask(WatchSubscribeCommand, shortLease);
  const uint64_t start = e2e::NowMs();
  ASSERT_EQ(first.status, kWatchOk);
  EXPECT_EQ(first.Read().Head("lease_s"), std::to_string(kShortLeaseS));
  ASSERT_EQ(renewed.Ask(WatchSubscribeCommand, shortLease).status, kWatchOk);
  ASSERT_EQ(steady.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_EQ(newcomer.Ask(WatchSubscribeCommand, filter).status, kWatchTooManySubscribers);

  // Within the lease changes go out to all.
  std::string charge;
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  for (WatchClient* client : {&leased, &renewed, &steady}) {
    EXPECT_TRUE(WaitForField(*client, 0, rig->Key(1), "var:battery.charge", charge,
                             kChangeLimitMs))
        << client->Name();
  }
  // Renewed a second before the lease ends.
  const uint64_t renewAtMs = (kShortLeaseS - 1) * 1000u;
  const uint64_t elapsed = e2e::NowMs() - start;
  ASSERT_LT(elapsed, renewAtMs) << "too slow to renew within the lease";
  e2e::SleepMs(static_cast<uint32_t>(renewAtMs - elapsed));
  std::vector<std::string> longer = filter;
  longer.push_back("lease_s=20");
  Reply renewal = renewed.Ask(WatchSubscribeCommand, longer);
  ASSERT_EQ(renewal.status, kWatchOk);
  EXPECT_EQ(renewal.Read().Head("lease_s"), "20");

  // A second past the end of the first lease.
  const uint64_t pastEndMs = (kShortLeaseS + 1) * 1000u;
  e2e::SleepMs(
      static_cast<uint32_t>(pastEndMs - std::min<uint64_t>(pastEndMs, e2e::NowMs() - start)));
  const size_t leasedCount = leased.NotificationCount();
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  for (WatchClient* client : {&renewed, &steady}) {
    EXPECT_TRUE(WaitForField(*client, 0, rig->Key(1), "var:battery.charge", charge,
                             kChangeLimitMs))
        << client->Name();
  }
  e2e::SleepMs(kQuietMs);
  EXPECT_EQ(leased.NotificationCount(), leasedCount) << "notified after its lease ended";
  EXPECT_EQ(newcomer.Ask(WatchSubscribeCommand, filter).status, kWatchOk)
      << "the ended lease keeps its place";
  for (WatchClient* client : {&leased, &renewed, &steady, &newcomer}) {
    EXPECT_EQ(client->Ask(WatchUnsubscribeCommand).status, kWatchOk);
  }
}

TEST_F(UpsWatchSubscribers, SubscribersThatNeverAnswerOrVanishAreFreedAtTheirFirstNotification) {
  const std::vector<std::string> filter = {"ups=" + rig->Key(1), "var=battery.charge",
                                           "lease_s=3600"};
  WatchClient silent(UniqueName("silent")), vanishing(UniqueName("vanishing")),
      steady(UniqueName("steady")), newcomer(UniqueName("newcomer"));
  // One holds every notification unanswered; one goes right after its
  // subscribe is answered, before its first notification is. It goes once
  // the cap is seen full: upswatch may find it gone at once.
  silent.Hold(true);
  vanishing.Hold(true);
  const uint64_t start = e2e::NowMs();
  ASSERT_EQ(silent.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_EQ(vanishing.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_EQ(steady.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_EQ(newcomer.Ask(WatchSubscribeCommand, filter).status, kWatchTooManySubscribers);
  vanishing.Unregister();

  // With no change at all, well before the leases of an hour end, both
  // places come free (the safety net is far beyond the time-out).
  ASSERT_EQ(SubscribeOnceFree(newcomer, filter, 4 * kChangeLimitMs), kWatchOk)
      << "a subscriber that never answered keeps its place";
  std::printf("places freed %llu ms after the subscribes\n",
              static_cast<unsigned long long>(e2e::NowMs() - start));
  WatchClient another(UniqueName("another"));
  ASSERT_EQ(SubscribeOnceFree(another, filter, 4 * kChangeLimitMs), kWatchOk);
  EXPECT_TRUE(WaitForText(rig->Root() + "/upswatch.log",
                          "dropped " + silent.Name() + ": it did not answer its first notification",
                          kChangeLimitMs))
      << rig->ProgramLog();
  // The one that answered is not touched: it still gets each change.
  std::string charge;
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  EXPECT_TRUE(WaitForField(steady, 0, rig->Key(1), "var:battery.charge", charge, kChangeLimitMs));
  silent.Hold(false);
  silent.ReleaseHeld();
  for (WatchClient* client : {&steady, &newcomer, &another}) {
    EXPECT_EQ(client->Ask(WatchUnsubscribeCommand).status, kWatchOk);
  }
}

TEST_F(UpsWatchSubscribers, AnotherNodeCannotCancelOrChangeASubscription) {
  WatchClient watcher(UniqueName("watcher")), intruder(UniqueName("intruder"));
  const std::vector<std::string> filter = {"ups=" + rig->Key(1), "var=battery.charge"};
  ASSERT_EQ(watcher.Ask(WatchSubscribeCommand, filter).status, kWatchOk);
  ASSERT_TRUE(watcher.WaitForCount(1, kChangeLimitMs));
  // The intruder's requests touch its own subscription only.
  EXPECT_EQ(intruder.Ask(WatchUnsubscribeCommand).status, kWatchOk);
  EXPECT_EQ(intruder.Ask(WatchUnsubscribeCommand, {"node=" + watcher.Name()}).status,
            kWatchBadRequest);
  EXPECT_EQ(intruder.Ask(WatchSubscribeCommand, {"ups=" + rig->Key(0), "var=ups.status"}).status,
            kWatchOk);
  ASSERT_TRUE(intruder.WaitForCount(1, kChangeLimitMs));
  EXPECT_EQ(intruder.Ask(WatchUnsubscribeCommand).status, kWatchOk);

  // The watcher still gets its changes, with its own filter, no full one again.
  std::string charge;
  ASSERT_TRUE(ChangeCharge(*rig, &charge));
  ASSERT_TRUE(WaitForField(watcher, 1, rig->Key(1), "var:battery.charge", charge,
                           kChangeLimitMs));
  const std::vector<Notification> got = watcher.Notifications();
  EXPECT_FALSE(got.back().full);
  EXPECT_EQ(got.back().body.Keys(), std::vector<std::string>{rig->Key(1)});
  ExpectSequence(got);
  EXPECT_EQ(watcher.Ask(WatchUnsubscribeCommand).status, kWatchOk);
}

}  // namespace
}  // namespace watchtest
