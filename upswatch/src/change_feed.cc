#include "change_feed.h"

#include <new>

namespace upswatch {

ChangeFeed::ChangeFeed(UpsSet* ups, upswatch_history::History* history)
    : ups(ups), history(history), historyStarted(ups->Size(), false),
      link(std::make_shared<Link>()) {
  link->feed = this;
  ups->AddObserver(this);
}

ChangeFeed::~ChangeFeed() { link->feed = nullptr; }

bool ChangeFeed::Start(std::string* problem) {
  link->thread = platform::CurrentThreadId();
  if (history != nullptr) {
    std::shared_ptr<Link> held = link;
    history->SetCommitHook([held] {
      if (held->settlePosted.exchange(true)) return;
      auto* context = new (std::nothrow) std::shared_ptr<Link>(held);
      if (context == nullptr || !platform::PostTask(held->thread, SettleTask, context)) {
        // The next commit, change or tick looks again.
        delete context;
        held->settlePosted = false;
      }
    });
  }
  for (ChangeSink* sink : sinks) {
    if (!sink->Start(problem)) return false;
  }
  return true;
}

void ChangeFeed::Stop() {
  for (auto it = sinks.rbegin(); it != sinks.rend(); ++it) (*it)->Stop();
  if (history != nullptr) {
    history->SetCommitHook(nullptr);
    history->OnStop();
  }
}

void ChangeFeed::OnPublished(size_t index, const Reading& before, const Reading& after) {
  if (history == nullptr) {
    Tell(index, before, after, {});
    return;
  }
  const std::string& key = ups->State(index).ups.key;
  const size_t recorded = historyStarted[index] ? history->OnPublished(key, before, after).size()
                                                : history->OnStart(key, after).size();
  historyStarted[index] = true;
  held.push_back(HeldChange{index, before, after, recorded, {}});
  ReleaseSettled();
}

std::vector<upswatch_history::Event> ChangeFeed::AddEvents(
    size_t index, std::vector<upswatch_history::Event> events) {
  const Reading now = ups->State(index).published;
  if (history == nullptr) {
    Tell(index, now, now, events);
    return events;
  }
  std::vector<upswatch_history::Event> recorded = history->Add(std::move(events));
  held.push_back(HeldChange{index, now, now, recorded.size(), {}});
  ReleaseSettled();
  return recorded;
}

void ChangeFeed::ReleaseSettled() {
  if (history == nullptr) return;
  std::vector<upswatch_history::Event> told = history->TakeSettled();
  size_t next = 0;
  // Events are told in the order recorded, which is the order of the changes.
  while (!held.empty()) {
    HeldChange& change = held.front();
    while (change.events.size() < change.eventCount && next < told.size()) {
      change.events.push_back(std::move(told[next++]));
    }
    if (change.events.size() < change.eventCount) break;
    const HeldChange released = std::move(change);
    held.pop_front();
    Tell(released.index, released.before, released.after, released.events);
  }
}

void ChangeFeed::Tell(size_t index, const Reading& before, const Reading& after,
                      const std::vector<upswatch_history::Event>& events) {
  const Change change{index, ups->State(index), before, after, events};
  for (ChangeSink* sink : sinks) sink->OnChange(change);
}

void ChangeFeed::SettleTask(void* context, uint32_t events) {
  auto* held = static_cast<std::shared_ptr<Link>*>(context);
  std::shared_ptr<Link> link = *held;
  delete held;
  link->settlePosted = false;
  if (link->feed == nullptr || (events & platform::kTaskDropped) != 0) return;
  link->feed->ReleaseSettled();
}

}  // namespace upswatch
