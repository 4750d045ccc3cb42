// The metrics sink's kept page against a page rendered afresh from the same
// UPS set and history, after each of a run of changes, on a real history
// file and a stepped clock.
#include "metrics_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "change_feed.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
#include "temp_folder.h"
#include "test_readings.h"
#include "upswatch_http/http_server.h"
#include "upswatch_metrics/page.h"
#include "upswatch_metrics/page_cache.h"

namespace upswatch {
namespace {

using upswatch_metrics::ExpositionFormat;

class Quiet : public upswatch_history::EventLog {
 public:
  void Write(const upswatch_history::Event&) override {}
  void Problem(const std::string&, bool) override {}
};

// The clock of the running outages, stepped by the test.
int64_t wallMs = 0;
int64_t FakeWallMs() { return wallMs; }

// The first line where two pages differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  return "got  \"" + got.substr(from, got.find('\n', from) - from) + "\"\nwant \"" +
         want.substr(from, want.find('\n', from) - from) + "\"";
}

class MetricsSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EnsureThreadQueue();
    platform::UseTestClock(uint64_t{1000} * 1000 * 1000 * 1000);
    wallMs = upswatch_history::WallClockMs() + 3600 * 1000;
    ASSERT_FALSE(folder.Path().empty()) << folder.Why();
    std::string message;
    ASSERT_TRUE(history.Open(folder.Path() + "/state", upswatch_history::HistorySettings(),
                             &message))
        << message;
    feed.AddSink(&sink);
    std::string problem;
    ASSERT_TRUE(feed.Start(&problem)) << problem;
  }
  void TearDown() override {
    feed.Stop();
    platform::UseRealClock();
  }

  // What the sink showed before it kept its page: every UPS read afresh.
  std::string Fresh(ExpositionFormat format) {
    const int64_t now = NowMs();
    std::vector<upswatch_metrics::UpsMetrics> page;
    for (size_t i = 0; i < set.Size(); ++i) {
      const UpsState& state = set.State(i);
      upswatch_metrics::UpsMetrics one;
      one.key = state.ups.key;
      one.description = state.latest.description;
      one.readiness = state.latest.readiness;
      one.ageMs = set.AgeMs(i, now);
      one.variables = state.latest.variables;
      const upswatch_history::Counters c = history.CountersOf(state.ups.key);
      one.hasHistory = true;
      one.history.transfersToBattery = c.transfersToBattery;
      one.history.onBatterySeconds = upswatch_history::OnBatteryTotalMs(c, wallMs) / 1000.0;
      one.history.onBatterySinceUnixMs = c.onBatterySinceMs != 0 ? c.onBatterySinceMs : -1;
      one.history.lastOutageSeconds = c.lastOutageMs != 0 ? c.lastOutageMs / 1000.0 : -1;
      one.history.lastTransferReason = c.lastTransferReason;
      page.push_back(std::move(one));
    }
    upswatch_metrics::HistoryHealth health;
    health.degraded = history.Degraded();
    health.eventsNotKept = history.EventsNotKept();
    return upswatch_metrics::RenderPage(page, format, &health);
  }

  // Runs this thread's queue (the history's posts) until the condition holds.
  void PumpUntil(const std::function<bool()>& done) {
    platform::ThreadMessage message;
    while (!done() && platform::GetMessage(&message) > 0) platform::DispatchMessage(&message);
  }
  uint64_t Transfers(size_t i) { return history.CountersOf(set.State(i).ups.key).transfersToBattery; }
  int64_t Now() { return NowMs(); }

  testsupport::TempFolder folder{"upswatch-metrics-sink"};
  Quiet quiet;
  upswatch_history::History history{&quiet};
  // Small moves wait a minute to be published: the page shows them at once.
  UpsSet set{{Ups("a@localhost"), Ups("b@127.0.0.1:3494"), Ups("c@localhost")}, 60000};
  ChangeFeed feed{&set, &history};
  upswatch_http::HttpServer http{"metrics", "upswatch"};
  MetricsSink sink{&set, &history, &http, &FakeWallMs};
};

Variables Online(const char* charge, const char* status = "OL") {
  return {{"battery.charge", charge}, {"battery.runtime", "1800"}, {"input.voltage", "230.1"},
          {"ups.status", status},     {"ups.model", "Sim \"1500\""}, {"ups.load", "20"}};
}

TEST_F(MetricsSinkTest, EachScrapeGivesThePageAFreshRenderGives) {
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"before any reading", [] {}},
      {"the first readings",
       [&] {
         for (size_t i = 0; i < set.Size(); ++i) set.Update(i, MakeReading(Online("100")), Now());
       }},
      {"the data ages", [] { platform::AdvanceTestClock(uint64_t{1500} * 1000 * 1000); }},
      {"a value changed", [&] { set.Update(1, MakeReading(Online("80")), Now()); }},
      {"a small move that waits to be published",
       [&] { set.Update(1, MakeReading(Online("80.5")), Now()); }},
      {"readiness lost",
       [&] { set.Update(2, MakeReading(Online("100"), ups_reading::kNoData), Now()); }},
      {"a transfer to battery, counted once told",
       [&] {
         set.Update(0, MakeReading(Online("99", "OB DISCHRG")), Now());
         PumpUntil([&] { return Transfers(0) == 1; });
       }},
      {"the outage goes on without a reading", [] { wallMs += 90 * 1000; }},
      {"and ends",
       [&] {
         wallMs += 1000;
         set.Update(0, MakeReading(Online("97")), Now());
         PumpUntil([&] { return history.CountersOf(set.State(0).ups.key).onBatterySinceMs == 0; });
       }},
      {"the time after it stays", [] { wallMs += 60 * 1000; }},
  };
  for (const Step& step : steps) {
    step.change();
    // Both formats, each from its own kept page, twice: a scrape without a
    // change between gives the same bytes.
    for (int round = 0; round < 2; ++round) {
      for (ExpositionFormat format :
           {ExpositionFormat::kPrometheusText, ExpositionFormat::kOpenMetrics}) {
        const std::string got = upswatch_metrics::Joined(sink.Page(format));
        const std::string want = Fresh(format);
        EXPECT_TRUE(got == want) << step.what << ", round " << round << "\n"
                                 << FirstDifference(got, want);
      }
    }
  }
  EXPECT_EQ(Transfers(0), 1u);
}

}  // namespace
}  // namespace upswatch
