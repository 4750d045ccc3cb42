#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The UPSWatch node's commands and the layout of their items, shared by the
// node and its clients. docs/upswatch.md shows them with example messages.
//
// Every item, in requests, replies and notifications alike, is one field: a
// text "name=value" of its exact size (no NUL anywhere in it), split at the
// first '='. A client in any language reads a message as a list of such
// pairs. Replies and notifications describe UPSes as records: a record
// starts with a "ups" field (the UPS's key, "name@host:port") and runs to the
// next one. A variable of the UPS is the field "var:NAME". Event records
// (WatchEventsCommand, notifications) start with an "event" field and hold
// exactly the five fields after it, their own "ups" among them; in a
// notification they come after the UPS records.

namespace upswatch {

constexpr const char* kNodeName = "UPSWatch";

// Requests to UPSWatch.
constexpr uint32_t WatchListCommand = 0x5101;         // the watched UPSes, without variables
constexpr uint32_t WatchSnapshotCommand = 0x5102;     // every variable of the UPSes asked for
constexpr uint32_t WatchSubscribeCommand = 0x5103;    // subscribe, or renew the lease
constexpr uint32_t WatchUnsubscribeCommand = 0x5104;  // end the subscription of the source
constexpr uint32_t WatchEventsCommand = 0x5105;       // power events of the history, oldest first
// A shutdown guard's decision about a watched UPS, into the history as an
// event of its own: "ups", "kind" (one of kGuardEventKinds) and "detail"
// (optional, the guard's words). Only the guard nodes upswatch accepts
// (--accept-guard) may send it; the reply holds "event=SEQ" (0 when the
// history is in memory only).
constexpr uint32_t WatchGuardEventCommand = 0x5106;
// Sent by UPSWatch to each subscriber (the request's source node) with the
// state of the UPSes that changed; the subscriber answers status 0, any
// other status ends its subscription.
constexpr uint32_t WatchNotifyCommand = 0x5110;

// Reply statuses.
constexpr uint32_t kWatchOk = 0;
constexpr uint32_t kWatchUnknownCommand = 1;
constexpr uint32_t kWatchBadRequest = 2;        // an item that is not a known field, or out of range
constexpr uint32_t kWatchUnknownUps = 3;        // no watched UPS answers to that name
constexpr uint32_t kWatchAmbiguousUps = 4;      // a bare name that more than one UPS has
constexpr uint32_t kWatchTooManySubscribers = 5;
constexpr uint32_t kWatchReplyTooLarge = 6;     // ask for fewer UPSes at once
constexpr uint32_t kWatchNotAllowed = 7;        // the sender is not a guard upswatch accepts

// Request fields.
constexpr std::string_view kFieldUps = "ups";          // a key, or name, name@host, name@host:port
constexpr std::string_view kFieldVar = "var";          // a variable name, or a prefix ending in '*'
constexpr std::string_view kFieldLease = "lease_s";    // subscribe: seconds until it ends unless renewed
// Record and message fields in replies and notifications.
constexpr std::string_view kFieldDescription = "description";
constexpr std::string_view kFieldReadiness = "readiness";  // "301", "302" or "303", as the agent library
constexpr std::string_view kFieldAgeMs = "age_ms";         // since the latest answer of upsd; empty: never
constexpr std::string_view kFieldProblem = "problem";      // present when the latest reading failed
constexpr std::string_view kFieldSequence = "seq";         // notifications: counts them per subscriber
constexpr std::string_view kFieldFull = "full";            // notifications: "1" when every UPS is in it
constexpr std::string_view kVariablePrefix = "var:";

// The values the power-event history derives per UPS, in list and snapshot
// records after the fields above (clients may ignore them). Times are Unix
// milliseconds; an empty value: none (never on battery, on line now).
constexpr std::string_view kFieldTransfers = "transfers_to_battery";
constexpr std::string_view kFieldOnBatteryTotal = "on_battery_total_s";  // the running outage too
constexpr std::string_view kFieldOnBatterySince = "on_battery_since_ms";
constexpr std::string_view kFieldLastTransfer = "last_transfer_ms";
constexpr std::string_view kFieldLastTransferReason = "last_transfer_reason";
constexpr std::string_view kFieldLastOutage = "last_outage_s";  // the latest finished outage
// "1" while events are told but not kept in the history file (its latest
// commit failed, or there is none); "0" otherwise.
constexpr std::string_view kFieldHistoryDegraded = "history_degraded";

// Events: WatchEventsCommand takes "since" (events with a larger seq;
// default 0) and "max" (1..kMaxEvents, default kDefaultEvents), and "ups"
// fields as a snapshot does. Its reply, and notifications, hold event
// records: "event=SEQ", "time_ms", "ups", "kind" (a stable name such as
// on_battery), "detail", "durable" ("1" when the event was in the history
// file when told, "0" when not: its commit failed, it waits for a retry, or
// there is no file); the reply ends with "next", the since of the next
// request. A notification says "events_lost=N" when N events did not fit
// the subscriber's queue while it did not answer.
constexpr std::string_view kFieldSince = "since";
constexpr std::string_view kFieldMax = "max";
constexpr std::string_view kFieldEvent = "event";
constexpr std::string_view kFieldTimeMs = "time_ms";
constexpr std::string_view kFieldKind = "kind";
constexpr std::string_view kFieldDetail = "detail";
constexpr std::string_view kFieldDurable = "durable";
constexpr std::string_view kFieldNext = "next";
constexpr std::string_view kFieldEventsLost = "events_lost";
// The kinds a guard may write, as the history names them.
constexpr std::string_view kGuardEventKinds[] = {"shutdown_started", "fsd_set", "stage_told",
                                                 "stage_down", "powerdown_flag"};
// The node name every guard has, before its system part.
constexpr std::string_view kGuardNodeName = "UPSGuard";
constexpr uint32_t kMaxEvents = 1000;
constexpr uint32_t kDefaultEvents = 100;
// Events held per subscriber while its notification is out; beyond it the
// oldest go and are counted in events_lost.
constexpr uint32_t kMaxQueuedEvents = 256;

// Bounds of what a request may hold; beyond them it is refused with
// kWatchBadRequest.
constexpr uint32_t kMaxRequestItems = 512;
constexpr uint32_t kMaxFieldBytes = 1024;
constexpr uint32_t kMaxPatternBytes = 128;
constexpr uint32_t kMinLeaseS = 5;
constexpr uint32_t kMaxLeaseS = 3600;
constexpr uint32_t kDefaultLeaseS = 60;
// Replies hold at most this many items; a snapshot of more is refused with
// kWatchReplyTooLarge (the message format counts items in 16 bits and their
// size table must fit its 64 KiB header).
constexpr uint32_t kMaxReplyItems = 12000;

struct Field {
  std::string_view name;
  std::string_view value;
};

// Splits an item into its field. False when it holds a NUL, has no '=', or is
// larger than kMaxFieldBytes.
bool ParseField(const void* data, uint32_t size, Field* field);

// "name=value".
std::string MakeField(std::string_view name, std::string_view value);

// A decimal number without sign, leading '+', spaces or excess digits, at
// most max. False otherwise.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* value);

// A variable pattern: a name, or a prefix ending in '*' ("battery.*"); "*"
// alone matches everything.
bool PatternMatches(std::string_view pattern, std::string_view name);
// Whether a pattern is acceptable: 1 to kMaxPatternBytes printable bytes,
// '*' only at its end.
bool IsValidPattern(std::string_view pattern);

// A UPS name in upsc's notation: name, name@host or name@host:port.
struct UpsAddress {
  std::string name;
  std::string host;   // empty when not given
  uint32_t port = 0;  // 0 when not given
};
// False when the text is not such a name (empty parts, a bad port, bytes
// outside printable ASCII).
bool ParseUpsAddress(std::string_view text, UpsAddress* address);
// The key: "name@host:port" with the host in lower case.
std::string CanonicalKey(const std::string& name, const std::string& host, uint32_t port);

}  // namespace upswatch
