/*
 * Turns UPS readings into power events and keeps running counters for each UPS key. Open loads the
 * stored counters and drops entries held before, so it belongs ahead of OnStart. OnStart,
 * OnPublished and OnStop build events and pass them to Record, which offers each one to the store,
 * counts it and logs it.
 */
#include "upswatch_history/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace upswatch_history {

// A log passed in is not owned and must outlive this object, since the destructor can still write
// stop events to it.
History::History(EventLog* l) : log(l) {
  if (!log) {
    ownLog = std::make_unique<SystemLog>();
    log = ownLog.get();
  }
}

History::~History() {
  if (!stopped) OnStop();
}

bool History::Open(const std::string& stateDir, const HistorySettings& settings,
                   std::string* message) {
  // A folder that is missing is made, as systemd makes a StateDirectory: only
  // its last part, and for this user alone. One that is there is used as it is.
  if (!stateDir.empty() && mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    *message = "the state folder " + stateDir + " cannot be made: " + std::strerror(errno);
    return false;
  }
  StoreSettings s;
  s.path = stateDir.empty() ? settings.fileName : stateDir + "/" + settings.fileName;
  s.maxEvents = settings.maxEvents;
  s.maxAgeMs = settings.maxAgeMs;
  const int rc = store.Open(s, message);
  // Runs before the result is checked, so after a failed open events are still counted, starting
  // from empty counters.
  ups.clear();
  stopped = false;
  if (rc != kStoreOk) return false;
  for (const auto& [key, counters] : store.StoredCounters()) ups[key].counters = counters;
  return true;
}

std::vector<Event> History::Record(std::vector<Event> events) {
  for (Event& event : events) {
    Counters& counters = ups[event.key].counters;
    // The store takes the counters as they stand after this event, so a copy is advanced first.
    // Later events of the batch build on the updated counters.
    Counters after = counters;
    ApplyEvent(event, &after);
    // Not stored (no file, a full queue or a failed write): the event is
    // still told and counted, with seq 0.
    if (store.Record(&event, after) != kStoreOk) event.seq = 0;
    ApplyEvent(event, &counters);
    log->Write(event);
  }
  return events;
}

std::vector<Event> History::OnStart(const std::string& key, const Reading& reading,
                                    int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  stopped = false;
  UpsHistory& h = ups[key];
  h.started = true;
  Event start;
  start.timeMs = nowMs;
  start.key = key;
  start.kind = EventKind::Start;
  std::vector<std::string> flags;
  // Without status flags this stays false, and OnPublished looks for the state in a later reading.
  h.stateFound = StatusFlags(reading, &flags);
  for (const auto& [name, value] : reading.variables) {
    if (name == "ups.status") start.detail = value;
  }
  std::vector<Event> events{start};
  if (h.stateFound) {
    for (Event& e : DetectStateFound(key, reading, nowMs, h.counters)) events.push_back(e);
  }
  return Record(std::move(events));
}

std::vector<Event> History::OnPublished(const std::string& key, const Reading& before,
                                        const Reading& after, int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  UpsHistory& h = ups[key];
  std::vector<std::string> flags;
  if (h.started && !h.stateFound && StatusFlags(after, &flags)) {
    // The first reading since start: what it finds is the state at start.
    h.stateFound = true;
    // With its variables emptied, the earlier reading gives DetectChange no old values to compare
    // with.
    Reading unread = before;
    unread.variables.clear();
    std::vector<Event> events = DetectChange(key, unread, after, nowMs);
    for (Event& e : DetectStateFound(key, after, nowMs, h.counters)) events.push_back(e);
    return Record(std::move(events));
  }
  return Record(DetectChange(key, before, after, nowMs));
}

void History::OnStop(int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  std::vector<Event> events;
  for (auto& [key, h] : ups) {
    // An entry may exist only because Open loaded its counters; it gets no stop event.
    if (!h.started) continue;
    Event stop;
    stop.timeMs = nowMs;
    stop.key = key;
    stop.kind = EventKind::Stop;
    events.push_back(stop);
    // A second OnStop, or the destructor, then adds no duplicate stop event.
    h.started = false;
  }
  // Must precede Close, or the stop events would miss the store.
  Record(std::move(events));
  store.Flush();
  store.Close();
  stopped = true;
}

std::vector<Event> History::EventsSince(uint64_t seq, size_t max) {
  return store.EventsSince(seq, max);
}

Counters History::CountersOf(const std::string& key) const {
  // A lookup with find adds no entry for an unknown key, which gets default counters.
  const auto it = ups.find(key);
  return it == ups.end() ? Counters() : it->second.counters;
}

uint64_t History::LastSeq() { return store.LastSeq(); }

}  // namespace upswatch_history
