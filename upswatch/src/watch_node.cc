#include "watch_node.h"

#include <cstdio>
#include <new>

#include "platform/thread_queue.h"
#include "printable/printable.h"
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

std::string Loggable(const std::string& text) { return printable::Escaped(text); }

WatchNode::WatchNode(const char* nodeName, UpsSet* ups, SubscriptionCaps caps,
                     upswatch_history::History* history)
    : ServiceNode(nodeName, 0),
      ups(ups),
      subscriptions(caps),
      requests(ups, &subscriptions, history),
      link(std::make_shared<Link>()),
      feed(ups, history) {
  link->node = this;
  feed.AddSink(&subscriptionSink);
  SetTimer(kTimerPeriodMs);
}

WatchNode::~WatchNode() {
  link->node = nullptr;
  if (signalWatch != 0) platform::UnwatchDescriptor(signalWatch);
}

void WatchNode::OnStart() {
  const int fd = ups->SignalDescriptor();
  if (fd >= 0) {
    signalWatch = platform::WatchDescriptor(fd, platform::kWatchReadable, SignalReady, this);
  }
  if (fd >= 0 && signalWatch == 0) {
    // The timer still looks every second; changes just reach subscribers later.
    std::fprintf(stderr, "upswatch: cannot watch the change signal; changes go out each second\n");
  }
  // No change is published before the first Poll below, so the history's
  // commit signal, taken here, misses none.
  std::string problem;
  if (!feed.Start(&problem)) {
    std::fprintf(stderr, "upswatch: %s\n", problem.c_str());
    startFailed = true;
    platform::PostQuitMessage(1);
    return;
  }
  Poll();
  if (onReady) onReady();
}

void WatchNode::OnStop() {
  if (signalWatch != 0) platform::UnwatchDescriptor(signalWatch);
  signalWatch = 0;
  feed.Stop();
}

int WatchNode::OnCommand(Command* command) {
  // Readiness may have run out by age since the last look; a snapshot costs
  // one short lock per UPS, never a wait on upsd.
  if (command->code == WatchListCommand || command->code == WatchSnapshotCommand) Poll();
  if (requests.Handle(command, NowMs())) ScheduleFlush();
  return 1;
}

int WatchNode::OnTimer() {
  const int64_t now = NowMs();
  Poll();
  feed.ReleaseSettled();
  for (const std::string& name : subscriptions.Expire(now)) {
    std::fprintf(stderr, "upswatch: the lease of %s ran out\n", Loggable(name).c_str());
  }
  return 1;
}

void WatchNode::SubscriptionSink::OnChange(const Change& change) {
  node->subscriptions.MarkChanged(change.index, change.before, change.after);
  node->subscriptions.AddEvents(change.index, change.events);
  node->ScheduleFlush();
}

void WatchNode::Poll() { ups->Poll(NowMs()); }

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
  const int64_t now = NowMs();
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
    command->SetTimeoutMs(notifyTimeout);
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
