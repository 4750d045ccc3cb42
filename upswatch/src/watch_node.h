#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/service_node.h"
#include "requests.h"
#include "subscriptions.h"
#include "ups_set.h"

namespace upswatch {

// The UPSWatch node. Answers the four requests from memory (WatchRequests),
// and sends each subscriber its notifications, one at a time, as
// WatchNotifyCommand with a 5 s time-out.
//
// Everything runs on the thread that made the node and calls Run: requests,
// the IPC ticks and their 1 s node timer (readiness that runs out by age
// alone, the interval of small numeric changes, leases), the change signal's
// watch (so a change goes out without waiting for the timer) and the
// completions of notifications.
class WatchNode : public ServiceNode, public UpsObserver {
 public:
  static constexpr uint32_t kNotifyTimeoutMs = 5000;
  static constexpr uint32_t kTimerPeriodMs = 1000;

  // ups must outlive the node; the node observes it from now on.
  WatchNode(const char* nodeName, UpsSet* ups, uint32_t maxSubscribers);
  ~WatchNode() override;

  int OnCommand(Command* command) override;  // always 1
  void OnStart() override;
  void OnStop() override;
  int OnTimer() override;
  void OnPublished(size_t index, const Reading& before, const Reading& after) override;

  const SubscriptionTable& Subscriptions() const { return subscriptions; }

 private:
  // What a notification's completion reaches: nulled when the node goes, so
  // a completion that comes later (the base class fails what is still
  // pending while it is destroyed) finds nothing to call.
  struct Link {
    WatchNode* node = nullptr;
  };
  class NotifyCommand;

  void Poll();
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
  SubscriptionTable subscriptions;
  WatchRequests requests;
  std::shared_ptr<Link> link;
  uint64_t signalWatch = 0;
  bool flushPosted = false;
};

// A name as it may go into a log line: bytes outside printable ASCII as \xNN.
std::string Loggable(const std::string& text);

}  // namespace upswatch
