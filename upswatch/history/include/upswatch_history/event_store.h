#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upswatch_history/event.h"

struct sqlite3;

// The power-event history on disk: one SQLite file in WAL mode with
// synchronous=FULL, written by a thread of its own.
//
// Durability: Record of a power event (IsPowerEvent) returns only once the
// event, and everything recorded before it, is committed to disk; a kill -9
// or a power cut after that loses none of it. Other events are queued and
// Record returns at once; the writer commits them in its next transaction,
// which it starts as soon as it is idle (no timer), so what a crash can
// lose is what was recorded during the one commit in progress. Every commit
// is durable: batching only saves the waiting, not the sync.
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

// The schema number kept in the file's user_version.
constexpr int kSchemaVersion = 1;

struct StoreSettings {
  std::string path;              // the database file
  uint64_t maxEvents = 100000;   // rows kept; 0: no bound
  int64_t maxAgeMs = 0;          // older events are removed; 0: no bound
  size_t queueLimit = 4096;      // events waiting for the writer
  uint32_t pruneStep = 200;      // rows removed per transaction at most
  uint32_t idlePruneMs = 60000;  // how often an idle writer looks at the age bound
  // How long a commit waits for another process that holds the file (a
  // second upswatch on the same state folder) before it fails.
  uint32_t busyTimeoutMs = 5000;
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

  // Gives the event the next sequence number (event->seq) and stores it
  // with counters, the UPS's derived values after it, in one transaction.
  // Power events: returns after the commit, kStoreWriteFailed when it
  // failed. Others: kStoreOk once queued, kStoreQueueFull when the queue is
  // at its limit (nothing is queued; seq stays 0).
  int Record(Event* event, const Counters& counters);
  // Waits until everything recorded so far is committed. kStoreOk, or
  // kStoreWriteFailed when a commit since the last Flush failed.
  int Flush();
  // Commits what is queued, stops the writer and closes the file.
  void Close();
  bool IsOpen() const { return writer.joinable(); }

  // Up to max events with seq > after, in order, including those recorded
  // but not yet committed.
  std::vector<Event> EventsSince(uint64_t after, size_t max);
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

  int OpenFile(std::string* notice);
  void Run();
  // Writer only: one transaction of inserts, plus a bounded prune.
  bool Commit(const std::vector<Item>& batch);
  // Writer only: removes at most pruneStep rows beyond the bounds; the
  // number removed, or -1 on failure. Inside a transaction when asked.
  int64_t Prune();

  StoreSettings settings;
  sqlite3* writeDb = nullptr;  // the writer thread's, once started
  sqlite3* readDb = nullptr;   // the caller's
  std::map<std::string, Counters> storedCounters;
  uint64_t rows = 0;           // writer only, after Open: rows in the file
  int64_t prunedInCommit = 0;  // writer only: rows the latest Commit removed

  std::mutex mutex;
  std::condition_variable wake;       // the writer: work or stop
  std::condition_variable committed;  // Record and Flush: a commit ended
  // Guarded by mutex.
  std::deque<Item> queue;
  std::vector<Item> inFlight;  // taken by the writer, not yet committed
  uint64_t nextSeq = 1;
  uint64_t committedSeq = 0;   // every seq up to it is done with (stored or failed)
  // Batches whose commit failed, as first and last seq (the latest few).
  std::vector<std::pair<uint64_t, uint64_t>> failed;
  uint64_t flushedSeq = 0;  // Flush reported on everything up to it
  bool stopping = false;

  std::thread writer;
};

// "20261220T103849Z", for the name of a file set aside.
std::string UtcStamp(int64_t wallMs);

}  // namespace upswatch_history
