#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "change_feed.h"
#include "framework/service_node.h"
#include "platform/thread_queue.h"
#include "requests.h"
#include "subscriptions.h"
#include "ups_set.h"
#include "upswatch_history/history.h"

namespace upswatch {

// The UPSWatch node. Answers the four requests from memory (WatchRequests),
// sends each subscriber its notifications, one at a time, as
// WatchNotifyCommand with a time-out (5 s unless SetTimes says otherwise),
// and takes the decisions of the guards it accepts into the history
// (WatchGuardEventCommand), as events of their UPS through the change feed.
//
// Everything runs on the thread that made the node and calls Run: requests,
// the IPC ticks and their 1 s node timer (readiness that runs out by age
// alone, the interval of small numeric changes, leases), the change signal's
// watch (so a change goes out without waiting for the timer), the
// completions of notifications, the history's calls and the sinks' (the
// HTTP server's descriptor is watched on this thread's queue), so nothing
// here needs a lock.
//
// Each published change goes through the change feed: to the history
// first, and then, with the events it recorded, once the history's writer
// thread has committed them (or failed to), to the sinks: the node's own
// subscriptions first, then those added with AddSink. A power event is on
// disk before any subscriber hears of it, or is told with durable=0.
class WatchNode : public ServiceNode {
 public:
  static constexpr uint32_t kNotifyTimeoutMs = 5000;
  static constexpr uint32_t kTimerPeriodMs = 1000;
  // Refusals of guard events logged, each sender and reason once, at most.
  static constexpr size_t kMaxRefusalsLogged = 256;

  // The leases subscribers may ask for and how long a subscriber has to
  // answer a notification; kMinLeaseS to kMaxLeaseS and kNotifyTimeoutMs
  // unless set. Before Run.
  void SetTimes(LeaseBounds leases, uint32_t notifyTimeoutMs) {
    requests.SetLeaseBounds(leases);
    notifyTimeout = notifyTimeoutMs;
  }

  // ups and history (null: none) must outlive the node; the node observes
  // ups from now on.
  WatchNode(const char* nodeName, UpsSet* ups, SubscriptionCaps caps,
            upswatch_history::History* history = nullptr);
  ~WatchNode() override;

  // Another sink of the published changes, told after the subscriptions and
  // the sinks added before it, and started in that order in OnStart. It
  // must outlive the node; the caller keeps it. Before Run.
  void AddSink(ChangeSink* sink) { feed.AddSink(sink); }

  int OnCommand(Command* command) override;  // always 1
  void OnStart() override;
  void OnStop() override;
  int OnTimer() override;

  const SubscriptionTable& Subscriptions() const { return subscriptions; }
  // True when OnStart could not start what was asked (the reason went to
  // stderr) and asked the loop to quit.
  bool StartFailed() const { return startFailed; }
  // Called at the end of an OnStart that started everything asked for (the
  // service manager's READY=1), so a sink that cannot start (a /metrics
  // address in use) never looks like a service that came up.
  void SetReadyCallback(std::function<void()> ready) { onReady = std::move(ready); }
  // The guard nodes whose decisions go into the history ("UPSGuard" or
  // "UPSGuard::SYSTEM", as the settings check them); none until set, so
  // every WatchGuardEventCommand is refused. Before Run.
  void SetAcceptedGuards(std::vector<std::string> nodes) { acceptedGuards = std::move(nodes); }

 private:
  // What a notification's completion reaches: nulled when the node goes, so
  // a completion that comes later (the base class fails what is still
  // pending while it is destroyed) finds nothing to call.
  struct Link {
    WatchNode* node = nullptr;
  };
  class NotifyCommand;
  // The subscriptions as the feed's first sink: each change is marked for
  // the subscribers that watch its UPS, with its events, and sent.
  class SubscriptionSink : public ChangeSink {
   public:
    explicit SubscriptionSink(WatchNode* node) : node(node) {}
    void OnChange(const Change& change) override;

   private:
    WatchNode* const node;
  };

  void Poll();
  // A guard's decision into the history, from an accepted guard only.
  void GuardEvent(Command* command);
  // Sends what is due once the current handler has returned, so that a
  // subscriber gets its reply before the first notification, and a
  // completion never sends from inside a send.
  void ScheduleFlush();
  void Flush();
  void NotificationDone(const std::string& subscriber, uint64_t id, uint64_t seq,
                        uint32_t status);
  static void SignalReady(void* context, uint32_t events);
  static void FlushTask(void* context, uint32_t events);

  UpsSet* const ups;
  bool startFailed = false;
  std::function<void()> onReady;
  SubscriptionTable subscriptions;
  WatchRequests requests;
  std::shared_ptr<Link> link;
  uint64_t signalWatch = 0;
  bool flushPosted = false;
  uint32_t notifyTimeout = kNotifyTimeoutMs;
  SubscriptionSink subscriptionSink{this};
  ChangeFeed feed;
  std::vector<std::string> acceptedGuards;
  std::set<std::string> refusedGuards;  // each sender's first refusal is logged
};

// A guard's event as a WatchGuardEventCommand carries it, checked.
struct GuardEventRequest {
  std::string ups;  // as given: resolved by the node
  upswatch_history::EventKind kind = upswatch_history::EventKind::GuardShutdownStarted;
  std::string detail;
};
// Reads the request's items: exactly one ups, one kind of kGuardEventKinds,
// at most one detail, nothing else. kWatchOk with *request filled, else
// kWatchBadRequest with what was wrong in *why.
uint32_t ReadGuardEvent(const Command& command, GuardEventRequest* request, std::string* why);
// Whether source (a request's source node) is one of accepted, compared as
// the IPC library ties names to senders: the node part exactly, the system
// part ignoring ASCII case, this machine's system part as none.
bool IsAcceptedGuard(const std::string& source, const std::vector<std::string>& accepted,
                     const std::string& localSystem);

// A name as it may go into a log line: bytes outside printable ASCII as \xNN.
std::string Loggable(const std::string& text);

}  // namespace upswatch
