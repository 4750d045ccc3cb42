#include "subscriptions.h"

#include <algorithm>
#include <iterator>

#include "framework/command.h"
#include "upswatch/protocol.h"

namespace upswatch {

namespace {

void SortUnique(std::vector<size_t>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Adds values to the ascending *into, keeping it ascending and each once.
void Merge(std::vector<size_t>* into, const std::vector<size_t>& values) {
  std::vector<size_t> merged;
  merged.reserve(into->size() + values.size());
  std::set_union(into->begin(), into->end(), values.begin(), values.end(),
                 std::back_inserter(merged));
  into->swap(merged);
}

bool Covered(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pattern : patterns) {
    if (PatternMatches(pattern, name)) return true;
  }
  return false;
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldedAscii(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) c = FoldAscii(c);
  return folded;
}

}  // namespace

SubscriberOrigin OriginOf(const std::string& source, const std::string& localSystem,
                          const std::function<std::string(const std::string& node)>& localOwner) {
  SubscriberOrigin origin;
  const size_t colons = source.find("::");
  const std::string node = source.substr(0, colons);
  const std::string system =
      colons == std::string::npos ? std::string() : FoldedAscii(source.substr(colons + 2));
  if (system.empty() || system == FoldedAscii(localSystem)) {
    origin.node = node;
    const std::string user = localOwner(node);
    origin.owner = "user:" + (user.empty() ? std::string("?") : user);
    return origin;
  }
  origin.node = node + "::" + system;
  origin.owner = "system:" + system;
  origin.remote = true;
  return origin;
}

bool SubscriptionFilter::Sees(const ups_reading::Reading& before,
                              const ups_reading::Reading& after) const {
  if (before.readiness != after.readiness || before.description != after.description ||
      before.problem != after.problem) {
    return true;
  }
  if (patterns.empty()) return before.variables != after.variables;
  // The covered variables of each, in order, compared as the records would be.
  auto b = before.variables.begin(), a = after.variables.begin();
  for (;;) {
    while (b != before.variables.end() && !Covered(patterns, b->first)) ++b;
    while (a != after.variables.end() && !Covered(patterns, a->first)) ++a;
    if (b == before.variables.end() || a == after.variables.end()) {
      return b != before.variables.end() || a != after.variables.end();
    }
    if (*b != *a) return true;
    ++b;
    ++a;
  }
}

bool SubscriptionFilter::SeesEvent(const upswatch_history::Event& event) const {
  using upswatch_history::EventKind;
  // A guard's decisions are about the UPS as a whole, as its readiness is.
  if (event.kind == EventKind::DriverLost || event.kind == EventKind::DataStale ||
      event.kind == EventKind::DataBack || upswatch_history::IsGuardEvent(event.kind)) {
    return true;
  }
  return patterns.empty() || Covered(patterns, "ups.status");
}

SubscriptionFilter SubscriptionFilter::Make(std::vector<size_t> indexes, size_t upsCount,
                                            std::vector<std::string> patterns) {
  SubscriptionFilter filter;
  if (indexes.empty()) {
    for (size_t i = 0; i < upsCount; ++i) indexes.push_back(i);
  }
  SortUnique(&indexes);
  filter.ups = std::move(indexes);
  if (std::find(patterns.begin(), patterns.end(), "*") != patterns.end()) patterns.clear();
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  filter.patterns = std::move(patterns);
  return filter;
}

uint32_t SubscriptionTable::Subscribe(const SubscriberOrigin& origin,
                                      const SubscriptionFilter& filter, uint32_t leaseS,
                                      int64_t nowMs) {
  const int64_t leaseEndMs = nowMs + static_cast<int64_t>(leaseS) * 1000;
  const auto found = subscribers.find(origin.node);
  if (found != subscribers.end() && found->second.owner == origin.owner) {
    Subscriber& subscriber = found->second;
    subscriber.leaseEndMs = leaseEndMs;
    if (!(subscriber.filter == filter)) {
      // The full notification describes every UPS of the new filter anyway;
      // one already out goes on, and this one follows its outcome.
      subscriber.filter = filter;
      subscriber.fullOwed = true;
      subscriber.pending.clear();
    }
    return kWatchOk;
  }
  const size_t held = subscribers.size() - (found != subscribers.end() ? 1 : 0);
  const uint32_t ownerCap = origin.remote ? caps.perSystem : caps.perUser;
  if (held >= caps.total || CountOf(origin.owner) >= ownerCap) return kWatchTooManySubscribers;
  if (found != subscribers.end()) Erase(found);
  Subscriber subscriber;
  subscriber.name = origin.node;
  subscriber.owner = origin.owner;
  subscriber.remote = origin.remote;
  subscriber.id = nextId++;
  subscriber.filter = filter;
  subscriber.leaseEndMs = leaseEndMs;
  subscribers.emplace(origin.node, std::move(subscriber));
  ++perOwner[origin.owner];
  return kWatchOk;
}

bool SubscriptionTable::Unsubscribe(const std::string& node) {
  const auto found = subscribers.find(node);
  if (found == subscribers.end()) return false;
  Erase(found);
  return true;
}

std::vector<std::string> SubscriptionTable::Expire(int64_t nowMs) {
  std::vector<std::string> ended;
  for (auto it = subscribers.begin(); it != subscribers.end();) {
    if (it->second.leaseEndMs <= nowMs) {
      ended.push_back(it->first);
      it = Erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

SubscriptionTable::Entry SubscriptionTable::Erase(Entry entry) {
  const auto count = perOwner.find(entry->second.owner);
  if (count != perOwner.end() && --count->second == 0) perOwner.erase(count);
  return subscribers.erase(entry);
}

uint32_t SubscriptionTable::CountOf(const std::string& owner) const {
  const auto count = perOwner.find(owner);
  return count == perOwner.end() ? 0 : count->second;
}

void SubscriptionTable::MarkChanged(size_t index) {
  for (auto& [name, subscriber] : subscribers) {
    const auto& ups = subscriber.filter.ups;
    if (subscriber.fullOwed || !std::binary_search(ups.begin(), ups.end(), index)) continue;
    Merge(&subscriber.pending, {index});
  }
}

void SubscriptionTable::MarkChanged(size_t index, const ups_reading::Reading& before,
                                    const ups_reading::Reading& after) {
  for (auto& [name, subscriber] : subscribers) {
    const auto& ups = subscriber.filter.ups;
    if (subscriber.fullOwed || !std::binary_search(ups.begin(), ups.end(), index) ||
        !subscriber.filter.Sees(before, after)) {
      continue;
    }
    Merge(&subscriber.pending, {index});
  }
}

void SubscriptionTable::AddEvents(size_t index,
                                  const std::vector<upswatch_history::Event>& events) {
  if (events.empty()) return;
  for (auto& [name, subscriber] : subscribers) {
    const auto& ups = subscriber.filter.ups;
    if (!std::binary_search(ups.begin(), ups.end(), index)) continue;
    for (const upswatch_history::Event& event : events) {
      if (!subscriber.filter.SeesEvent(event)) continue;
      if (subscriber.events.size() >= kMaxQueuedEvents) {
        subscriber.events.pop_front();
        ++subscriber.eventsLost;
      }
      subscriber.events.push_back(event);
    }
  }
}

std::vector<Notification> SubscriptionTable::TakeDue() {
  std::vector<Notification> due;
  for (auto& [name, subscriber] : subscribers) {
    if (subscriber.outstanding || (!subscriber.fullOwed && subscriber.pending.empty() &&
                                   subscriber.events.empty() && subscriber.eventsLost == 0)) {
      continue;
    }
    Notification notification;
    notification.subscriber = name;
    notification.id = subscriber.id;
    notification.seq = ++subscriber.lastSeq;
    notification.full = subscriber.fullOwed;
    notification.ups = subscriber.fullOwed ? subscriber.filter.ups : subscriber.pending;
    subscriber.outstanding = true;
    subscriber.outstandingUps = notification.ups;
    notification.events.assign(subscriber.events.begin(), subscriber.events.end());
    notification.eventsLost = subscriber.eventsLost;
    subscriber.events.clear();
    subscriber.eventsLost = 0;
    subscriber.fullOwed = false;
    subscriber.pending.clear();
    due.push_back(std::move(notification));
  }
  return due;
}

void SubscriptionTable::ReturnUnsent(uint64_t id, uint64_t seq,
                                     const std::vector<size_t>& unsent) {
  for (auto& [name, subscriber] : subscribers) {
    if (subscriber.id != id || !subscriber.outstanding || subscriber.lastSeq != seq) continue;
    std::vector<size_t> sent;
    std::set_difference(subscriber.outstandingUps.begin(), subscriber.outstandingUps.end(),
                        unsent.begin(), unsent.end(), std::back_inserter(sent));
    subscriber.outstandingUps.swap(sent);
    if (!subscriber.fullOwed) Merge(&subscriber.pending, unsent);
    return;
  }
}

bool SubscriptionTable::Complete(uint64_t id, uint64_t seq, uint32_t status) {
  for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
    Subscriber& subscriber = it->second;
    if (subscriber.id != id) continue;
    if (!subscriber.outstanding || subscriber.lastSeq != seq) return false;
    if (status != 0 && (status != StatusTimedOut || !subscriber.answered)) {
      // A subscriber that never answered holds a place for nothing: one
      // that vanished right after subscribing, or never answers at all.
      Erase(it);
      return true;
    }
    // A time-out is taken as delivered: what changed meanwhile is pending
    // already, and sending the same state again would pile copies up in a
    // subscriber that is merely slow.
    if (status == 0) subscriber.answered = true;
    subscriber.outstanding = false;
    subscriber.outstandingUps.clear();
    return false;
  }
  return false;
}

const Subscriber* SubscriptionTable::Find(const std::string& node) const {
  const auto found = subscribers.find(node);
  return found == subscribers.end() ? nullptr : &found->second;
}

}  // namespace upswatch
