#include "watch_node.h"

#include <cstdio>
#include <new>

#include "framework/ipc_binding.h"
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
  if (command->code == WatchGuardEventCommand) {
    GuardEvent(command);
    return 1;
  }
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

uint32_t ReadGuardEvent(const Command& command, GuardEventRequest* request, std::string* why) {
  if (command.requestCount > kMaxRequestItems) {
    *why = "more than " + std::to_string(kMaxRequestItems) + " items";
    return kWatchBadRequest;
  }
  GuardEventRequest read;
  bool ups = false, kind = false, detail = false;
  for (uint32_t i = 0; i < command.requestCount; ++i) {
    Field field;
    if (!ParseField(command.RequestData(i), command.RequestSize(i), &field)) {
      *why = "item " + std::to_string(i) + " is not a name=value field";
      return kWatchBadRequest;
    }
    bool* seen = field.name == kFieldUps      ? &ups
                 : field.name == kFieldKind   ? &kind
                 : field.name == kFieldDetail ? &detail
                                              : nullptr;
    if (seen == nullptr || *seen) {
      *why = (seen == nullptr ? "an unknown field '" : "a second '") +
             Loggable(std::string(field.name)) + "'";
      return kWatchBadRequest;
    }
    *seen = true;
    if (seen == &ups) {
      read.ups = std::string(field.value);
    } else if (seen == &detail) {
      read.detail = std::string(field.value);
    } else {
      bool known = false;
      for (const std::string_view name : kGuardEventKinds) known = known || name == field.value;
      if (!known || !upswatch_history::KindFromName(field.value, &read.kind)) {
        *why = "kind '" + Loggable(std::string(field.value)) +
               "' is not one of shutdown_started, fsd_set, stage_told, stage_down, powerdown_flag";
        return kWatchBadRequest;
      }
    }
  }
  if (!ups || !kind) {
    *why = ups ? "no kind" : "no ups";
    return kWatchBadRequest;
  }
  *request = std::move(read);
  return kWatchOk;
}

bool IsAcceptedGuard(const std::string& source, const std::vector<std::string>& accepted,
                     const std::string& localSystem) {
  const auto none = [](const std::string&) { return std::string(); };
  const std::string sender = OriginOf(source, localSystem, none).node;
  for (const std::string& guard : accepted) {
    if (OriginOf(guard, localSystem, none).node == sender) return true;
  }
  return false;
}

void WatchNode::GuardEvent(Command* command) {
  command->ClearReply();
  // Loading a request swaps its names: the sender is its target.
  const std::string source = command->TargetName() != nullptr ? command->TargetName() : "";
  const char* here = IpcLocalSysName();
  const std::string localSystem = here != nullptr ? here : "";
  GuardEventRequest request;
  std::string why;
  size_t index = 0;
  uint32_t status = kWatchOk;
  if (!IsAcceptedGuard(source, acceptedGuards, localSystem)) {
    status = kWatchNotAllowed;
    why = "not a guard this upswatch accepts (--accept-guard)";
  } else if ((status = ReadGuardEvent(*command, &request, &why)) == kWatchOk) {
    status = ups->Resolve(request.ups, &index);
    if (status != kWatchOk) {
      why = "'" + Loggable(request.ups) + "' " +
            (status == kWatchAmbiguousUps ? "names several watched UPSes: give name@host:port"
                                          : "is not a UPS this upswatch watches");
    }
  }
  if (status != kWatchOk) {
    // A sender that goes on is told by its status; the log says it once,
    // and a flood of new names holds a bounded set.
    if (refusedGuards.size() < kMaxRefusalsLogged &&
        refusedGuards.insert(source + "\n" + why).second) {
      std::fprintf(stderr, "upswatch: refused a guard's event from %s: %s\n",
                   Loggable(source).c_str(), why.c_str());
    }
    command->SetStatus(status);
    return;
  }
  upswatch_history::Event event;
  event.timeMs = upswatch_history::WallClockMs();
  event.key = ups->State(index).ups.key;
  event.kind = request.kind;
  // Whose decision it is, before its words.
  event.detail = OriginOf(source, localSystem, [](const std::string&) { return std::string(); })
                     .node +
                 (request.detail.empty() ? std::string() : ": " + request.detail);
  // Its record's field "detail=..." stays within what clients read.
  const size_t room = kMaxFieldBytes - kFieldDetail.size() - 1;
  if (event.detail.size() > room) event.detail.resize(room);
  // The seq is given as the event is recorded; the feed tells it once
  // committed, behind every change before it.
  const std::vector<upswatch_history::Event> recorded = feed.AddEvents(index, {event});
  const uint64_t seq = recorded.empty() ? 0 : recorded.front().seq;
  const std::string reply = MakeField(kFieldEvent, std::to_string(seq));
  command->AddReplyData(reply.data(), static_cast<uint32_t>(reply.size()));
  command->SetStatus(kWatchOk);
}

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
