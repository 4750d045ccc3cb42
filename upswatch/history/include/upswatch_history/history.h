#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "upswatch_history/event.h"
#include "upswatch_history/event_log.h"
#include "upswatch_history/event_store.h"

// What the node calls: the events of each published change, stored and
// told, and the derived values per UPS. Everything on the node's thread.
namespace upswatch_history {

struct HistorySettings {
  std::string fileName = "history.db";  // in the state folder
  uint64_t maxEvents = 100000;          // 0: no bound
  int64_t maxAgeMs = 0;                 // 0: no bound
};

class History {
 public:
  // log: where events are told (not owned, must outlive this); null: the
  // journal or stderr (SystemLog).
  explicit History(EventLog* log = nullptr);
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History();  // OnStop when not stopped

  // Opens <stateDir>/<fileName>, making stateDir (mode 0700) when it is
  // missing. True when the history is stored; *message
  // then says what to log when the file had to be set aside, else is empty.
  // False with the reason in *message: events are then still detected, told
  // and counted in memory (seq 0), so upswatch can run without a history.
  bool Open(const std::string& stateDir, const HistorySettings& settings, std::string* message);

  // Watching of a UPS starts, with the reading at hand (which may not have
  // been read yet: the state found is then taken from the first reading
  // that has ups.status). Records the start and what was found: a start on
  // battery counts as a transfer and sets on-battery-since to now, unless
  // the stored values have the UPS on battery since an earlier time, whose
  // outage then goes on. Returns the events recorded.
  std::vector<Event> OnStart(const std::string& key, const Reading& reading, int64_t nowMs = -1);
  // The UPS's published state changed. Returns the events recorded, in
  // order, with their seq; the power events among them are on disk.
  std::vector<Event> OnPublished(const std::string& key, const Reading& before,
                                 const Reading& after, int64_t nowMs = -1);
  // Records the stop of every UPS started, commits everything and closes
  // the file.
  void OnStop(int64_t nowMs = -1);

  std::vector<Event> EventsSince(uint64_t seq, size_t max);
  // The derived values of a UPS; zero values for one without events.
  Counters CountersOf(const std::string& key) const;
  uint64_t LastSeq();
  bool Stored() { return store.IsOpen(); }

 private:
  struct UpsHistory {
    Counters counters;
    bool started = false;
    bool stateFound = false;  // the state at start is known and recorded
  };

  std::vector<Event> Record(std::vector<Event> events);

  EventLog* log;
  std::unique_ptr<SystemLog> ownLog;
  EventStore store;
  std::map<std::string, UpsHistory> ups;
  bool stopped = true;
};

}  // namespace upswatch_history
