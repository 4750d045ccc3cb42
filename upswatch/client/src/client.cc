#include "upswatch_client/client.h"

#include <cstring>
#include <new>
#include <utility>

#include "framework/command.h"
#include "framework/service_node.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"

namespace upswatch_client {

struct Subscription::Exchange {
  bool done = false;
  uint32_t status = 0;
  std::vector<std::string> items;
};

namespace {

using Exchange = Subscription::Exchange;

// A request that leaves its outcome in an Exchange, so that the outcome can
// be read whenever and by whoever completes the command. Posted requests go
// with autoDelete: one still out when the node goes is completed and freed
// by it, and the exchange outlives whichever of the two ends last.
class ExchangeCommand : public Command {
 public:
  ExchangeCommand(uint32_t code, std::shared_ptr<Exchange> exchange)
      : Command(code), exchange(std::move(exchange)) {}
  void OnComplete() override {
    exchange->status = status;
    exchange->items.clear();
    for (uint32_t i = 0; i < replyCount; ++i) {
      const char* data = static_cast<const char*>(ReplyData(i));
      exchange->items.emplace_back(data == nullptr ? "" : std::string(data, ReplySize(i)));
    }
    exchange->done = true;
  }

 private:
  std::shared_ptr<Exchange> exchange;
};

void AddField(Command* command, std::string_view name, std::string_view value) {
  const std::string field = upswatch::MakeField(name, value);
  command->AddRequestData(field.data(), static_cast<uint32_t>(field.size()));
}

// What a request carries besides its code.
enum class Fields { None, Filters, FiltersAndLease, EventRange };

struct EventRange {
  uint64_t since = 0;
  uint32_t max = 0;
};

std::unique_ptr<ExchangeCommand> MakeRequest(uint32_t code, const Query& query,
                                             const std::shared_ptr<Exchange>& exchange,
                                             Fields fields, uint32_t leaseS = 0,
                                             EventRange range = {}) {
  auto command = std::make_unique<ExchangeCommand>(code, exchange);
  command->SetTargetName(query.node.c_str());
  command->SetTimeoutMs(query.timeoutMs);
  if (fields == Fields::None) return command;
  if (fields == Fields::FiltersAndLease) {
    AddField(command.get(), upswatch::kFieldLease, std::to_string(leaseS));
  }
  if (fields == Fields::EventRange) {
    AddField(command.get(), upswatch::kFieldSince, std::to_string(range.since));
    AddField(command.get(), upswatch::kFieldMax, std::to_string(range.max));
  }
  for (const std::string& ups : query.ups) AddField(command.get(), upswatch::kFieldUps, ups);
  for (const std::string& var : query.vars) AddField(command.get(), upswatch::kFieldVar, var);
  return command;
}

// The result of an exchange by its status alone; Answered for status 0,
// which the caller then reads.
Result ByStatus(const Exchange& exchange) {
  Result result;
  result.status = exchange.status;
  if (exchange.status == upswatch::kWatchOk) return result;
  result.outcome = exchange.status == StatusSendFailed ? Outcome::SendFailed
                   : exchange.status == StatusTimedOut ? Outcome::TimedOut
                                                       : Outcome::Refused;
  return result;
}

Result MalformedResult(uint32_t status, std::string error) {
  Result result;
  result.outcome = Outcome::Malformed;
  result.status = status;
  result.error = std::move(error);
  return result;
}

Result AskRecords(uint32_t code, ServiceNode* node, const Query& query,
                  std::vector<UpsRecord>* records, std::vector<std::string>* bad) {
  auto exchange = std::make_shared<Exchange>();
  node->SendCommand(MakeRequest(code, query, exchange, Fields::Filters).get());
  Result result = ByStatus(*exchange);
  if (!result.Ok()) return result;
  std::string error;
  if (!ReadRecords(exchange->items, records, bad, &error)) {
    return MalformedResult(exchange->status, error);
  }
  return result;
}

// The name up to its system part ("UPSWatch::HOST" gives "UPSWatch").
std::string NameHead(const char* name) {
  if (name == nullptr) return std::string();
  const char* colons = strstr(name, "::");
  return colons == nullptr ? std::string(name) : std::string(name, colons - name);
}

}  // namespace

QueryFault CheckQuery(const Query& query, std::string* offending) {
  for (const std::string& ups : query.ups) {
    upswatch::UpsAddress address;
    if (!upswatch::ParseUpsAddress(ups, &address)) {
      *offending = ups;
      return QueryFault::BadUps;
    }
  }
  for (const std::string& var : query.vars) {
    if (!upswatch::IsValidPattern(var)) {
      *offending = var;
      return QueryFault::BadPattern;
    }
  }
  // One item more for the lease or the event range.
  if (query.ups.size() + query.vars.size() + 1 > upswatch::kMaxRequestItems) {
    return QueryFault::TooMany;
  }
  return QueryFault::None;
}

Result List(ServiceNode* node, const Query& query, std::vector<UpsRecord>* records,
            std::vector<std::string>* bad) {
  return AskRecords(upswatch::WatchListCommand, node, query, records, bad);
}

Result Snapshot(ServiceNode* node, const Query& query, std::vector<UpsRecord>* records,
                std::vector<std::string>* bad) {
  return AskRecords(upswatch::WatchSnapshotCommand, node, query, records, bad);
}

Result Events(ServiceNode* node, const Query& query, uint64_t since, uint32_t max,
              std::vector<EventRecord>* events, uint64_t* next) {
  auto exchange = std::make_shared<Exchange>();
  node->SendCommand(MakeRequest(upswatch::WatchEventsCommand, query, exchange, Fields::EventRange,
                                0, EventRange{since, max})
                        .get());
  Result result = ByStatus(*exchange);
  if (!result.Ok()) return result;
  std::string error;
  if (!ReadEventsReply(exchange->items, events, next, &error)) {
    return MalformedResult(exchange->status, error);
  }
  return result;
}

Subscription::Subscription(ServiceNode* node, Query query, uint32_t leaseS,
                           SubscriptionHooks* hooks)
    : node(node),
      query(std::move(query)),
      askedLeaseS(leaseS),
      hooks(hooks),
      watchedHead(NameHead(this->query.node.c_str())) {}

bool Subscription::Subscribe() {
  if (state != State::Idle) return false;
  pending = std::make_shared<Exchange>();
  node->PostCommand(MakeRequest(upswatch::WatchSubscribeCommand, query, pending,
                                Fields::FiltersAndLease, askedLeaseS)
                        .release(),
                    1, 0);
  state = State::Subscribing;
  return true;
}

int Subscription::OnCommand(Command* command) {
  if (command->code != upswatch::WatchNotifyCommand) return 0;
  // A request names its sender as the receiver's target (the side a reply
  // would go to).
  if (state == State::Idle || state == State::Ended ||
      NameHead(command->TargetName()) != watchedHead) {
    command->status = upswatch::kWatchBadRequest;
    return 1;
  }
  std::vector<std::string> items;
  for (uint32_t i = 0; i < command->requestCount; ++i) {
    const char* data = static_cast<const char*>(command->RequestData(i));
    items.emplace_back(data == nullptr ? "" : std::string(data, command->RequestSize(i)));
  }
  Notification notification;
  std::string error;
  if (!ReadNotification(items, &notification, &error)) {
    // A head or framing that cannot be read belongs to no UPS: refused,
    // which ends the subscription at UPSWatch, and ended here rather than
    // go on from a state no one can vouch for.
    command->status = upswatch::kWatchBadRequest;
    End(Step::Notification, MalformedResult(upswatch::kWatchOk, error));
    return 1;
  }
  // A bad record is one UPS's: the others are told, and the subscription
  // stays for what comes next.
  ++notified;
  command->status = upswatch::kWatchOk;
  hooks->OnNotification(notification);
  return 1;
}

void Subscription::Poll() { Poll(platform::MonotonicMs()); }

void Subscription::Poll(uint64_t nowMs) {
  // Once ended, an answer still out changes nothing: the end keeps its reason.
  if (state == State::Idle || state == State::Ended) return;
  if (pending && pending->done) {
    const std::shared_ptr<Exchange> answered = std::move(pending);
    pending.reset();
    Result result = ByStatus(*answered);
    if (state == State::Unsubscribing) {
      End(Step::Unsubscribe, std::move(result));
      return;
    }
    const Step step = state == State::Subscribing ? Step::Subscribe : Step::Renewal;
    uint32_t granted = 0;
    std::string error;
    if (result.Ok() && !ReadLeaseReply(answered->items, &granted, &error)) {
      result = MalformedResult(answered->status, error);
    }
    if (!result.Ok()) {
      End(step, std::move(result));
      return;
    }
    last = std::move(result);
    leaseS = granted;
    if (step == Step::Renewal) {
      ++renewals;
    } else {
      // Counted from the grant, as the lease is.
      state = State::Active;
      sentAtMs = nowMs;
    }
  }
  // Renewed at a third of the lease, well before it ends even when the
  // answer is slow; one renewal out at a time.
  if (state == State::Active && !pending && nowMs - sentAtMs >= leaseS * 1000ull / 3) {
    sentAtMs = nowMs;
    pending = std::make_shared<Exchange>();
    node->PostCommand(MakeRequest(upswatch::WatchSubscribeCommand, query, pending,
                                  Fields::FiltersAndLease, askedLeaseS)
                          .release(),
                      1, 0);
  }
}

bool Subscription::Unsubscribe() {
  if (state == State::Idle || state == State::Unsubscribing) return false;
  // An answer still out to a (re)subscription no longer matters.
  pending = std::make_shared<Exchange>();
  node->PostCommand(
      MakeRequest(upswatch::WatchUnsubscribeCommand, query, pending, Fields::None).release(), 1,
      0);
  state = State::Unsubscribing;
  return true;
}

void Subscription::End(Step step, Result result) {
  state = State::Ended;
  endedAt = step;
  last = std::move(result);
}

bool CheckGuardEvent(const GuardEvent& event, std::string* why) {
  bool known = false;
  for (const std::string_view kind : upswatch::kGuardEventKinds) known = known || kind == event.kind;
  upswatch::UpsAddress address;
  if (!known) {
    *why = "'" + event.kind + "' is not a guard event's kind";
  } else if (!upswatch::ParseUpsAddress(event.ups, &address)) {
    *why = "'" + event.ups + "' is not a UPS name";
  } else if (event.detail.find('\0') != std::string::npos ||
             event.detail.size() + upswatch::kFieldDetail.size() + 1 > upswatch::kMaxFieldBytes) {
    *why = "the detail holds a NUL or is longer than " +
           std::to_string(upswatch::kMaxFieldBytes - upswatch::kFieldDetail.size() - 1) + " bytes";
  } else {
    return true;
  }
  return false;
}

struct GuardEventWriter::Link {
  GuardEventWriter* writer = nullptr;
};

namespace {

// A write's request: its answer posts the writer's next step to the node's
// thread, so the next event goes without waiting for the caller's Poll.
class WriteCommand : public ExchangeCommand {
 public:
  WriteCommand(std::shared_ptr<Exchange> exchange, std::shared_ptr<GuardEventWriter::Link> link,
               platform::MessageCallback step)
      : ExchangeCommand(upswatch::WatchGuardEventCommand, std::move(exchange)),
        link(std::move(link)),
        step(step),
        thread(platform::CurrentThreadId()) {}
  void OnComplete() override {
    ExchangeCommand::OnComplete();
    auto* context = new (std::nothrow) std::shared_ptr<GuardEventWriter::Link>(link);
    if (context != nullptr && !platform::PostTask(thread, step, context)) delete context;
    // Without the task, the caller's next Poll takes the answer.
  }

 private:
  const std::shared_ptr<GuardEventWriter::Link> link;
  const platform::MessageCallback step;
  const platform::ThreadId thread;
};

}  // namespace

GuardEventWriter::GuardEventWriter(ServiceNode* node, std::string watchNode, uint32_t timeoutMs)
    : node(node), watchNode(std::move(watchNode)), timeoutMs(timeoutMs),
      link(std::make_shared<Link>()) {
  link->writer = this;
}

GuardEventWriter::~GuardEventWriter() { link->writer = nullptr; }

bool GuardEventWriter::Write(GuardEvent event) {
  std::string why;
  if (waiting.size() >= kMaxWaiting || !CheckGuardEvent(event, &why)) return false;
  waiting.push_back(std::move(event));
  if (!out && retryAtMs == 0) SendFirst();
  return true;
}

void GuardEventWriter::SendFirst() {
  if (waiting.empty()) return;
  exchange = std::make_shared<Exchange>();
  auto command = std::make_unique<WriteCommand>(exchange, link, AdvanceTask);
  command->SetTargetName(watchNode.c_str());
  command->SetTimeoutMs(timeoutMs);
  const GuardEvent& event = waiting.front();
  AddField(command.get(), upswatch::kFieldUps, event.ups);
  AddField(command.get(), upswatch::kFieldKind, event.kind);
  if (!event.detail.empty()) AddField(command.get(), upswatch::kFieldDetail, event.detail);
  out = true;
  // The node owns the command from here; a send that fails at once
  // completes it before this returns, and its task or Poll reads it.
  node->PostCommand(command.release(), 1, 0);
}

void GuardEventWriter::AdvanceTask(void* context, uint32_t events) {
  auto* held = static_cast<std::shared_ptr<Link>*>(context);
  GuardEventWriter* writer = (*held)->writer;
  delete held;
  if (writer == nullptr || (events & platform::kTaskDropped) != 0) return;
  writer->Advance(platform::MonotonicMs());
}

void GuardEventWriter::Advance(uint64_t nowMs) {
  for (;;) {
    if (!out) {
      if (waiting.empty() || (retryAtMs != 0 && nowMs < retryAtMs)) return;
      retryAtMs = 0;
      SendFirst();
    }
    if (!exchange || !exchange->done) return;
    const std::shared_ptr<Exchange> answered = std::move(exchange);
    exchange.reset();
    out = false;
    Result result = ByStatus(*answered);
    if (result.outcome == Outcome::SendFailed) {
      // Not delivered: UPSWatch may come; the order stays.
      retryAtMs = nowMs + kRetryMs;
      return;
    }
    Written written;
    written.event = std::move(waiting.front());
    waiting.pop_front();
    std::string error;
    if (result.Ok() && !ReadGuardEventReply(answered->items, &written.seq, &error)) {
      result = MalformedResult(answered->status, error);
    }
    written.result = std::move(result);
    ended.push_back(std::move(written));
  }
}

std::vector<GuardEventWriter::Written> GuardEventWriter::Poll(uint64_t nowMs) {
  Advance(nowMs);
  std::vector<Written> done = std::move(ended);
  ended.clear();
  return done;
}

}  // namespace upswatch_client
