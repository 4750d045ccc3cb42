#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/command.h"
#include "subscriptions.h"
#include "ups_set.h"
#include "upswatch/protocol.h"
#include "upswatch_history/history.h"

// What UPSWatch answers, without the IPC around it: the node hands each
// request here and sends what comes back; tests call it directly.
namespace upswatch {

// Replies and notifications stay below this many bytes of items, well under
// the IPC library's default message bound (16 MiB).
constexpr size_t kMaxReplyBytes = 8u << 20;

// The origin of a request's source node as the node finds it: this
// machine's system name from the IPC library, and the owner of a local
// node's lock file in the endpoint folder that the environment names (the
// IPC library refuses a local message whose source node the sending process
// does not hold, so the lock file's owner is the sender's user).
SubscriberOrigin FindOrigin(const std::string& source);

// The user id, as text, that owns node's lock file in the endpoint folder
// the environment names; "" when the folder or the file cannot be found or
// fails the IPC library's checks.
std::string LockFileOwner(const std::string& node);

// The leases a subscriber may ask for, in seconds (min <= max). One that
// names none gets kDefaultLeaseS, or the bound nearest to it.
struct LeaseBounds {
  uint32_t minS = kMinLeaseS;
  uint32_t maxS = kMaxLeaseS;
  uint32_t DefaultS() const {
    if (kDefaultLeaseS < minS) return minS;
    return kDefaultLeaseS > maxS ? maxS : kDefaultLeaseS;
  }
};

class WatchRequests {
 public:
  using OriginFinder = std::function<SubscriberOrigin(const std::string& source)>;

  // All must outlive this object. Without a history, records carry no
  // derived values and WatchEventsCommand answers no events. origins tells
  // who sent a subscribe or unsubscribe.
  WatchRequests(UpsSet* ups, SubscriptionTable* subscriptions,
                upswatch_history::History* history = nullptr, OriginFinder origins = FindOrigin)
      : ups(ups), subscriptions(subscriptions), history(history), origins(std::move(origins)) {}

  // Answers one request at nowMs: sets its status and adds its reply items
  // (none unless the status is kWatchOk). A refused request changes nothing.
  // True when a subscription was made or changed, so notifications may be
  // due.
  bool Handle(Command* command, int64_t nowMs);

  // From now on a subscribe's lease_s must lie within bounds (kMinLeaseS to
  // kMaxLeaseS until then).
  void SetLeaseBounds(LeaseBounds bounds) { leases = bounds; }

  // The request items of a WatchNotifyCommand for notification at nowMs: seq,
  // full, events_lost when some were, then the record of each of its UPSes
  // in their published state, filtered for its subscriber, with the
  // history's derived values at its end, as many as fit
  // the message bounds (the first always does), then its event records.
  // Returns the UPSes that did not fit.
  std::vector<size_t> FillNotification(const Notification& notification, int64_t nowMs,
                                       Command* command) const;

 private:
  struct Parsed {
    bool leaseGiven = false;
    uint32_t leaseS = 0;  // kept as the bounds' default when not given
    std::vector<size_t> ups;  // resolved, in request order, possibly repeated
    std::vector<std::string> patterns;
    bool sinceGiven = false, maxGiven = false;
    uint64_t since = 0;
    uint64_t max = kDefaultEvents;
  };
  enum Allowed : unsigned { kLease = 1, kSelection = 2, kUpsOnly = 4, kEventRange = 8 };
  // Checks every item against the fields the command takes (allowed: a set
  // of Allowed; kSelection is ups and var, kUpsOnly ups alone): kWatchOk,
  // or the status to refuse with.
  uint32_t Parse(const Command& command, unsigned allowed, Parsed* parsed) const;
  // The history's fields of UPS index for a record.
  void AppendDerived(size_t index, std::vector<std::string>* items) const;
  uint32_t List(Command* command, int64_t nowMs) const;
  uint32_t Snapshot(Command* command, int64_t nowMs) const;
  uint32_t Subscribe(Command* command, int64_t nowMs, bool* changed);
  uint32_t Unsubscribe(Command* command);
  uint32_t Events(Command* command);

  UpsSet* const ups;
  SubscriptionTable* const subscriptions;
  upswatch_history::History* const history;
  const OriginFinder origins;
  LeaseBounds leases;
};

// One UPS's record: ups, description, readiness, age_ms (empty when
// negative), problem (only when there is one), then var:NAME=VALUE for each
// variable of reading that a pattern matches (all when patterns is empty),
// in the reading's order. Fields are cut to kMaxFieldBytes.
void AppendRecord(const std::string& key, const Reading& reading, int64_t ageMs,
                  const std::vector<std::string>& patterns, bool withVariables,
                  std::vector<std::string>* items);

// An event's record: event, time_ms, ups, kind, detail.
void AppendEventRecord(const upswatch_history::Event& event, std::vector<std::string>* items);

}  // namespace upswatch
