#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread_queue.h"
#include "ups_set.h"
#include "upswatch_history/history.h"

namespace upswatch {

// One change of a UPS's published state, as every sink is told of it.
struct Change {
  size_t index;                                       // the UPS's place in the UpsSet
  const UpsState& ups;                                // its key and what it holds now
  const Reading& before;                              // what was published before
  const Reading& after;                               // the new published state
  const std::vector<upswatch_history::Event>& events;  // what the history found in it
};

// Whatever is told of the published changes: the node's subscriptions, the
// metrics endpoint, a publisher to another system. Every call comes on the
// node's thread, so a sink that keeps its state there needs no lock; a sink
// must not wait (no disk, no network) in any of them.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // When the node starts, before it says it is ready. True when the sink
  // can serve; false, with the reason in *problem (what was wrong and what
  // to do), ends the node with status 1 before it is ready.
  virtual bool Start(std::string* /*problem*/) { return true; }
  // When the node stops, also after a failed or missing Start.
  virtual void Stop() {}
  // A change, once the history has told its events (each on disk, or told
  // with durable=0): changes come in the order published, and a change
  // with events comes only after they are told.
  virtual void OnChange(const Change& change) = 0;
};

// The stage between the UPS set and the sinks. Each published change goes
// to the history first, which finds its events and commits them on its
// writer thread; the change then goes to every sink, in the order added,
// with those events, once they are committed (or failed to be). The node's
// thread never waits for the disk: the writer posts to it when a commit
// ended, and changes wait in order, behind the first one whose events wait.
// A UPS's first published reading (or first failure) is its start in the
// history. Without a history a change goes to the sinks at once, without
// events.
class ChangeFeed : public UpsObserver {
 public:
  // ups and history (null: none) must outlive the feed; the feed observes
  // ups from now on.
  ChangeFeed(UpsSet* ups, upswatch_history::History* history);
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;
  ~ChangeFeed() override;

  // The sink must outlive the feed; the caller keeps it. Before Start.
  void AddSink(ChangeSink* sink) { sinks.push_back(sink); }

  // On the node's thread: takes the history's commit signal to this
  // thread, then starts the sinks in order. False at the first that does
  // not start, with its reason in *problem; the rest are not started.
  bool Start(std::string* problem);
  // Stops every sink, in the reverse order, then the history.
  void Stop();

  void OnPublished(size_t index, const Reading& before, const Reading& after) override;
  // Events of UPS index that no reading found (a guard's decisions): they
  // go to the history behind every change published before, and to the
  // sinks as a change of that UPS that changes nothing else. Returns them
  // as recorded, with their seq (0: not stored), not yet told.
  std::vector<upswatch_history::Event> AddEvents(size_t index, std::vector<upswatch_history::Event> events);
  // Hands the changes whose events are told to the sinks, in order. Called
  // when a commit ended, and on each tick in case a post was lost.
  void ReleaseSettled();

 private:
  // What the writer thread's post reaches: nulled when the feed goes.
  struct Link {
    ChangeFeed* feed = nullptr;
    platform::ThreadId thread = 0;
    std::atomic<bool> settlePosted{false};
  };
  // A published change held until the history told its events.
  struct HeldChange {
    size_t index;
    Reading before, after;
    size_t eventCount;                            // recorded for it
    std::vector<upswatch_history::Event> events;  // told so far
  };

  void Tell(size_t index, const Reading& before, const Reading& after,
            const std::vector<upswatch_history::Event>& events);
  static void SettleTask(void* context, uint32_t events);

  UpsSet* const ups;
  upswatch_history::History* const history;
  std::vector<bool> historyStarted;  // per UPS
  std::vector<ChangeSink*> sinks;
  std::shared_ptr<Link> link;
  std::deque<HeldChange> held;
};

}  // namespace upswatch
