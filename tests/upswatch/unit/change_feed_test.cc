// The change feed on a real history file: what each sink is told, in which
// order, and only once the history's commit of its events ended.
#include "change_feed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/thread_queue.h"
#include "temp_folder.h"
#include "test_readings.h"

namespace upswatch {
namespace {

using upswatch_history::EventKind;

class Quiet : public upswatch_history::EventLog {
 public:
  void Write(const upswatch_history::Event&) override {}
  void Problem(const std::string&, bool) override {}
};

// What one sink saw, and where in the order of all sinks' calls.
struct Told {
  std::string sink;
  size_t index;
  std::string status;  // ups.status of the new published state
  std::vector<EventKind> kinds;
  bool allDurable;
};

class RecordingSink : public ChangeSink {
 public:
  RecordingSink(std::string name, std::vector<Told>* log, std::vector<std::string>* calls,
                bool starts = true)
      : name(std::move(name)), log(log), calls(calls), starts(starts) {}
  bool Start(std::string* problem) override {
    calls->push_back("start " + name);
    if (!starts) *problem = name + " cannot start";
    return starts;
  }
  void Stop() override { calls->push_back("stop " + name); }
  void OnChange(const Change& change) override {
    Told told{name, change.index, "", {}, true};
    for (const auto& [variable, value] : change.after.variables) {
      if (variable == "ups.status") told.status = value;
    }
    for (const upswatch_history::Event& event : change.events) {
      told.kinds.push_back(event.kind);
      told.allDurable = told.allDurable && event.durable;
    }
    log->push_back(told);
  }

 private:
  const std::string name;
  std::vector<Told>* const log;
  std::vector<std::string>* const calls;
  const bool starts;
};

class ChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EnsureThreadQueue();
    ASSERT_FALSE(folder.Path().empty()) << folder.Why();
    dir = folder.Path();
  }
  // Runs this thread's queue (the history's posts) until the log holds n.
  void PumpUntil(const std::vector<Told>& log, size_t n) {
    platform::ThreadMessage message;
    while (log.size() < n && platform::GetMessage(&message) > 0) {
      platform::DispatchMessage(&message);
    }
  }

  testsupport::TempFolder folder{"upswatch-feed"};
  std::string dir;
  UpsSet set{{Ups("a@localhost"), Ups("b@localhost")}, 0};
  std::vector<Told> log;
  std::vector<std::string> calls;
};

TEST_F(ChangeFeedTest, EachChangeReachesEverySinkInOrderOnceItsEventsAreCommitted) {
  Quiet quiet;
  upswatch_history::History history(&quiet);
  std::string message;
  ASSERT_TRUE(history.Open(dir + "/state", upswatch_history::HistorySettings(), &message))
      << message;
  ChangeFeed feed(&set, &history);
  RecordingSink first("first", &log, &calls), second("second", &log, &calls);
  feed.AddSink(&first);
  feed.AddSink(&second);
  std::string problem;
  ASSERT_TRUE(feed.Start(&problem)) << problem;

  // a's start, a's transfer to battery, then b's start: each with its
  // events, and b's after a's transfer, as published.
  set.Update(0, MakeReading({{"ups.status", "OL"}}), 1000);
  set.Update(0, MakeReading({{"ups.status", "OB"}}), 2000);
  set.Update(1, MakeReading({{"ups.status", "OL"}}), 2000);
  PumpUntil(log, 6);
  ASSERT_EQ(log.size(), 6u);
  const struct {
    const char* sink;
    size_t index;
    const char* status;
  } expected[] = {
      {"first", 0, "OL"}, {"second", 0, "OL"}, {"first", 0, "OB"},
      {"second", 0, "OB"}, {"first", 1, "OL"}, {"second", 1, "OL"},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].sink, expected[i].sink) << i;
    EXPECT_EQ(log[i].index, expected[i].index) << i;
    EXPECT_EQ(log[i].status, expected[i].status) << i;
    // Told only once the file holds them.
    EXPECT_TRUE(log[i].allDurable) << i;
  }
  EXPECT_EQ(log[2].kinds, std::vector<EventKind>{EventKind::OnBattery});
  EXPECT_EQ(log[2].kinds, log[3].kinds);
  EXPECT_EQ(log[0].kinds, log[1].kinds);

  feed.Stop();
  EXPECT_EQ(calls, (std::vector<std::string>{"start first", "start second", "stop second",
                                             "stop first"}));
}

TEST_F(ChangeFeedTest, WithoutAHistoryAChangeIsToldAtOnceWithoutEvents) {
  ChangeFeed feed(&set, nullptr);
  RecordingSink only("only", &log, &calls);
  feed.AddSink(&only);
  std::string problem;
  ASSERT_TRUE(feed.Start(&problem));
  set.Update(1, MakeReading({{"ups.status", "OB"}}), 1000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].index, 1u);
  EXPECT_EQ(log[0].status, "OB");
  EXPECT_TRUE(log[0].kinds.empty());
  feed.Stop();
}

TEST_F(ChangeFeedTest, ASinkThatCannotStartStopsTheStartAndSaysWhy) {
  ChangeFeed feed(&set, nullptr);
  RecordingSink first("first", &log, &calls), broken("broken", &log, &calls, false),
      last("last", &log, &calls);
  feed.AddSink(&first);
  feed.AddSink(&broken);
  feed.AddSink(&last);
  std::string problem;
  EXPECT_FALSE(feed.Start(&problem));
  EXPECT_EQ(problem, "broken cannot start");
  feed.Stop();
  // Stop reaches every sink, also those never started.
  EXPECT_EQ(calls, (std::vector<std::string>{"start first", "start broken", "stop last",
                                             "stop broken", "stop first"}));
}

}  // namespace
}  // namespace upswatch
