#include "requests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "endpoint_folder.h"
#include "framework/ipc_binding.h"
#include "upswatch/protocol.h"

namespace upswatch {

namespace {

void AddField(std::vector<std::string>* items, std::string_view name, std::string_view value) {
  std::string field = MakeField(name, value);
  // Clients may refuse a longer field; libupsclient's lines are far shorter,
  // so only a server breaking its own bounds gets here.
  if (field.size() > kMaxFieldBytes) field.resize(kMaxFieldBytes);
  items->push_back(std::move(field));
}

bool Matches(const std::vector<std::string>& patterns, const std::string& name) {
  if (patterns.empty()) return true;
  for (const std::string& pattern : patterns) {
    if (PatternMatches(pattern, name)) return true;
  }
  return false;
}

size_t Bytes(const std::vector<std::string>& items) {
  size_t total = 0;
  for (const std::string& item : items) total += item.size();
  return total;
}

// The UPSes asked for, ascending and each once; none asked: all of them.
std::vector<size_t> Selected(std::vector<size_t> asked, size_t count) {
  if (asked.empty()) {
    for (size_t i = 0; i < count; ++i) asked.push_back(i);
  }
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  return asked;
}

// The node that sent a request. Loading a request swaps its names, so that
// the reply goes back: the sender is the command's target from then on.
const char* Requester(const Command& command) {
  const char* name = command.TargetName();
  return name != nullptr && name[0] != '\0' ? name : nullptr;
}

void AppendHead(const std::string& key, const Reading& reading, int64_t ageMs,
                std::vector<std::string>* items) {
  AddField(items, kFieldUps, key);
  AddField(items, kFieldDescription, reading.description);
  AddField(items, kFieldReadiness, std::to_string(reading.readiness));
  AddField(items, kFieldAgeMs, ageMs < 0 ? std::string() : std::to_string(ageMs));
  if (!reading.problem.empty()) AddField(items, kFieldProblem, reading.problem);
}

void AppendVariables(const Reading& reading, const std::vector<std::string>& patterns,
                     std::vector<std::string>* items) {
  std::string name;
  for (const auto& [variable, value] : reading.variables) {
    if (!Matches(patterns, variable)) continue;
    name.assign(kVariablePrefix).append(variable);
    AddField(items, name, value);
  }
}

// Filtered events are looked for in at most this many events per request,
// so a filter that matches little costs a bounded time; "next" goes on.
constexpr size_t kMaxEventsScanned = 20000;

}  // namespace

std::string LockFileOwner(const std::string& node) {
  gid_t group = 0;
  const bool groupAllowed = wqxipc::AllowedGroupFromEnvironment(&group);
  wqxipc::EndpointFolder folder;
  if (!folder.Open(wqxipc::FolderPathFromEnvironment(), /*create*/ false, groupAllowed, group)) {
    return std::string();
  }
  struct stat file {};
  if (fstatat(folder.Fd(), wqxipc::LockFile(node).c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file.st_mode)) {
    return std::string();
  }
  return std::to_string(file.st_uid);
}

SubscriberOrigin FindOrigin(const std::string& source) {
  const char* here = IpcLocalSysName();
  return OriginOf(source, here != nullptr ? here : "", LockFileOwner);
}

void AppendRecord(const std::string& key, const Reading& reading, int64_t ageMs,
                  const std::vector<std::string>& patterns, bool withVariables,
                  std::vector<std::string>* items) {
  AppendHead(key, reading, ageMs, items);
  if (withVariables) AppendVariables(reading, patterns, items);
}

void AppendEventRecord(const upswatch_history::Event& event, std::vector<std::string>* items) {
  AddField(items, kFieldEvent, std::to_string(event.seq));
  AddField(items, kFieldTimeMs, std::to_string(event.timeMs));
  AddField(items, kFieldUps, event.key);
  AddField(items, kFieldKind, upswatch_history::KindName(event.kind));
  AddField(items, kFieldDetail, event.detail);
  AddField(items, kFieldDurable, event.durable ? "1" : "0");
}

void WatchRequests::AppendDerived(size_t index, std::vector<std::string>* items) const {
  if (history == nullptr) return;
  const upswatch_history::Counters c = history->CountersOf(ups->State(index).ups.key);
  const int64_t now = upswatch_history::WallClockMs();
  const auto msOrEmpty = [](int64_t ms) { return ms == 0 ? std::string() : std::to_string(ms); };
  AddField(items, kFieldTransfers, std::to_string(c.transfersToBattery));
  AddField(items, kFieldOnBatteryTotal,
           std::to_string(upswatch_history::OnBatteryTotalMs(c, now) / 1000));
  AddField(items, kFieldOnBatterySince, msOrEmpty(c.onBatterySinceMs));
  AddField(items, kFieldLastTransfer, msOrEmpty(c.lastTransferMs));
  AddField(items, kFieldLastTransferReason, c.lastTransferReason);
  AddField(items, kFieldLastOutage,
           c.lastOutageMs == 0 ? std::string() : std::to_string(c.lastOutageMs / 1000));
  AddField(items, kFieldHistoryDegraded, history->Degraded() ? "1" : "0");
}

bool WatchRequests::Handle(Command* command, int64_t nowMs) {
  command->ClearReply();
  bool changed = false;
  uint32_t status = kWatchUnknownCommand;
  switch (command->code) {
    case WatchListCommand:
      status = List(command, nowMs);
      break;
    case WatchSnapshotCommand:
      status = Snapshot(command, nowMs);
      break;
    case WatchSubscribeCommand:
      status = Subscribe(command, nowMs, &changed);
      break;
    case WatchUnsubscribeCommand:
      status = Unsubscribe(command);
      break;
    case WatchEventsCommand:
      status = Events(command);
      break;
    default:
      break;
  }
  if (status != kWatchOk) command->ClearReply();
  command->SetStatus(status);
  return changed;
}

uint32_t WatchRequests::Parse(const Command& command, unsigned allowed, Parsed* parsed) const {
  const bool allowLease = (allowed & kLease) != 0;
  const bool allowVar = (allowed & kSelection) != 0;
  const bool allowUps = (allowed & (kSelection | kUpsOnly)) != 0;
  const bool allowRange = (allowed & kEventRange) != 0;
  if (command.requestCount > kMaxRequestItems) return kWatchBadRequest;
  // Every item is checked before any UPS counts as unknown, so a malformed
  // request is always told as such.
  uint32_t resolution = kWatchOk;
  for (uint32_t i = 0; i < command.requestCount; ++i) {
    Field field;
    if (!ParseField(command.RequestData(i), command.RequestSize(i), &field)) {
      return kWatchBadRequest;
    }
    if (allowLease && field.name == kFieldLease) {
      uint64_t lease = 0;
      if (parsed->leaseGiven || !ParseDecimal(field.value, leases.maxS, &lease) ||
          lease < leases.minS) {
        return kWatchBadRequest;
      }
      parsed->leaseGiven = true;
      parsed->leaseS = static_cast<uint32_t>(lease);
    } else if (allowRange && field.name == kFieldSince) {
      if (parsed->sinceGiven || !ParseDecimal(field.value, UINT64_MAX, &parsed->since)) {
        return kWatchBadRequest;
      }
      parsed->sinceGiven = true;
    } else if (allowRange && field.name == kFieldMax) {
      if (parsed->maxGiven || !ParseDecimal(field.value, kMaxEvents, &parsed->max) ||
          parsed->max == 0) {
        return kWatchBadRequest;
      }
      parsed->maxGiven = true;
    } else if (allowVar && field.name == kFieldVar) {
      if (!IsValidPattern(field.value)) return kWatchBadRequest;
      parsed->patterns.emplace_back(field.value);
    } else if (allowUps && field.name == kFieldUps) {
      size_t index = 0;
      const uint32_t found = ups->Resolve(field.value, &index);
      if (found == kWatchBadRequest) return kWatchBadRequest;
      if (found != kWatchOk) {
        if (resolution == kWatchOk) resolution = found;
      } else {
        parsed->ups.push_back(index);
      }
    } else {
      return kWatchBadRequest;
    }
  }
  return resolution;
}

uint32_t WatchRequests::List(Command* command, int64_t nowMs) const {
  Parsed parsed;
  const uint32_t status = Parse(*command, 0, &parsed);
  if (status != kWatchOk) return status;
  std::vector<std::string> items;
  for (size_t i = 0; i < ups->Size(); ++i) {
    const UpsState& state = ups->State(i);
    AppendHead(state.ups.key, state.latest, ups->AgeMs(i, nowMs), &items);
    AppendDerived(i, &items);
  }
  if (items.size() > kMaxReplyItems || Bytes(items) > kMaxReplyBytes) return kWatchReplyTooLarge;
  for (const std::string& item : items) command->AddReplyData(item.data(), item.size());
  return kWatchOk;
}

uint32_t WatchRequests::Snapshot(Command* command, int64_t nowMs) const {
  Parsed parsed;
  const uint32_t status = Parse(*command, kSelection, &parsed);
  if (status != kWatchOk) return status;
  std::vector<std::string> items;
  for (const size_t i : Selected(parsed.ups, ups->Size())) {
    const UpsState& state = ups->State(i);
    AppendHead(state.ups.key, state.latest, ups->AgeMs(i, nowMs), &items);
    AppendDerived(i, &items);
    AppendVariables(state.latest, parsed.patterns, &items);
    if (items.size() > kMaxReplyItems) return kWatchReplyTooLarge;
  }
  if (Bytes(items) > kMaxReplyBytes) return kWatchReplyTooLarge;
  for (const std::string& item : items) command->AddReplyData(item.data(), item.size());
  return kWatchOk;
}

uint32_t WatchRequests::Subscribe(Command* command, int64_t nowMs, bool* changed) {
  const char* requester = Requester(*command);
  if (requester == nullptr) return kWatchBadRequest;
  Parsed parsed;
  const uint32_t status = Parse(*command, kLease | kSelection, &parsed);
  if (status != kWatchOk) return status;
  if (!parsed.leaseGiven) parsed.leaseS = leases.DefaultS();
  const SubscriptionFilter filter =
      SubscriptionFilter::Make(parsed.ups, ups->Size(), parsed.patterns);
  // The subscription is the source node's own: no item of the request
  // names whose it is.
  const uint32_t result =
      subscriptions->Subscribe(origins(requester), filter, parsed.leaseS, nowMs);
  if (result != kWatchOk) return result;
  *changed = true;
  const std::string lease = MakeField(kFieldLease, std::to_string(parsed.leaseS));
  command->AddReplyData(lease.data(), lease.size());
  return kWatchOk;
}

uint32_t WatchRequests::Unsubscribe(Command* command) {
  const char* requester = Requester(*command);
  if (requester == nullptr) return kWatchBadRequest;
  Parsed parsed;
  const uint32_t status = Parse(*command, 0, &parsed);
  if (status != kWatchOk) return status;
  subscriptions->Unsubscribe(origins(requester).node);
  return kWatchOk;
}

uint32_t WatchRequests::Events(Command* command) {
  Parsed parsed;
  const uint32_t status = Parse(*command, kUpsOnly | kEventRange, &parsed);
  if (status != kWatchOk) return status;
  std::vector<bool> wanted(ups->Size(), parsed.ups.empty());
  for (const size_t i : parsed.ups) wanted[i] = true;
  std::vector<std::string> keys;
  for (size_t i = 0; i < ups->Size(); ++i) {
    if (wanted[i]) keys.push_back(ups->State(i).ups.key);
  }
  // The history may hold keys no longer watched; those go only to a
  // request without a filter.
  const auto matches = [&](const upswatch_history::Event& event) {
    return parsed.ups.empty() || std::find(keys.begin(), keys.end(), event.key) != keys.end();
  };
  std::vector<std::string> items;
  uint64_t next = parsed.since;
  size_t found = 0, scanned = 0;
  while (history != nullptr && found < parsed.max && scanned < kMaxEventsScanned) {
    const size_t batch = parsed.ups.empty() ? parsed.max - found : kMaxEvents;
    const std::vector<upswatch_history::Event> events = history->EventsSince(next, batch);
    for (const upswatch_history::Event& event : events) {
      next = event.seq;
      ++scanned;
      if (!matches(event)) continue;
      AppendEventRecord(event, &items);
      if (++found == parsed.max) break;
    }
    if (events.size() < batch) break;
  }
  AddField(&items, kFieldNext, std::to_string(next));
  if (Bytes(items) > kMaxReplyBytes) return kWatchReplyTooLarge;
  for (const std::string& item : items) command->AddReplyData(item.data(), item.size());
  return kWatchOk;
}

std::vector<size_t> WatchRequests::FillNotification(const Notification& notification,
                                                    int64_t nowMs, Command* command) const {
  const Subscriber* subscriber = subscriptions->Find(notification.subscriber);
  static const std::vector<std::string> kEverything;
  const std::vector<std::string>& patterns =
      subscriber != nullptr ? subscriber->filter.patterns : kEverything;
  std::vector<std::string> items;
  AddField(&items, kFieldSequence, std::to_string(notification.seq));
  AddField(&items, kFieldFull, notification.full ? "1" : "0");
  if (notification.eventsLost != 0) {
    AddField(&items, kFieldEventsLost, std::to_string(notification.eventsLost));
  }
  const size_t headItems = items.size();
  std::vector<std::string> eventItems;
  for (const upswatch_history::Event& event : notification.events) {
    AppendEventRecord(event, &eventItems);
  }
  size_t bytes = Bytes(items) + Bytes(eventItems);
  std::vector<size_t> unsent;
  std::vector<std::string> record;
  for (const size_t i : notification.ups) {
    if (!unsent.empty()) {
      unsent.push_back(i);
      continue;
    }
    const UpsState& state = ups->State(i);
    record.clear();
    AppendRecord(state.ups.key, state.published, ups->AgeMs(i, nowMs), patterns, true, &record);
    // The history's values after the variables, so that a subscriber needs
    // no list to have them; one that does not know the fields skips them.
    AppendDerived(i, &record);
    const size_t recordBytes = Bytes(record);
    const bool first = items.size() == headItems;
    if (!first && (items.size() + eventItems.size() + record.size() > kMaxReplyItems ||
                   bytes + recordBytes > kMaxReplyBytes)) {
      unsent.push_back(i);
      continue;
    }
    bytes += recordBytes;
    std::move(record.begin(), record.end(), std::back_inserter(items));
  }
  std::move(eventItems.begin(), eventItems.end(), std::back_inserter(items));
  for (const std::string& item : items) command->AddRequestData(item.data(), item.size());
  return unsent;
}

}  // namespace upswatch
