#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upswatch_history/event.h"
#include "upswatch_history/samples.h"

struct sqlite3;

// The power-event history on disk: one SQLite file in WAL mode with
// synchronous=FULL, written by a thread of its own.
//
// Durability: Record never waits. It queues the event; the writer commits
// what waits in one transaction as soon as it is idle (no timer). The
// caller learns the outcome later: Settled says the commit of an event
// ended, Kept whether it is in the file, and the commit hook is called on
// the writer thread after each commit. A kill -9 or a power cut loses no
// committed event; it can lose only what was not yet committed.
//
// A commit that fails (the file locked by another process for longer than
// busyTimeoutMs, a full or read-only file system, an I/O error) puts its
// events back at the head of the queue: the store is then degraded, new
// events are queued behind them without waiting for a commit (kStoreBehind),
// and the writer tries again every retryMs, oldest first, so that the file
// gets every event in order once it can be written again.
//
// Threads: Open, Record, Flush, Close and the queries are called from one
// thread (the node's); the writer thread owns the writing connection, and
// queries read through a connection of their own, which WAL never blocks
// behind a commit.
namespace upswatch_history {

// Outcomes.
constexpr int kStoreOk = 0;
constexpr int kStoreNotOpen = 1;      // no Open, or it failed
constexpr int kStoreQueueFull = 2;    // the writer is behind: the event was not stored
constexpr int kStoreWriteFailed = 3;  // the commit failed (disk full, I/O error)
constexpr int kStoreOpenFailed = 4;   // the file cannot be had, even anew
constexpr int kStoreNewerSchema = 5;  // written by a later release: left untouched
// Queued while the latest commit failed: kept only once a retry works.
constexpr int kStoreBehind = 6;

// The schema number kept in the file's user_version: 1 the events, 2 the
// samples beside them.
constexpr int kSchemaVersion = 2;

struct StoreSettings {
  std::string path;              // the database file
  uint64_t maxEvents = 100000;   // rows kept; 0: no bound
  int64_t maxAgeMs = 0;          // older events are removed; 0: no bound
  // Events waiting for the writer; power events may take twice as many.
  size_t queueLimit = 4096;
  uint32_t pruneStep = 200;      // rows removed per transaction at most
  uint32_t idlePruneMs = 60000;  // how often an idle writer looks at the age bound
  // How long a commit waits for another process that holds the file's
  // write lock before it fails: the longest a power event's notification
  // waits for a file that is held.
  uint32_t busyTimeoutMs = 1000;
  // How long a query on the node's thread waits for a file held in an
  // exclusive locking mode before it answers without the file's events.
  uint32_t readBusyTimeoutMs = 100;
  uint32_t retryMs = 1000;  // how often a failed commit is tried again
  // The wall clock the age bound is measured by.
  int64_t (*wallClockMs)() = WallClockMs;
  // Samples (see RecordSamples): how long minutes and hours are kept; no
  // samples are taken while minuteKeepS is 0.
  int64_t minuteKeepS = 7 * 24 * 3600;
  int64_t hourKeepS = 365 * 24 * 3600;
  // Minutes waiting for the writer; more are refused (and counted).
  size_t sampleQueueLimit = 100000;
  // Rows written, downsampled or removed per transaction at most: the
  // longest a power event's commit waits behind the samples' work.
  uint32_t sampleStep = 2000;
  // How long after an hour ends its minutes are made into the hour: the
  // minutes of its last minute are on their way until then.
  int64_t hourGraceS = 120;
};

class EventStore {
 public:
  EventStore() = default;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;
  ~EventStore();  // Close

  // Opens (or creates) the file and starts the writer. A file that is not a
  // sound history database (not a database, truncated, corrupted, a folder,
  // or failing PRAGMA quick_check) is renamed aside, with its -wal and -shm,
  // to <path>.corrupt-<UTC time>[-wal|-shm], and a new one is started: then
  // kStoreOk with the reason in *notice for the caller to log. A file of a
  // later schema is left as it is: kStoreNewerSchema. kStoreOpenFailed when
  // no database can be had there; *notice says why.
  int Open(const StoreSettings& settings, std::string* notice);

  // Gives the event the next sequence number (event->seq) and queues it
  // with counters, the UPS's derived values after it, for the writer; never
  // waits. kStoreOk: its commit comes (see Settled and Kept). kStoreBehind:
  // queued behind events whose commit failed; it is kept only once a retry
  // works. kStoreQueueFull when the queue is at its limit (nothing is
  // queued; seq stays 0). kStoreNotOpen without an open file.
  int Record(Event* event, const Counters& counters);
  // Whether the first commit of event seq has ended, in the file or failed.
  bool Settled(uint64_t seq);
  // Whether event seq, and every event before it, is in the file.
  bool Kept(uint64_t seq);
  // True when the latest commit failed, with its error in *problem (may be
  // null); events then wait for a retry.
  bool Degraded(std::string* problem = nullptr);
  // Events recorded but not yet in the file.
  uint64_t Waiting();
  // Called on the writer thread, without any lock of the store held, each
  // time a commit ended; empty: none. It must not call back into the store
  // (post to the owner's thread instead). Any thread but the writer's: once
  // it returns, the hook it replaced is not running and is never called
  // again, so whatever that hook reached may go.
  void SetCommitHook(std::function<void()> hook);
  // Has the writer try to commit what waits at once (even while degraded)
  // and waits until that try ended. kStoreOk when every event recorded so
  // far is in the file, kStoreWriteFailed when some are not.
  int Flush();
  // Tries once more to commit what is queued, stops the writer and closes
  // the file. Returns the number of events that were not kept.
  uint64_t Close();
  bool IsOpen() const { return writer.joinable(); }

  // Up to max events with seq > after, in order, including those recorded
  // but not yet committed.
  std::vector<Event> EventsSince(uint64_t after, size_t max);
  // Queues minutes for the writer; never waits. The writer stores them
  // behind any waiting event, a bounded step per transaction, makes each
  // hour from its minutes once it ended (hourGraceS later), and removes
  // minutes and hours past their keep. kStoreOk; kStoreQueueFull, nothing
  // queued, when they do not fit (counted in SamplesLost); kStoreNotOpen
  // without a file or while samples are off.
  int RecordSamples(std::vector<Sample> minutes);
  // The stored minutes (hours false) or hours of a series with startS in
  // [fromS, toS), oldest first, at most max.
  std::vector<Sample> Samples(const std::string& ups, const std::string& var, int64_t fromS,
                              int64_t toS, bool hours, size_t max);
  // Waits until the writer stored what was queued and had no more to
  // downsample or remove (blocking: for tools and tests). kStoreOk, or
  // kStoreWriteFailed when some samples were lost since the start or wait
  // for a file that fails.
  int SettleSamples();
  // Minutes refused or lost to a failed write since the start.
  uint64_t SamplesLost();

  // The derived values stored for each UPS, as read at Open.
  const std::map<std::string, Counters>& StoredCounters() const { return storedCounters; }
  // The latest sequence number given.
  uint64_t LastSeq();
  // Events in the file now (committed).
  uint64_t CountEvents();

 private:
  struct Item {
    Event event;
    Counters counters;
  };

  void Run();
  // Writer only: one transaction of inserts, plus a bounded prune; false
  // with the reason in *problem.
  bool Commit(const std::vector<Item>& batch, std::string* problem);
  // Writer only: removes at most pruneStep rows beyond the bounds; the
  // number removed, or -1 on failure. Inside a transaction when asked.
  int64_t Prune();

  // Writer only: one bounded step of the samples' work (insert the batch,
  // else make one hour, else remove one step of old rows); false when
  // there was nothing to do, or it failed (*failed set).
  bool SampleStep(const std::vector<Sample>& batch, bool* failed);
  int64_t SeriesId(const std::string& ups, const std::string& var);
  bool MakeHour(int64_t hourS);
  int64_t PruneSamples(int64_t nowS);
  int64_t MinuteCut(int64_t nowS) const;
  bool SamplesToRemove(int64_t nowS);  // a read: whether PruneSamples has work

  StoreSettings settings;
  // Writer only: the next hour to make from its minutes (-1: no minutes),
  // and the ids of the series.
  int64_t nextHourS = -1;
  std::map<std::pair<std::string, std::string>, int64_t> seriesIds;
  sqlite3* writeDb = nullptr;  // the writer thread's, once started
  sqlite3* readDb = nullptr;   // the caller's
  std::map<std::string, Counters> storedCounters;
  uint64_t rows = 0;           // writer only, after Open: rows in the file
  int64_t prunedInCommit = 0;  // writer only: rows the latest Commit removed

  std::mutex mutex;
  std::condition_variable wake;       // the writer: work or stop
  std::condition_variable committed;  // Flush: a commit ended
  // Guarded by mutex.
  std::deque<Item> queue;      // oldest first; those of a failed commit at its head
  std::vector<Item> inFlight;  // taken by the writer, not yet committed
  uint64_t nextSeq = 1;
  uint64_t attemptedSeq = 0;  // every seq up to it had its first commit end
  uint64_t keptSeq = 0;       // every seq up to it is in the file
  uint64_t attemptsStarted = 0, attemptsEnded = 0;
  bool degraded = false;  // the latest commit failed
  std::string problem;    // why
  bool flushWanted = false;
  bool stopping = false;
  std::function<void()> hook;
  int hookCalls = 0;                   // calls of a hook under way, outside the lock
  std::condition_variable hookReturned;
  std::deque<Sample> sampleQueue;
  bool sampleSettleWanted = false;
  uint64_t samplesLost = 0;

  std::thread writer;
};

// "20261220T103849Z", for the name of a file set aside.
std::string UtcStamp(int64_t wallMs);

}  // namespace upswatch_history
