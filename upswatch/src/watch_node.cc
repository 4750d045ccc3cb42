#include "watch_node.h"

#include <cstdio>
#include <new>

#include "platform/thread_queue.h"
#include "upswatch/protocol.h"

namespace upswatch {

class WatchNode::NotifyCommand : public Command {
 public:
  NotifyCommand(std::shared_ptr<Link> link, const Notification& notification)
      : Command(WatchNotifyCommand),
        link(std::move(link)),
        subscriber(notification.subscriber),
        id(notification.id),
        seq(notification.seq) {}

  void OnComplete() override {
    if (link->node != nullptr) link->node->NotificationDone(subscriber, id, seq, status);
  }

 private:
  const std::shared_ptr<Link> link;
  const std::string subscriber;
  const uint64_t id;
  const uint64_t seq;
};

std::string Loggable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

WatchNode::WatchNode(const char* nodeName, UpsSet* ups, SubscriptionCaps caps,
                     upswatch_history::History* history,
                     upswatch_metrics::ServerSettings metrics)
    : ServiceNode(nodeName, 0),
      ups(ups),
      history(history),
      historyStarted(ups->Size(), false),
      metricsSettings(std::move(metrics)),
      metricsServer([this](upswatch_metrics::ExpositionFormat format) {
        return MetricsPage(format);
      }),
      subscriptions(caps),
      requests(ups, &subscriptions, history),
      link(std::make_shared<Link>()) {
  link->node = this;
  ups->AddObserver(this);
  SetTimer(kTimerPeriodMs);
}

WatchNode::~WatchNode() {
  link->node = nullptr;
  if (signalWatch != 0) platform::UnwatchDescriptor(signalWatch);
}

void WatchNode::OnStart() {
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
  const int fd = ups->SignalDescriptor();
  if (fd >= 0) {
    signalWatch = platform::WatchDescriptor(fd, platform::kWatchReadable, SignalReady, this);
  }
  if (fd >= 0 && signalWatch == 0) {
    // The timer still looks every second; changes just reach subscribers later.
    std::fprintf(stderr, "upswatch: cannot watch the change signal; changes go out each second\n");
  }
  if (!metricsSettings.listen.empty()) {
    if (metricsServer.Start(metricsSettings) != upswatch_metrics::kServerOk) {
      std::fprintf(stderr, "upswatch: cannot serve /metrics: %s\n",
                   metricsServer.Problem().c_str());
      startFailed = true;
      platform::PostQuitMessage(1);
      return;
    }
    std::fprintf(stderr, "upswatch: serving /metrics on port %u\n",
                 static_cast<unsigned>(metricsServer.Port()));
  }
  Poll();
  if (onReady) onReady();
}

void WatchNode::OnStop() {
  if (signalWatch != 0) platform::UnwatchDescriptor(signalWatch);
  signalWatch = 0;
  metricsServer.Stop();
  if (history != nullptr) {
    history->SetCommitHook(nullptr);
    history->OnStop();
  }
}

int WatchNode::OnCommand(Command* command) {
  // Readiness may have run out by age since the last look; a snapshot costs
  // one short lock per UPS, never a wait on upsd.
  if (command->code == WatchListCommand || command->code == WatchSnapshotCommand) Poll();
  if (requests.Handle(command, ups_reading::NowMs())) ScheduleFlush();
  return 1;
}

int WatchNode::OnTimer() {
  const int64_t now = ups_reading::NowMs();
  Poll();
  ReleaseSettled();
  for (const std::string& name : subscriptions.Expire(now)) {
    std::fprintf(stderr, "upswatch: the lease of %s ran out\n", Loggable(name).c_str());
  }
  return 1;
}

void WatchNode::OnPublished(size_t index, const Reading& before, const Reading& after) {
  if (history == nullptr) {
    subscriptions.MarkChanged(index, before, after);
    ScheduleFlush();
    return;
  }
  const std::string& key = ups->State(index).ups.key;
  const size_t recorded = historyStarted[index] ? history->OnPublished(key, before, after).size()
                                                : history->OnStart(key, after).size();
  historyStarted[index] = true;
  held.push_back(HeldChange{index, before, after, recorded, {}});
  ReleaseSettled();
}

void WatchNode::ReleaseSettled() {
  if (history == nullptr) return;
  std::vector<upswatch_history::Event> told = history->TakeSettled();
  size_t next = 0;
  bool released = false;
  // Events are told in the order recorded, which is the order of the changes.
  while (!held.empty()) {
    HeldChange& change = held.front();
    while (change.events.size() < change.eventCount && next < told.size()) {
      change.events.push_back(std::move(told[next++]));
    }
    if (change.events.size() < change.eventCount) break;
    subscriptions.MarkChanged(change.index, change.before, change.after);
    subscriptions.AddEvents(change.index, change.events);
    held.pop_front();
    released = true;
  }
  if (released) ScheduleFlush();
}

void WatchNode::SettleTask(void* context, uint32_t events) {
  auto* held = static_cast<std::shared_ptr<Link>*>(context);
  std::shared_ptr<Link> link = *held;
  delete held;
  link->settlePosted = false;
  if (link->node == nullptr || (events & platform::kTaskDropped) != 0) return;
  link->node->ReleaseSettled();
}

std::string WatchNode::MetricsPage(upswatch_metrics::ExpositionFormat format) {
  // As for a snapshot: readiness may have run out by age since the last look.
  Poll();
  const int64_t now = ups_reading::NowMs();
  const int64_t wallNow = upswatch_history::WallClockMs();
  std::vector<upswatch_metrics::UpsMetrics> page;
  page.reserve(ups->Size());
  for (size_t i = 0; i < ups->Size(); ++i) {
    const UpsState& state = ups->State(i);
    upswatch_metrics::UpsMetrics one;
    one.key = state.ups.key;
    one.description = state.latest.description;
    one.readiness = state.latest.readiness;
    one.ageMs = ups->AgeMs(i, now);
    one.variables = state.latest.variables;
    if (history != nullptr) {
      const upswatch_history::Counters c = history->CountersOf(state.ups.key);
      one.hasHistory = true;
      one.history.transfersToBattery = c.transfersToBattery;
      one.history.onBatterySeconds = upswatch_history::OnBatteryTotalMs(c, wallNow) / 1000.0;
      one.history.onBatterySinceUnixMs = c.onBatterySinceMs != 0 ? c.onBatterySinceMs : -1;
      one.history.lastOutageSeconds = c.lastOutageMs != 0 ? c.lastOutageMs / 1000.0 : -1;
      one.history.lastTransferReason = c.lastTransferReason;
    }
    page.push_back(std::move(one));
  }
  if (history == nullptr) return upswatch_metrics::RenderPage(page, format);
  upswatch_metrics::HistoryHealth health;
  health.degraded = history->Degraded();
  health.eventsNotKept = history->EventsNotKept();
  return upswatch_metrics::RenderPage(page, format, &health);
}

void WatchNode::Poll() { ups->Poll(ups_reading::NowMs()); }

void WatchNode::SignalReady(void* context, uint32_t) {
  static_cast<WatchNode*>(context)->Poll();
}

void WatchNode::ScheduleFlush() {
  if (flushPosted) return;
  auto* context = new (std::nothrow) std::shared_ptr<Link>(link);
  if (context == nullptr) return;  // the next change or tick tries again
  flushPosted = true;
  if (!platform::PostTask(platform::CurrentThreadId(), FlushTask, context)) {
    delete context;
    flushPosted = false;
  }
}

void WatchNode::FlushTask(void* context, uint32_t events) {
  auto* held = static_cast<std::shared_ptr<Link>*>(context);
  WatchNode* node = (*held)->node;
  delete held;
  if (node == nullptr || (events & platform::kTaskDropped) != 0) return;
  node->flushPosted = false;
  node->Flush();
}

void WatchNode::Flush() {
  const int64_t now = ups_reading::NowMs();
  for (const Notification& notification : subscriptions.TakeDue()) {
    auto* command = new (std::nothrow) NotifyCommand(link, notification);
    if (command == nullptr) {
      // Not sent: as if it had timed out, so it goes again later.
      subscriptions.Complete(notification.id, notification.seq, StatusTimedOut);
      continue;
    }
    const std::vector<size_t> unsent = requests.FillNotification(notification, now, command);
    if (!unsent.empty()) subscriptions.ReturnUnsent(notification.id, notification.seq, unsent);
    command->SetTargetName(notification.subscriber.c_str());
    command->SetTimeoutMs(kNotifyTimeoutMs);
    // The node owns the command from here; a send that fails at once
    // completes it before this returns.
    PostCommand(command, /*autoDelete*/ 1, 0);
  }
}

void WatchNode::NotificationDone(const std::string& subscriber, uint64_t id, uint64_t seq,
                                 uint32_t status) {
  if (subscriptions.Complete(id, seq, status)) {
    if (status == StatusSendFailed) {
      std::fprintf(stderr, "upswatch: dropped %s: it cannot be reached\n",
                   Loggable(subscriber).c_str());
    } else if (status == StatusTimedOut) {
      std::fprintf(stderr, "upswatch: dropped %s: it did not answer its first notification\n",
                   Loggable(subscriber).c_str());
    } else {
      std::fprintf(stderr, "upswatch: dropped %s: it answered a notification with status %u\n",
                   Loggable(subscriber).c_str(), status);
    }
  }
  // What was marked while this one was out, or what it did not deliver.
  ScheduleFlush();
}

}  // namespace upswatch
