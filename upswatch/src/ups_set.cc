#include "ups_set.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <new>
#include <unordered_map>

#include "ups_reading/readiness.h"
#include "upswatch/protocol.h"

namespace upswatch {

namespace {

bool AlwaysAtOnce(std::string_view name) { return name == "ups.status" || name == "ups.alarm"; }

// Whether a value that changed from before to after must go out at once.
bool ValueChangeIsLarge(std::string_view name, std::string_view before, std::string_view after) {
  if (AlwaysAtOnce(name)) return true;
  double was = 0, now = 0;
  if (!ParseNumber(before, &was) || !ParseNumber(after, &now)) return true;
  const double threshold = std::fmax(1.0, 0.02 * std::fabs(was));
  return std::fabs(now - was) >= threshold;
}

}  // namespace

bool ParseNumber(std::string_view text, double* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars also takes "inf" and "nan"; no UPS reports those as numbers.
  double parsed = 0;
  const auto [last, error] = std::from_chars(begin, end, parsed, std::chars_format::general);
  if (error != std::errc() || last != end || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

ChangeKind CompareReadings(const Reading& published, const Reading& latest) {
  if (published.readiness != latest.readiness || published.description != latest.description ||
      published.problem != latest.problem || published.upsName != latest.upsName ||
      published.variables.size() != latest.variables.size()) {
    return ChangeKind::Now;
  }
  ChangeKind kind = ChangeKind::None;
  const auto& before = published.variables;
  const auto& after = latest.variables;
  // upsd lists a UPS's variables in the same order each time; a lookup is
  // needed only once the order differs.
  std::unordered_map<std::string_view, std::string_view> byName;
  for (size_t i = 0; i < after.size(); ++i) {
    const std::string_view name = after[i].first;
    std::string_view was;
    if (before[i].first == name) {
      was = before[i].second;
    } else {
      if (byName.empty()) {
        for (const auto& [n, v] : before) byName.emplace(n, v);
      }
      const auto found = byName.find(name);
      if (found == byName.end()) return ChangeKind::Now;  // appeared (so another went)
      was = found->second;
    }
    if (was == after[i].second) continue;
    if (ValueChangeIsLarge(name, was, after[i].second)) return ChangeKind::Now;
    kind = ChangeKind::Small;
  }
  return kind;
}

UpsSet::UpsSet(std::vector<WatchedUps> ups, int64_t numericIntervalMs)
    : numericIntervalMs(numericIntervalMs) {
  states.reserve(ups.size());
  for (WatchedUps& one : ups) {
    UpsState state;
    state.ups = std::move(one);
    // What a connection reports before its first attempt: nothing to publish.
    state.latest.readiness = ups_reading::kNoData;
    state.published.readiness = ups_reading::kNoData;
    state.latest.problem = ups_reading::kNoAnswerYet;
    state.published.problem = ups_reading::kNoAnswerYet;
    states.push_back(std::move(state));
  }
  glances.resize(states.size());
  heldBack.resize(states.size());
}

bool UpsSet::StartConnections(uint32_t readPeriodMs, const std::string& user,
                              const std::string& password, std::string* error) {
  signal = new (std::nothrow) ups_reading::ChangeSignal();
  if (signal == nullptr || !signal->IsValid()) {
    *error = "cannot make the change signal (eventfd)";
    return false;
  }
  for (const UpsState& state : states) {
    ups_reading::ConnectionSettings settings;
    settings.host = state.ups.host;
    settings.port = state.ups.port;
    settings.upsName = state.ups.name;
    settings.readPeriodMs = readPeriodMs;
    settings.user = user;
    settings.password = password;
    settings.keepConnecting = true;
    auto* connection = new (std::nothrow) ups_reading::UpsConnection(settings, signal);
    if (connection == nullptr || !connection->Start()) {
      *error = "cannot start the reading thread of " + state.ups.key;
      return false;
    }
    connections.push_back(connection);
  }
  return true;
}

int UpsSet::SignalDescriptor() const { return signal != nullptr ? signal->Descriptor() : -1; }

void UpsSet::Poll(int64_t nowMs) {
  // Drained first: a change that lands during the snapshots raises it again.
  if (signal != nullptr) signal->Drain();
  // Most UPSes have not changed since the latest poll, and a glance costs a
  // lock and no copy: with hundreds of UPSes each answer of the node polls.
  // The glance goes before the snapshot, so a change between the two is
  // looked at again the next time.
  Reading reading;
  for (size_t i = 0; i < connections.size(); ++i) {
    const ups_reading::Glance glance = connections[i]->Look();
    if (glance == glances[i] && !heldBack[i]) continue;
    glances[i] = glance;
    connections[i]->Snapshot(&reading);
    Update(i, reading, nowMs);
  }
}

void UpsSet::Update(size_t index, const Reading& reading, int64_t nowMs) {
  UpsState& state = states[index];
  state.latest = reading;
  state.latestTakenMs = nowMs;
  ++state.latestSerial;
  const ChangeKind kind = CompareReadings(state.published, state.latest);
  heldBack[index] = false;
  if (kind == ChangeKind::None) return;
  if (kind == ChangeKind::Small && nowMs - state.publishedMs < numericIntervalMs) {
    heldBack[index] = true;
    return;
  }
  Reading before = std::move(state.published);
  state.published = state.latest;
  state.publishedMs = nowMs;
  for (UpsObserver* observer : observers) observer->OnPublished(index, before, state.published);
}

int64_t UpsSet::AgeMs(size_t index, int64_t nowMs) const {
  const UpsState& state = states[index];
  if (state.latest.ageMs < 0) return -1;
  const int64_t since = nowMs > state.latestTakenMs ? nowMs - state.latestTakenMs : 0;
  return state.latest.ageMs + since;
}

uint32_t UpsSet::Resolve(std::string_view text, size_t* index) const {
  UpsAddress address;
  if (!ParseUpsAddress(text, &address)) return kWatchBadRequest;
  if (address.host.empty()) {
    size_t found = 0, count = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      // upsd takes a UPS name in any case, and so does a client's name of it.
      if (strcasecmp(states[i].ups.name.c_str(), address.name.c_str()) == 0) {
        found = i;
        ++count;
      }
    }
    if (count == 0) return kWatchUnknownUps;
    if (count > 1) return kWatchAmbiguousUps;
    *index = found;
    return kWatchOk;
  }
  const uint32_t port = address.port == 0 ? kDefaultUpsdPort : address.port;
  // The key's name in any case; two keys that differ only there are never
  // watched together.
  const std::string key = CanonicalKey(address.name, address.host, port);
  const size_t at = key.find('@');
  for (size_t i = 0; i < states.size(); ++i) {
    const std::string& watched = states[i].ups.key;
    if (watched.size() == key.size() && watched.compare(at, std::string::npos, key, at) == 0 &&
        strncasecmp(watched.c_str(), key.c_str(), at) == 0) {
      *index = i;
      return kWatchOk;
    }
  }
  return kWatchUnknownUps;
}

}  // namespace upswatch
