#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ups_reading/ups_connection.h"
#include "upswatch_history/event.h"

// The subscribers of the node and what each is owed. No IPC here: the node
// sends what TakeDue hands out and reports each outcome through Complete;
// time comes in as milliseconds of a monotonic clock.
namespace upswatch {

// What a subscriber asked for, in a form that compares by meaning.
struct SubscriptionFilter {
  std::vector<size_t> ups;            // indexes, ascending, each once; never empty
  std::vector<std::string> patterns;  // sorted, each once; empty: every variable

  // From a request's resolved indexes (none: all upsCount) and patterns ("*"
  // among them: every variable).
  static SubscriptionFilter Make(std::vector<size_t> indexes, size_t upsCount,
                                 std::vector<std::string> patterns);
  // Whether a subscriber with this filter would see the change from before
  // to after: readiness, description or problem, or a variable its patterns
  // cover (its value, or that it came or went).
  bool Sees(const ups_reading::Reading& before, const ups_reading::Reading& after) const;
  // Whether a subscriber with this filter is told of an event of a UPS it
  // holds: readiness events and a guard's decisions always (readiness is in
  // every record), the others when its patterns cover ups.status, where
  // they come from.
  bool SeesEvent(const upswatch_history::Event& event) const;
  bool operator==(const SubscriptionFilter&) const = default;
};

// The node a request came from, as the subscription it may hold: one per
// node, whatever way its name was written, and counted against the cap of
// whoever runs it.
struct SubscriberOrigin {
  // The source node's name: the part before "::" alone for a node of this
  // machine, else "NODE::system" with the system part folded to lower case
  // (the IPC library compares system names ignoring ASCII case). The key of
  // its subscription, and the name its notifications go to.
  std::string node;
  // What its cap counts: "user:UID" for a node of this machine (the owner of
  // its lock file; "user:?" when that cannot be found), "system:NAME" for a
  // node of another machine.
  std::string owner;
  bool remote = false;
};

// The origin of a request whose source name is source. localSystem is this
// machine's system name (a system part equal to it, ASCII case ignored, or
// empty, is this machine); localOwner gives the user id, as text, of the
// owner of a local node's lock file, or "" when it cannot be found.
SubscriberOrigin OriginOf(const std::string& source, const std::string& localSystem,
                          const std::function<std::string(const std::string& node)>& localOwner);

// How many subscriptions are held at once: in all, for the local nodes of one
// user, and for the nodes of one other machine, so that no one user or
// machine can take every place.
struct SubscriptionCaps {
  uint32_t total = 64;
  uint32_t perUser = 16;
  uint32_t perSystem = 16;
};

// One notification to send.
struct Notification {
  std::string subscriber;   // the node to send it to (its origin's node)
  uint64_t id = 0;          // the subscription's id, for Complete
  uint64_t seq = 0;         // 1, 2, ... per subscription
  bool full = false;        // every UPS of the filter
  std::vector<size_t> ups;  // the UPSes to describe, ascending
  std::vector<upswatch_history::Event> events;  // oldest first
  uint64_t eventsLost = 0;  // dropped from the queue since the last notification
};

struct Subscriber {
  std::string name;   // SubscriberOrigin::node
  std::string owner;  // SubscriberOrigin::owner
  bool remote = false;
  uint64_t id = 0;  // new for each subscription, so late outcomes of an ended one are ignored
  bool answered = false;       // it answered a notification with status 0
  SubscriptionFilter filter;
  int64_t leaseEndMs = 0;
  uint64_t lastSeq = 0;        // of the latest notification handed out
  bool outstanding = false;    // a notification is out, its outcome not yet in
  std::vector<size_t> outstandingUps;
  bool fullOwed = true;        // the next notification is a full one
  std::vector<size_t> pending; // UPSes changed since the last notification, ascending
  std::deque<upswatch_history::Event> events;  // not yet handed out, at most kMaxQueuedEvents
  uint64_t eventsLost = 0;
};

class SubscriptionTable {
 public:
  explicit SubscriptionTable(SubscriptionCaps caps) : caps(caps) {}

  // A subscription from origin's node, or its renewal: the lease runs leaseS
  // seconds from nowMs. A new one, or one whose filter differs, is owed a
  // full notification (changes marked before are dropped: the full one
  // carries them). Only the node's own subscription is touched: the key is
  // origin.node, never a name taken from the request's items. A node whose
  // owner changed since it subscribed is another subscriber: its old
  // subscription ends and a new one starts. kWatchOk, or
  // kWatchTooManySubscribers when a new subscription would pass the total
  // cap or its owner's (nothing changes then).
  uint32_t Subscribe(const SubscriberOrigin& origin, const SubscriptionFilter& filter,
                     uint32_t leaseS, int64_t nowMs);
  // Ends the subscription of node (SubscriberOrigin::node), and no other;
  // false when there was none.
  bool Unsubscribe(const std::string& node);
  // Ends the subscriptions whose lease ran out by nowMs; returns their names.
  std::vector<std::string> Expire(int64_t nowMs);

  // The published state of UPS index changed: every subscriber whose filter
  // holds it gets it in its next notification.
  void MarkChanged(size_t index);
  // The same for the subscribers that would see the change (Sees): a change
  // of variables outside a subscriber's patterns is none of its business.
  void MarkChanged(size_t index, const ups_reading::Reading& before,
                   const ups_reading::Reading& after);

  // Events of UPS index, recorded as it changed: queued for every
  // subscriber whose filter holds the UPS and sees them (SeesEvent), while
  // one is out as well; a full queue drops its oldest.
  void AddEvents(size_t index, const std::vector<upswatch_history::Event>& events);

  // The notifications to send now: one for each subscriber without one out
  // that is owed a full one or has pending UPSes or queued events. Each is then out, and its
  // UPSes are no longer pending.
  std::vector<Notification> TakeDue();
  // A notification was sent with fewer UPSes than handed out (the message
  // would have been too large): the rest are pending again.
  void ReturnUnsent(uint64_t id, uint64_t seq, const std::vector<size_t>& unsent);
  // The outcome of notification seq of subscription id, as the command's
  // status: 0 frees the subscriber for the next one, and so does
  // StatusTimedOut once the subscriber has answered one notification: it
  // stays, and since that notification may well have arrived, only what
  // changed since it was sent goes next (a stuck subscriber never holds two
  // copies of one state). A subscriber that never answered (its first
  // notification timed out: it vanished right after subscribing, or never
  // answers) and anything else (StatusSendFailed, a subscriber's refusal)
  // end the subscription. Returns true when it ended one. Outcomes of ended
  // subscriptions or of older notifications are ignored.
  bool Complete(uint64_t id, uint64_t seq, uint32_t status);

  size_t Size() const { return subscribers.size(); }
  // The subscriptions that count against owner's cap.
  uint32_t CountOf(const std::string& owner) const;
  const Subscriber* Find(const std::string& node) const;

 private:
  using Entry = std::map<std::string, Subscriber>::iterator;
  Entry Erase(Entry entry);

  const SubscriptionCaps caps;
  uint64_t nextId = 1;
  std::map<std::string, Subscriber> subscribers;
  std::map<std::string, uint32_t> perOwner;  // subscriptions held per owner, none at 0
};

}  // namespace upswatch
