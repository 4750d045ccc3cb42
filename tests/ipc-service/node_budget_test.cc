// The budget rules of a node, on their own: each row is what the node holds
// and what each verb answers then, with the limits of one small node.
#include "node_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace wqxipc {
namespace {

// 8 messages, 1000 bytes for peers, 400 bytes per connection.
constexpr NodeBudget::Limits kLimits{8, 1000, 400};

struct Row {
  const char* what;
  // What the node holds: messages waiting (of which those from this
  // process carry no peer bytes), peer bytes waiting, bytes half read.
  uint32_t localWaiting;
  uint32_t peerWaiting;
  uint64_t peerBytes;
  uint64_t readingBytes;
  // The verbs' answers.
  bool admitsLocal;
  bool admitsRemote100;  // a message of 100 bytes from another machine
  bool pausesLane0;      // a connection whose lane is empty
  bool pausesLane400;    // one whose lane holds its budget
  bool mayResume;
  uint64_t allowance;
  bool stuck;
};

const Row kRows[] = {
    // what                                     lw pw  peer read  adL    adR    p0     p400  resume allow stuck
    {"empty",                                   0, 0,    0,   0, true,  true,  false, true,  true,  1000, false},
    {"a remote message fits to the byte",       0, 1,  900,   0, true,  true,  false, true,  false,  100, false},
    {"one byte more is refused",                0, 1,  901,   0, true,  false, false, true,  false,   99, false},
    {"half read bytes count against remote",    0, 0,    0, 901, true,  false, false, true,  true,    99, false},
    {"a quarter of the queue still resumes",    2, 0,    0,   0, true,  true,  false, true,  true,  1000, false},
    {"past a quarter no resume",                3, 0,    0,   0, true,  true,  false, true,  false, 1000, false},
    {"half the queue pauses readers",           4, 0,    0,   0, true,  true,  true,  true,  false, 1000, false},
    {"peers' bytes below half resume",          0, 1,  499,   0, true,  true,  false, true,  true,   501, false},
    {"peers' bytes at half do not",             0, 1,  500,   0, true,  true,  false, true,  false,  500, false},
    {"the budget held pauses every reader",     0, 1, 1000,   0, true,  false, true,  true,  false,    0, false},
    {"half read alone never blocks a resume",   0, 0,    0, 999, true,  false, false, true,  true,     1, false},
    {"half read filling the budget is stuck",   0, 0,    0,1000, true,  false, true,  true,  true,     0, true},
    {"beyond it the allowance stays 0",         0, 0,    0,1500, true,  false, true,  true,  true,     0, true},
    {"waiting messages are never stuck",        1, 0,    0,1000, true,  false, true,  true,  true,     0, false},
    {"the queue full refuses everyone",         8, 0,    0,   0, false, false, true,  true,  false, 1000, false},
};

TEST(NodeBudget, EachVerbAnswersByTheCounts) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    NodeBudget budget(kLimits);
    for (uint32_t i = 0; i < row.localWaiting; ++i) budget.Took(0);
    for (uint32_t i = 0; i < row.peerWaiting; ++i) {
      budget.Took(i == 0 ? row.peerBytes : 0);  // the bytes in the first
    }
    budget.Reading(static_cast<int64_t>(row.readingBytes));

    EXPECT_EQ(budget.AdmitsLocal(), row.admitsLocal);
    EXPECT_EQ(budget.AdmitsRemote(100), row.admitsRemote100);
    EXPECT_EQ(budget.ShouldPause(0), row.pausesLane0);
    EXPECT_EQ(budget.ShouldPause(400), row.pausesLane400);
    EXPECT_EQ(budget.MayResume(), row.mayResume);
    EXPECT_EQ(budget.ReadAllowance(), row.allowance);
    EXPECT_EQ(budget.Stuck(), row.stuck);
  }
}

TEST(NodeBudget, ALaneIsFullAtItsBudget) {
  NodeBudget budget(kLimits);
  EXPECT_FALSE(budget.LaneFull(399));
  EXPECT_TRUE(budget.LaneFull(400));
  EXPECT_FALSE(budget.ShouldPause(399));
}

TEST(NodeBudget, CountsComeBackAsMessagesGoAndReadsEnd) {
  NodeBudget budget(kLimits);
  budget.Took(300);
  budget.Took(0);
  budget.Reading(200);
  EXPECT_EQ(budget.Waiting(), 2u);
  EXPECT_EQ(budget.Held(), 500u);

  budget.Delivered(300);
  budget.Reading(-50);  // a read finished part of a message: its block shrank
  EXPECT_EQ(budget.Waiting(), 1u);
  EXPECT_EQ(budget.Held(), 150u);

  budget.ReadingEnded(400);  // a connection gives back more than is counted
  EXPECT_EQ(budget.Held(), 0u);
  budget.Took(700);
  budget.Cleared();  // the node freed what waited
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_TRUE(budget.Idle());
}

TEST(NodeBudget, AQueueOfOneStillPausesAtOne) {
  // Half of a limit of 1 is 0; readers pause at one message all the same,
  // never before any.
  NodeBudget budget({1, 1000, 400});
  EXPECT_FALSE(budget.ShouldPause(0));
  budget.Took(0);
  EXPECT_TRUE(budget.ShouldPause(0));
  EXPECT_FALSE(budget.AdmitsLocal());
}

}  // namespace
}  // namespace wqxipc
