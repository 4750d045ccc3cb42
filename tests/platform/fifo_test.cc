#include "platform/fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace platform {
namespace {

// Pushes and pops in the given pattern against a std::deque: the ring must
// give the same items in the same order across every wrap of its positions
// and every growth, wherever the head stands when it grows.
TEST(Fifo, KeepsOrderAcrossWrapsAndGrowth) {
  struct Case {
    const char* what;
    int pushes;  // per step
    int pops;    // per step, at most what it holds
    int steps;
  };
  const Case cases[] = {
      {"one in, one out: the head goes round a ring of the first size", 1, 1, 50},
      {"grows while the head stands mid-ring", 3, 2, 40},
      {"fills, then drains a little at a time", 5, 1, 30},
      {"large bursts emptied each time", 17, 17, 10},
  };
  for (const Case& c : cases) {
    Fifo<int> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < c.steps; ++step) {
      for (int i = 0; i < c.pushes; ++i) {
        ring.push_back(next);
        model.push_back(next++);
      }
      for (int i = 0; i < c.pops && !model.empty(); ++i) {
        ASSERT_EQ(ring.take_front(), model.front()) << c.what << ", step " << step;
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size()) << c.what;
      std::deque<int> seen;
      ring.for_each([&](int item) { seen.push_back(item); });
      ASSERT_EQ(seen, model) << c.what << ", step " << step;
    }
  }
}

// What leaves the ring is not kept alive by its slot, and clear empties it
// for use again.
TEST(Fifo, ReleasesWhatLeavesIt) {
  Fifo<std::shared_ptr<int>> ring;
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watched = item;
  ring.push_back(std::move(item));
  ring.push_back(std::make_shared<int>(8));
  ring.pop_front();
  EXPECT_TRUE(watched.expired()) << "a popped slot still holds its item";
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back(std::make_shared<int>(9));
  EXPECT_EQ(*ring.front(), 9);

  Fifo<std::shared_ptr<int>> other;
  other.swap(ring);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(other.size(), 1u);
}

}  // namespace
}  // namespace platform
