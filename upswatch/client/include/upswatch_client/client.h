#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "upswatch/protocol.h"
#include "upswatch_client/replies.h"

class Command;
class ServiceNode;

// Talking to a UPSWatch node, here or on another machine ("UPSWatch::host"),
// from a node of the caller's: the requests, and a subscription that renews
// itself and reads every notification. Nothing here registers a node, runs
// a message loop or prints: the caller owns the node and its thread, and
// says what each outcome means to it. Every call is made on the node's
// thread; nothing throws.
namespace upswatch_client {

constexpr uint32_t kDefaultTimeoutMs = 5000;

// What the requests of a client ask for.
struct Query {
  std::string node = upswatch::kNodeName;  // the UPSWatch node
  uint32_t timeoutMs = kDefaultTimeoutMs;  // for each answer
  std::vector<std::string> ups;            // UPS names; none: all
  std::vector<std::string> vars;           // variable patterns; none: all
};

// What UPSWatch would refuse of a query, found before anything is sent.
enum class QueryFault {
  None,
  BadUps,      // a UPS name that is not name, name@host or name@host:port
  BadPattern,  // a variable pattern that is not a name or a prefix ending in *
  TooMany,     // more names and patterns than a request carries
};
// The first fault of the query, with the name or pattern at fault in
// *offending (left as it was for None and TooMany).
QueryFault CheckQuery(const Query& query, std::string* offending);

// How one request ended.
enum class Outcome {
  Answered,    // status 0 and a reply that reads
  SendFailed,  // could not be sent (is UPSWatch running?)
  TimedOut,    // no answer within the query's time-out
  Refused,     // UPSWatch answered with the status in Result::status
  Malformed,   // status 0 but a reply that does not read: Result::error says why
};

struct Result {
  Outcome outcome = Outcome::Answered;
  uint32_t status = 0;  // as the framework gave it, StatusSendFailed and StatusTimedOut included
  std::string error;    // Malformed only; quotes what came, unescaped
  bool Ok() const { return outcome == Outcome::Answered; }
};

// The requests, each sent from node and waited for on its thread (the
// thread's other messages are not dispatched meanwhile). The outputs are
// filled only when the result is Answered; *bad gets the records left out
// (see ReadRecords), which do not stop the others from being read.
Result List(ServiceNode* node, const Query& query, std::vector<UpsRecord>* records,
            std::vector<std::string>* bad);
Result Snapshot(ServiceNode* node, const Query& query, std::vector<UpsRecord>* records,
                std::vector<std::string>* bad);
// The history's events after since, at most max, of the query's UPSes, and
// the since to go on from.
Result Events(ServiceNode* node, const Query& query, uint64_t since, uint32_t max,
              std::vector<EventRecord>* events, uint64_t* next);

// What a subscriber is told.
class SubscriptionHooks {
 public:
  virtual ~SubscriptionHooks() = default;
  // Each notification that reads, at once; the records that did not read
  // are in its badRecords, the others in its records. A notification whose
  // head does not read ends the subscription instead (see Subscription).
  virtual void OnNotification(const Notification& notification) = 0;
};

// One subscription: subscribe, renewal at a third of the lease, the check
// of every notification, unsubscribe. Its answers are read by Poll, which
// the caller calls from its loop (often enough that a third of the lease is
// kept: the renewal is sent at the first Poll after it is due).
class Subscription {
 public:
  enum class State {
    Idle,           // nothing sent yet
    Subscribing,    // the subscribe request is out
    Active,         // subscribed; renewals go out on their own
    Unsubscribing,  // the unsubscribe request is out
    Ended,          // see EndedAt and LastResult
  };
  // Where an ended subscription ended.
  enum class Step { None, Subscribe, Renewal, Notification, Unsubscribe };

  // node sends the requests and must forward its commands to OnCommand; it
  // and hooks are the caller's and outlive the subscription. leaseS is the
  // lease asked for at each (re)subscription.
  Subscription(ServiceNode* node, Query query, uint32_t leaseS, SubscriptionHooks* hooks);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Posts the subscribe request: true; false when not Idle.
  bool Subscribe();
  // A command that came to the node: 1 when it was a notification from the
  // UPSWatch node subscribed to, which this answered (status set; a head
  // that does not read is refused, which ends the subscription at UPSWatch,
  // and ends it here with Step::Notification and a Malformed result); 0 for
  // anything else, left to the caller. A notification from another node,
  // or one that comes while Idle or Ended, is refused (1).
  int OnCommand(Command* command);
  // Reads the answers that came and sends the renewal when a third of the
  // lease has passed since the last (re)subscription was sent; nowMs on
  // platform/clock.h's monotonic clock. A subscription refused, answered
  // with what does not read, or not answered at all ends (Ended).
  void Poll(uint64_t nowMs);
  void Poll();  // now from platform/clock.h
  // Posts the unsubscribe request, whatever the state but Idle (a
  // subscription that ended by a refusal may still stand at UPSWatch):
  // true; false when Idle or already unsubscribing. Its answer ends the
  // subscription with Step::Unsubscribe.
  bool Unsubscribe();

  State GetState() const { return state; }
  Step EndedAt() const { return endedAt; }
  // The outcome of the request that ended the subscription, or of the last
  // one answered.
  const Result& LastResult() const { return last; }
  uint32_t LeaseS() const { return leaseS; }          // as granted; 0 before
  uint64_t Renewals() const { return renewals; }      // renewals granted
  uint64_t Notifications() const { return notified; } // notifications read
  bool RequestOut() const { return pending != nullptr; }  // an answer is awaited

  struct Exchange;  // a request's outcome, shared with its command

 private:
  void End(Step step, Result result);

  ServiceNode* const node;
  const Query query;
  const uint32_t askedLeaseS;
  SubscriptionHooks* const hooks;
  const std::string watchedHead;
  State state = State::Idle;
  Step endedAt = Step::None;
  Result last;
  uint32_t leaseS = 0;
  uint64_t sentAtMs = 0;
  uint64_t renewals = 0;
  uint64_t notified = 0;
  std::shared_ptr<Exchange> pending;  // the request out, if any
};

// A shutdown guard's decision about a UPS, for UPSWatch's history.
struct GuardEvent {
  std::string ups;     // the UPS's key (or a name UPSWatch resolves)
  std::string kind;    // one of upswatch::kGuardEventKinds
  std::string detail;  // the guard's words; UPSWatch puts the sender's node before them
};

// Whether UPSWatch would take the event's fields (kind, sizes, no NUL);
// false with what is wrong in *why.
bool CheckGuardEvent(const GuardEvent& event, std::string* why);

// Writes a guard's events into UPSWatch's history (WatchGuardEventCommand)
// in the order written, one request out at a time, so that none overtakes
// another; nothing waits. The node forwards nothing: answers complete the
// posted requests. Every call on the node's thread.
class GuardEventWriter {
 public:
  static constexpr size_t kMaxWaiting = 256;
  static constexpr uint32_t kRetryMs = 1000;

  // How one write ended.
  struct Written {
    GuardEvent event;
    Result result;     // Refused with kWatchNotAllowed: UPSWatch does not accept this guard
    uint64_t seq = 0;  // the history's, when Answered (0: kept in memory only)
  };

  // node sends the requests; it outlives the writer.
  GuardEventWriter(ServiceNode* node, std::string watchNode, uint32_t timeoutMs);
  GuardEventWriter(const GuardEventWriter&) = delete;
  GuardEventWriter& operator=(const GuardEventWriter&) = delete;
  ~GuardEventWriter();

  // Queues the event and sends it when none is out: true. False, nothing
  // queued, when CheckGuardEvent fails or kMaxWaiting wait already.
  bool Write(GuardEvent event);
  // The writes that ended since the last call, in order. Each answer sends
  // the next event at once (from a task posted to the node's thread, not
  // from inside the completion); Poll only hands back what ended and sends
  // again an event that could not be sent (no UPSWatch yet), which stays
  // first, kRetryMs after it failed. One that was refused, timed out (it
  // may be in the history: it is not sent twice) or answered is handed back.
  std::vector<Written> Poll(uint64_t nowMs);
  size_t Waiting() const { return waiting.size(); }

  struct Link;  // what a posted task reaches: nulled when the writer goes

 private:
  void SendFirst();
  // Takes the answer that came, if any, and sends the next.
  void Advance(uint64_t nowMs);
  static void AdvanceTask(void* context, uint32_t events);

  ServiceNode* const node;
  const std::string watchNode;
  const uint32_t timeoutMs;
  std::deque<GuardEvent> waiting;  // the first is out while out is set
  std::shared_ptr<Subscription::Exchange> exchange;  // of the request out
  std::shared_ptr<Link> link;
  std::vector<Written> ended;  // not yet handed back by Poll
  bool out = false;
  uint64_t retryAtMs = 0;
};

}  // namespace upswatch_client
