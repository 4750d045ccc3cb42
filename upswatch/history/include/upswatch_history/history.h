#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "upswatch_history/event.h"
#include "upswatch_history/event_log.h"
#include "upswatch_history/event_store.h"

// What the node calls: the events of each published change, stored and
// told, and the derived values per UPS. Everything on the node's thread.
//
// Recording never waits for the disk. The events recorded go into a queue
// of their own and are told (written to the log, counted in CountersOf and
// handed back by TakeSettled) in order, each once its commit ended: a power
// event is in the file before anyone hears of it, unless its commit failed;
// it is then told all the same, with durable false, and kept once the file
// can be written again.
namespace upswatch_history {

struct HistorySettings {
  std::string fileName = "history.db";  // in the state folder
  uint64_t maxEvents = 100000;          // 0: no bound
  int64_t maxAgeMs = 0;                 // 0: no bound
  uint32_t busyTimeoutMs = 1000;        // see StoreSettings
  uint32_t retryMs = 1000;
  // Samples: minutes kept this long, hours that long (see StoreSettings);
  // minuteKeepS 0: no samples.
  int64_t minuteKeepS = 7 * 24 * 3600;
  int64_t hourKeepS = 365 * 24 * 3600;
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
  // missing. The folder must be a folder (not a symbolic link) of this user
  // that its group and others cannot write, as the IPC socket folder; it is
  // locked (kLockFileName, an open-file-description lock held until OnStop)
  // so that one program at a time uses it. True when the history is stored;
  // *message then says what to log when the file had to be set aside, else
  // is empty. False with the reason in *message: events are then still
  // detected, told and counted in memory (seq 0), so upswatch can run
  // without a history; InUseElsewhere says whether another process holds
  // the folder (then the caller should rather stop).
  bool Open(const std::string& stateDir, const HistorySettings& settings, std::string* message);
  bool InUseElsewhere() const { return inUseElsewhere; }
  static constexpr const char* kLockFileName = "upswatch.lock";

  // Called on the writer thread each time a commit ended (see
  // EventStore::SetCommitHook): the owner posts to its own thread and calls
  // TakeSettled there. Empty: none.
  void SetCommitHook(std::function<void()> hook) { store.SetCommitHook(std::move(hook)); }

  // Watching of a UPS starts, with the reading at hand. Its first known
  // state is its first reading with data (readiness 302 with ups.status),
  // whatever came before it (no answer, the driver not connected, its
  // WAIT): recorded then as the state found, a start on battery as a
  // transfer (on_battery_at_start), unless the stored values have the UPS
  // on battery since an earlier time: that outage goes on
  // (on_battery_continues, not counted). Returns the events recorded, not
  // yet told.
  std::vector<Event> OnStart(const std::string& key, const Reading& reading, int64_t nowMs = -1);
  // The UPS's published state changed. Returns the events recorded, in
  // order, with their seq, not yet told. Status flags are compared with the
  // latest reading that had data, so that a spell without data (and the
  // WAIT after it) is no change of state.
  std::vector<Event> OnPublished(const std::string& key, const Reading& before,
                                 const Reading& after, int64_t nowMs = -1);
  // Events that no reading found (a guard's decisions): recorded behind
  // everything recorded before, with their seq, not yet told.
  std::vector<Event> Add(std::vector<Event> events) { return Record(std::move(events)); }
  // The events recorded so far whose commit ended (or that are not stored),
  // oldest first, each with durable set; they are written to the log and
  // counted as they go. Also logs when the file starts or stops failing.
  std::vector<Event> TakeSettled();
  // Waits until what was recorded has been tried once more (blocking the
  // caller: for tools and tests, not the node), then TakeSettled.
  std::vector<Event> Flush();
  // Records the stop of every UPS started, tells everything, commits what
  // it can and closes the file.
  void OnStop(int64_t nowMs = -1);

  // The kept events after seq, at most max, oldest first: only those
  // already handed out by TakeSettled (or stored before this start).
  std::vector<Event> EventsSince(uint64_t seq, size_t max);
  // The derived values of a UPS from the events told; zero values for one
  // without events.
  Counters CountersOf(const std::string& key) const;
  uint64_t LastSeq();
  // The last seq TakeSettled handed out (or stored before this start).
  uint64_t ToldThrough() const;
  // The samples of the values (see EventStore::RecordSamples, Samples).
  int RecordSamples(std::vector<Sample> minutes) { return store.RecordSamples(std::move(minutes)); }
  std::vector<Sample> Samples(const std::string& key, const std::string& var, int64_t fromS,
                              int64_t toS, bool hours, size_t max) {
    return store.Samples(key, var, fromS, toS, hours, max);
  }
  EventStore* Store() { return &store; }
  bool Stored() { return store.IsOpen(); }
  // Events are told but not kept: no file, or its latest commit failed.
  bool Degraded() { return !store.IsOpen() || store.Degraded(); }
  // Events told with durable false since the start.
  uint64_t EventsNotKept() const { return notKept; }

 private:
  struct UpsHistory {
    Counters counters;  // after every event recorded
    Counters told;      // after every event told
    bool started = false;
    bool stateFound = false;  // the state at start is known and recorded
    Reading lastData;         // ups.status and ups.alarm of the latest reading with data
  };
  struct Pending {
    Event event;
    bool waiting;  // for its commit
  };

  std::vector<Event> Record(std::vector<Event> events);
  std::vector<Event> StateFound(const std::string& key, const Reading& reading, int64_t nowMs,
                                UpsHistory* h);

  EventLog* log;
  std::unique_ptr<SystemLog> ownLog;
  EventStore store;
  std::string path;  // of the file, for messages
  std::map<std::string, UpsHistory> ups;
  std::deque<Pending> pending;
  uint64_t notKept = 0;
  uint64_t toldThrough = 0;  // the last seq TakeSettled handed out, or stored before start
  bool failing = false;  // the failure of the file was told
  int lockFd = -1;       // the state folder's lock, while open
  bool inUseElsewhere = false;
  bool stopped = true;
};

}  // namespace upswatch_history
