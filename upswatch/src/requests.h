#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/command.h"
#include "subscriptions.h"
#include "ups_set.h"
#include "upswatch/protocol.h"

// What UPSWatch answers, without the IPC around it: the node hands each
// request here and sends what comes back; tests call it directly.
namespace upswatch {

// Replies and notifications stay below this many bytes of items, well under
// the IPC library's default message bound (16 MiB).
constexpr size_t kMaxReplyBytes = 8u << 20;

class WatchRequests {
 public:
  // Both must outlive this object.
  WatchRequests(UpsSet* ups, SubscriptionTable* subscriptions)
      : ups(ups), subscriptions(subscriptions) {}

  // Answers one request at nowMs: sets its status and adds its reply items
  // (none unless the status is kWatchOk). A refused request changes nothing.
  // True when a subscription was made or changed, so notifications may be
  // due.
  bool Handle(Command* command, int64_t nowMs);

  // The request items of a WatchNotifyCommand for notification at nowMs: seq,
  // full, then the record of each of its UPSes in their published state,
  // filtered for its subscriber, as many as fit the message bounds (the
  // first always does). Returns the UPSes that did not fit.
  std::vector<size_t> FillNotification(const Notification& notification, int64_t nowMs,
                                       Command* command) const;

 private:
  struct Parsed {
    bool leaseGiven = false;
    uint32_t leaseS = kDefaultLeaseS;
    std::vector<size_t> ups;  // resolved, in request order, possibly repeated
    std::vector<std::string> patterns;
  };
  // Checks every item against the fields the command takes (lease only when
  // allowLease, ups and var only when allowSelection): kWatchOk, or the
  // status to refuse with.
  uint32_t Parse(const Command& command, bool allowLease, bool allowSelection,
                 Parsed* parsed) const;
  uint32_t List(Command* command, int64_t nowMs) const;
  uint32_t Snapshot(Command* command, int64_t nowMs) const;
  uint32_t Subscribe(Command* command, int64_t nowMs, bool* changed);
  uint32_t Unsubscribe(Command* command);

  UpsSet* const ups;
  SubscriptionTable* const subscriptions;
};

// One UPS's record: ups, description, readiness, age_ms (empty when
// negative), problem (only when there is one), then var:NAME=VALUE for each
// variable of reading that a pattern matches (all when patterns is empty),
// in the reading's order. Fields are cut to kMaxFieldBytes.
void AppendRecord(const std::string& key, const Reading& reading, int64_t ageMs,
                  const std::vector<std::string>& patterns, bool withVariables,
                  std::vector<std::string>* items);

}  // namespace upswatch
