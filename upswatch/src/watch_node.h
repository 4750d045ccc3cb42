#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/service_node.h"
#include "platform/thread_queue.h"
#include "requests.h"
#include "subscriptions.h"
#include "ups_set.h"
#include "upswatch/metrics_server.h"
#include "upswatch_history/history.h"

namespace upswatch {

// The UPSWatch node. Answers the four requests from memory (WatchRequests),
// and sends each subscriber its notifications, one at a time, as
// WatchNotifyCommand with a 5 s time-out.
//
// Everything runs on the thread that made the node and calls Run: requests,
// the IPC ticks and their 1 s node timer (readiness that runs out by age
// alone, the interval of small numeric changes, leases), the change signal's
// watch (so a change goes out without waiting for the timer), the
// completions of notifications, the history's calls and the /metrics
// server (its descriptor is watched on this thread's queue), so nothing
// here needs a lock.
//
// Each published change goes to the history first and then to the
// subscribers, with the events it recorded, once the history's writer
// thread has committed them (or failed to): a power event is on disk before
// any subscriber hears of it, or is told with durable=0. The node's thread
// never waits for the disk: the writer posts to it when a commit ended, and
// changes wait in order, behind the first one whose events wait. A UPS's
// first published reading (or first failure) is its start in the history.
class WatchNode : public ServiceNode, public UpsObserver {
 public:
  static constexpr uint32_t kNotifyTimeoutMs = 5000;
  static constexpr uint32_t kTimerPeriodMs = 1000;

  // ups and history (null: none) must outlive the node; the node observes
  // ups from now on. The metrics server starts in OnStart when
  // metrics.listen is given.
  WatchNode(const char* nodeName, UpsSet* ups, SubscriptionCaps caps,
            upswatch_history::History* history = nullptr,
            upswatch_metrics::ServerSettings metrics = {});
  ~WatchNode() override;

  int OnCommand(Command* command) override;  // always 1
  void OnStart() override;
  void OnStop() override;
  int OnTimer() override;
  void OnPublished(size_t index, const Reading& before, const Reading& after) override;

  const SubscriptionTable& Subscriptions() const { return subscriptions; }
  // True when OnStart could not start what was asked (the reason went to
  // stderr) and asked the loop to quit.
  bool StartFailed() const { return startFailed; }
  uint16_t MetricsPort() const { return metricsServer.Port(); }
  // Called at the end of an OnStart that started everything asked for (the
  // service manager's READY=1), so a /metrics address in use never looks
  // like a service that came up.
  void SetReadyCallback(std::function<void()> ready) { onReady = std::move(ready); }

 private:
  // What a notification's completion reaches: nulled when the node goes, so
  // a completion that comes later (the base class fails what is still
  // pending while it is destroyed) finds nothing to call.
  struct Link {
    WatchNode* node = nullptr;
    // The writer thread's side: where to post, and whether a post is out.
    platform::ThreadId thread = 0;
    std::atomic<bool> settlePosted{false};
  };
  // A published change held until the history told its events.
  struct HeldChange {
    size_t index;
    Reading before, after;
    size_t eventCount;  // recorded for it
    std::vector<upswatch_history::Event> events;  // told so far
  };
  class NotifyCommand;

  void Poll();
  std::string MetricsPage(upswatch_metrics::ExpositionFormat format);
  // Sends what is due once the current handler has returned, so that a
  // subscriber gets its reply before the first notification, and a
  // completion never sends from inside a send.
  void ScheduleFlush();
  void Flush();
  void NotificationDone(const std::string& subscriber, uint64_t id, uint64_t seq,
                        uint32_t status);
  static void SignalReady(void* context, uint32_t events);
  static void FlushTask(void* context, uint32_t events);
  // Hands the changes whose events are told to the subscribers, in order.
  void ReleaseSettled();
  static void SettleTask(void* context, uint32_t events);

  UpsSet* const ups;
  upswatch_history::History* const history;
  std::vector<bool> historyStarted;  // per UPS
  upswatch_metrics::ServerSettings metricsSettings;
  upswatch_metrics::MetricsServer metricsServer;
  bool startFailed = false;
  std::function<void()> onReady;
  SubscriptionTable subscriptions;
  WatchRequests requests;
  std::shared_ptr<Link> link;
  uint64_t signalWatch = 0;
  bool flushPosted = false;
  std::deque<HeldChange> held;
};

// A name as it may go into a log line: bytes outside printable ASCII as \xNN.
std::string Loggable(const std::string& text);

}  // namespace upswatch
