#include "upswatch_history/event_store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace upswatch_history {

namespace {

// One prepared statement; finalized with its owner.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
  bool Ok() const { return rc == SQLITE_OK && stmt; }
  int PrepareCode() const { return rc; }
  sqlite3_stmt* Get() const { return stmt; }

 private:
  sqlite3_stmt* stmt = nullptr;
  int rc = SQLITE_ERROR;
};

void BindText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(s, i)))
              : std::string();
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A result code that says the file itself is bad, rather than out of reach.
bool IsDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Migrations: kMigrations[n] takes a file from schema n to n + 1, inside a
// transaction that also sets user_version. A later release appends a step
// and raises kSchemaVersion; a file is migrated one step at a time at Open.
bool CreateFirstSchema(sqlite3* db) {
  return Exec(db,
              "CREATE TABLE events("
              "seq INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, ups TEXT NOT NULL, "
              "kind TEXT NOT NULL, detail TEXT NOT NULL);"
              "CREATE TABLE counters("
              "ups TEXT PRIMARY KEY, on_battery_since_ms INTEGER NOT NULL, "
              "last_transfer_ms INTEGER NOT NULL, last_transfer_reason TEXT NOT NULL, "
              "transfers_to_battery INTEGER NOT NULL, on_battery_total_ms INTEGER NOT NULL, "
              "last_outage_ms INTEGER NOT NULL, last_seq INTEGER NOT NULL);");
}

// Samples: a series is a UPS's variable; its minutes and hours keyed by the
// series and the Unix second of their start, so that a chart's range is one
// walk of the key, and a row holds numbers only.
bool AddSamples(sqlite3* db) {
  return Exec(db,
              "CREATE TABLE series("
              "id INTEGER PRIMARY KEY, ups TEXT NOT NULL, var TEXT NOT NULL, UNIQUE(ups, var));"
              "CREATE TABLE samples_minute("
              "series INTEGER NOT NULL, t INTEGER NOT NULL, min REAL NOT NULL, "
              "mean REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, "
              "PRIMARY KEY(series, t)) WITHOUT ROWID;"
              "CREATE TABLE samples_hour("
              "series INTEGER NOT NULL, t INTEGER NOT NULL, min REAL NOT NULL, "
              "mean REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, "
              "PRIMARY KEY(series, t)) WITHOUT ROWID;");
}

using MigrationStep = bool (*)(sqlite3*);
constexpr MigrationStep kMigrations[kSchemaVersion] = {CreateFirstSchema, AddSamples};

bool Migrate(sqlite3* db, int from) {
  for (int version = from; version < kSchemaVersion; ++version) {
    if (!Exec(db, "BEGIN IMMEDIATE")) return false;
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(version + 1);
    if (!kMigrations[version](db) || !Exec(db, setVersion.c_str()) || !Exec(db, "COMMIT")) {
      Exec(db, "ROLLBACK");
      return false;
    }
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Renames path and its -wal and -shm aside; the new name of path, or empty
// when it could not be renamed.
std::string SetAside(const std::string& path) {
  std::string base = path + ".corrupt-" + UtcStamp(WallClockMs());
  for (int n = 1; Exists(base) || Exists(base + "-wal"); ++n) {
    base = path + ".corrupt-" + UtcStamp(WallClockMs()) + "-" + std::to_string(n);
  }
  if (Exists(path) && std::rename(path.c_str(), base.c_str()) != 0) return {};
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Exists(path + suffix)) std::rename((path + suffix).c_str(), (base + suffix).c_str());
  }
  return base;
}

Event ReadEvent(sqlite3_stmt* s, bool* known) {
  Event event;
  event.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  event.timeMs = sqlite3_column_int64(s, 1);
  event.key = ColumnText(s, 2);
  *known = KindFromName(ColumnText(s, 3), &event.kind);
  event.detail = ColumnText(s, 4);
  return event;
}

// What TryOpen found.
enum class Found { Sound, Damaged, Newer, Unreachable };

}  // namespace

std::string UtcStamp(int64_t wallMs) {
  const time_t seconds = static_cast<time_t>(wallMs / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

EventStore::~EventStore() { Close(); }

// Makes a new history at path that is whole or absent: it is set up under
// another name and renamed into place, so a crash while making it never
// leaves a half-made file where the history belongs.
static bool CreateNew(const std::string& path, std::string* why) {
  const std::string temp = path + ".new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((temp + suffix).c_str());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(temp.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK;
  if (ok) {
    Statement mode(db, "PRAGMA journal_mode=WAL");
    ok = mode.Ok() && sqlite3_step(mode.Get()) == SQLITE_ROW &&
         ColumnText(mode.Get(), 0) == "wal";
  }
  ok = ok && Migrate(db, 0);
  if (!ok) *why = db ? sqlite3_errmsg(db) : "out of memory";
  // The last connection's close moves the WAL into the file and removes it.
  sqlite3_close_v2(db);
  if (ok) {
    const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) *why = "the new file cannot be synced";
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = "the new file cannot be renamed into place";
  }
  if (!ok) {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((temp + suffix).c_str());
    return false;
  }
  // The rename itself must survive a power cut.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Opens settings.path as it is; on Sound the writing connection is left in
// writeDb with the schema current, else writeDb is closed and *why says it.
static Found TryOpen(const std::string& path, int busyMs, sqlite3** out, std::string* why) {
  *out = nullptr;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *why = "it is not a regular file";
      return Found::Damaged;
    }
    // SQLite would take an empty file for a new database; a history is never
    // empty once made (CreateNew), so this one lost what it held.
    if (st.st_size == 0) {
      *why = "it is empty";
      return Found::Damaged;
    }
  } else if (!CreateNew(path, why)) {
    return Found::Unreachable;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  auto fail = [&](Found found, const std::string& text) {
    *why = text;
    sqlite3_close_v2(db);
    return found;
  };
  if (rc != SQLITE_OK) return fail(Found::Unreachable, db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_extended_result_codes(db, 1);
  // Another process on the same file (a second upswatch) waits its turn.
  sqlite3_busy_timeout(db, busyMs);

  {
    Statement check(db, "PRAGMA quick_check");
    if (!check.Ok()) {
      return fail(IsDamage(check.PrepareCode()) ? Found::Damaged : Found::Unreachable,
                  sqlite3_errmsg(db));
    }
    rc = sqlite3_step(check.Get());
    if (rc == SQLITE_ROW) {
      const std::string first = ColumnText(check.Get(), 0);
      if (first != "ok") return fail(Found::Damaged, "integrity check: " + first);
    } else {
      return fail(IsDamage(rc) ? Found::Damaged : Found::Unreachable, sqlite3_errmsg(db));
    }
  }
  {
    Statement mode(db, "PRAGMA journal_mode=WAL");
    rc = mode.Ok() ? sqlite3_step(mode.Get()) : mode.PrepareCode();
    if (rc != SQLITE_ROW) {
      return fail(IsDamage(rc) ? Found::Damaged : Found::Unreachable, sqlite3_errmsg(db));
    }
    if (ColumnText(mode.Get(), 0) != "wal") {
      return fail(Found::Unreachable, "the file cannot be put in WAL mode");
    }
  }
  if (!Exec(db, "PRAGMA synchronous=FULL")) return fail(Found::Unreachable, sqlite3_errmsg(db));

  int version = 0;
  {
    Statement v(db, "PRAGMA user_version");
    if (!v.Ok() || sqlite3_step(v.Get()) != SQLITE_ROW) {
      return fail(Found::Damaged, sqlite3_errmsg(db));
    }
    version = sqlite3_column_int(v.Get(), 0);
  }
  if (version > kSchemaVersion) {
    return fail(Found::Newer, "its schema " + std::to_string(version) +
                                  " is of a later release (this one knows " +
                                  std::to_string(kSchemaVersion) + ")");
  }
  if (version == 0) {
    // A database of someone else's: do not write into it.
    Statement any(db, "SELECT count(*) FROM sqlite_master");
    if (!any.Ok() || sqlite3_step(any.Get()) != SQLITE_ROW) {
      return fail(Found::Damaged, sqlite3_errmsg(db));
    }
    if (sqlite3_column_int64(any.Get(), 0) != 0) {
      return fail(Found::Damaged, "it holds tables that are not a history's");
    }
  }
  if (!Migrate(db, version)) {
    const int code = sqlite3_extended_errcode(db);
    return fail(IsDamage(code) ? Found::Damaged : Found::Unreachable,
                std::string("the schema cannot be set up: ") + sqlite3_errmsg(db));
  }
  *out = db;
  return Found::Sound;
}

int EventStore::Open(const StoreSettings& s, std::string* notice) {
  Close();
  settings = s;
  if (settings.pruneStep == 0) settings.pruneStep = 1;
  if (settings.retryMs == 0) settings.retryMs = 1;  // a failing file is never tried in a spin
  notice->clear();
  std::string why;
  Found found = TryOpen(settings.path, static_cast<int>(settings.busyTimeoutMs), &writeDb, &why);
  if (found == Found::Newer) {
    *notice = "the history " + settings.path + " is left untouched: " + why;
    return kStoreNewerSchema;
  }
  if (found == Found::Damaged) {
    const std::string aside = SetAside(settings.path);
    if (aside.empty()) {
      *notice = "the history " + settings.path + " is damaged (" + why +
                ") and cannot be renamed aside";
      return kStoreOpenFailed;
    }
    *notice = "the history " + settings.path + " was damaged (" + why + "); it is kept as " +
              aside + " and a new history is started";
    std::string again;
    found = TryOpen(settings.path, static_cast<int>(settings.busyTimeoutMs), &writeDb, &again);
    if (found != Found::Sound) {
      *notice += "; the new one cannot be opened either: " + again;
      return kStoreOpenFailed;
    }
  }
  if (found != Found::Sound) {
    *notice = "the history " + settings.path + " cannot be opened: " + why;
    return kStoreOpenFailed;
  }

  // Restore the derived values, the row count and the sequence.
  uint64_t lastSeq = 0;
  bool ok = true;
  {
    Statement c(writeDb,
                "SELECT ups, on_battery_since_ms, last_transfer_ms, last_transfer_reason, "
                "transfers_to_battery, on_battery_total_ms, last_outage_ms, last_seq "
                "FROM counters");
    ok = c.Ok();
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(c.Get())) == SQLITE_ROW) {
      Counters v;
      v.onBatterySinceMs = sqlite3_column_int64(c.Get(), 1);
      v.lastTransferMs = sqlite3_column_int64(c.Get(), 2);
      v.lastTransferReason = ColumnText(c.Get(), 3);
      v.transfersToBattery = static_cast<uint64_t>(sqlite3_column_int64(c.Get(), 4));
      v.onBatteryTotalMs = sqlite3_column_int64(c.Get(), 5);
      v.lastOutageMs = sqlite3_column_int64(c.Get(), 6);
      v.lastSeq = static_cast<uint64_t>(sqlite3_column_int64(c.Get(), 7));
      lastSeq = std::max(lastSeq, v.lastSeq);
      storedCounters[ColumnText(c.Get(), 0)] = v;
    }
    ok = ok && rc == SQLITE_DONE;
  }
  {
    Statement m(writeDb, "SELECT count(*), coalesce(max(seq), 0) FROM events");
    ok = ok && m.Ok() && sqlite3_step(m.Get()) == SQLITE_ROW;
    if (ok) {
      rows = static_cast<uint64_t>(sqlite3_column_int64(m.Get(), 0));
      lastSeq = std::max(lastSeq, static_cast<uint64_t>(sqlite3_column_int64(m.Get(), 1)));
    }
  }
  if (ok) {
    // The hours go on after the latest made, or start at the oldest minute.
    Statement h(writeDb,
                "SELECT coalesce((SELECT max(t) + 3600 FROM samples_hour), "
                "(SELECT min(t) FROM samples_minute), -1)");
    ok = h.Ok() && sqlite3_step(h.Get()) == SQLITE_ROW;
    if (ok) {
      const int64_t t = sqlite3_column_int64(h.Get(), 0);
      nextHourS = t < 0 ? -1 : PeriodStart(t, kHourS);
    }
    seriesIds.clear();
  }
  if (ok) {
    ok = sqlite3_open_v2(settings.path.c_str(), &readDb,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_busy_timeout(readDb, static_cast<int>(settings.readBusyTimeoutMs));
      ok = Exec(readDb, "PRAGMA query_only=1");
    }
  }
  if (!ok) {
    if (notice->empty()) *notice = "the history " + settings.path + " cannot be read: ";
    else *notice += "; then: ";
    *notice += sqlite3_errmsg(readDb ? readDb : writeDb);
    sqlite3_close_v2(readDb);
    sqlite3_close_v2(writeDb);
    readDb = writeDb = nullptr;
    storedCounters.clear();
    return kStoreOpenFailed;
  }

  {
    std::lock_guard<std::mutex> lock(mutex);
    nextSeq = lastSeq + 1;
    attemptedSeq = keptSeq = lastSeq;
    attemptsStarted = attemptsEnded = 0;
    degraded = flushWanted = stopping = false;
    problem.clear();
    queue.clear();
  }
  writer = std::thread(&EventStore::Run, this);
  return kStoreOk;
}

uint64_t EventStore::Close() {
  uint64_t lost = 0;
  if (writer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    writer.join();
    lost = queue.size();
    queue.clear();
    samplesLost += sampleQueue.size();
    sampleQueue.clear();
  }
  // The last connection to close checkpoints the WAL into the file.
  sqlite3_close_v2(readDb);
  sqlite3_close_v2(writeDb);
  readDb = writeDb = nullptr;
  storedCounters.clear();
  return lost;
}

int EventStore::Record(Event* event, const Counters& counters) {
  if (!IsOpen()) return kStoreNotOpen;
  // A power event is refused only long after the others: the queue then
  // holds what a failing file kept back.
  const size_t limit = IsPowerEvent(event->kind) ? 2 * settings.queueLimit : settings.queueLimit;
  std::lock_guard<std::mutex> lock(mutex);
  if (queue.size() + inFlight.size() >= limit) return kStoreQueueFull;
  event->seq = nextSeq++;
  event->durable = false;
  Item item{*event, counters};
  item.counters.lastSeq = event->seq;
  queue.push_back(std::move(item));
  // While degraded the writer tries again on its own time, not per event.
  if (degraded) return kStoreBehind;
  wake.notify_one();
  return kStoreOk;
}

bool EventStore::Settled(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex);
  return seq <= attemptedSeq;
}

bool EventStore::Kept(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex);
  return seq <= keptSeq;
}

bool EventStore::Degraded(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex);
  if (why != nullptr) *why = problem;
  return degraded;
}

uint64_t EventStore::Waiting() {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size() + inFlight.size();
}

void EventStore::SetCommitHook(std::function<void()> h) {
  std::unique_lock<std::mutex> lock(mutex);
  hook = std::move(h);
  hookReturned.wait(lock, [this] { return hookCalls == 0; });
}

int EventStore::Flush() {
  if (!IsOpen()) return kStoreNotOpen;
  std::unique_lock<std::mutex> lock(mutex);
  const uint64_t target = nextSeq - 1;
  // A commit under way may hold only part of what waits: the one that
  // starts after it takes the rest.
  const uint64_t started = attemptsStarted;
  flushWanted = true;
  wake.notify_one();
  committed.wait(lock, [&] { return keptSeq >= target || attemptsEnded > started; });
  return keptSeq >= target ? kStoreOk : kStoreWriteFailed;
}

int EventStore::RecordSamples(std::vector<Sample> minutes) {
  if (!IsOpen() || settings.minuteKeepS <= 0) return kStoreNotOpen;
  std::lock_guard<std::mutex> lock(mutex);
  if (sampleQueue.size() + minutes.size() > settings.sampleQueueLimit) {
    samplesLost += minutes.size();
    return kStoreQueueFull;
  }
  for (Sample& s : minutes) sampleQueue.push_back(std::move(s));
  wake.notify_one();
  return kStoreOk;
}

int EventStore::SettleSamples() {
  if (!IsOpen()) return kStoreNotOpen;
  std::unique_lock<std::mutex> lock(mutex);
  sampleSettleWanted = true;
  wake.notify_one();
  committed.wait(lock, [&] { return !sampleSettleWanted || !writer.joinable(); });
  return samplesLost == 0 && sampleQueue.empty() ? kStoreOk : kStoreWriteFailed;
}

uint64_t EventStore::SamplesLost() {
  std::lock_guard<std::mutex> lock(mutex);
  return samplesLost;
}

std::vector<Sample> EventStore::Samples(const std::string& ups, const std::string& var,
                                        int64_t fromS, int64_t toS, bool hours, size_t max) {
  std::vector<Sample> out;
  if (!readDb || max == 0 || fromS >= toS) return out;
  Statement s(readDb, hours ? "SELECT m.t, m.min, m.mean, m.max, m.n FROM series s "
                              "JOIN samples_hour m ON m.series = s.id "
                              "WHERE s.ups = ?1 AND s.var = ?2 AND m.t >= ?3 AND m.t < ?4 "
                              "ORDER BY m.t LIMIT ?5"
                            : "SELECT m.t, m.min, m.mean, m.max, m.n FROM series s "
                              "JOIN samples_minute m ON m.series = s.id "
                              "WHERE s.ups = ?1 AND s.var = ?2 AND m.t >= ?3 AND m.t < ?4 "
                              "ORDER BY m.t LIMIT ?5");
  if (!s.Ok()) return out;
  BindText(s.Get(), 1, ups);
  BindText(s.Get(), 2, var);
  sqlite3_bind_int64(s.Get(), 3, fromS);
  sqlite3_bind_int64(s.Get(), 4, toS);
  sqlite3_bind_int64(s.Get(), 5, static_cast<sqlite3_int64>(std::min<size_t>(max, INT32_MAX)));
  while (sqlite3_step(s.Get()) == SQLITE_ROW) {
    Sample one;
    one.ups = ups;
    one.var = var;
    one.startS = sqlite3_column_int64(s.Get(), 0);
    one.min = sqlite3_column_double(s.Get(), 1);
    one.mean = sqlite3_column_double(s.Get(), 2);
    one.max = sqlite3_column_double(s.Get(), 3);
    one.count = static_cast<uint32_t>(sqlite3_column_int64(s.Get(), 4));
    out.push_back(std::move(one));
  }
  return out;
}

uint64_t EventStore::LastSeq() {
  std::lock_guard<std::mutex> lock(mutex);
  return nextSeq - 1;
}

uint64_t EventStore::CountEvents() {
  if (!readDb) return 0;
  Statement s(readDb, "SELECT count(*) FROM events");
  if (!s.Ok() || sqlite3_step(s.Get()) != SQLITE_ROW) return 0;
  return static_cast<uint64_t>(sqlite3_column_int64(s.Get(), 0));
}

std::vector<Event> EventStore::EventsSince(uint64_t after, size_t max) {
  std::vector<Event> events;
  if (!readDb || max == 0) return events;
  // Pending first: an event committed between the two looks is then in both
  // (and taken once), never in neither.
  std::vector<Event> pending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Item& item : inFlight) {
      if (item.event.seq > after) pending.push_back(item.event);
    }
    for (const Item& item : queue) {
      if (item.event.seq > after) pending.push_back(item.event);
    }
  }
  Statement s(readDb,
              "SELECT seq, time_ms, ups, kind, detail FROM events WHERE seq > ?1 "
              "ORDER BY seq LIMIT ?2");
  if (s.Ok()) {
    sqlite3_bind_int64(s.Get(), 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int64(s.Get(), 2, static_cast<sqlite3_int64>(std::min<size_t>(max, INT32_MAX)));
    while (sqlite3_step(s.Get()) == SQLITE_ROW) {
      bool known = false;
      Event event = ReadEvent(s.Get(), &known);
      event.durable = true;
      after = std::max(after, event.seq);
      // A kind of a later release that shares this schema: not shown.
      if (known) events.push_back(std::move(event));
    }
  }
  for (Event& event : pending) {
    if (events.size() >= max) break;
    if (event.seq > after) events.push_back(std::move(event));
  }
  return events;
}

void EventStore::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  bool pruneMore = true;  // look at the bounds once at start
  bool sampleMore = true;  // the samples' work, likewise
  auto retryAt = std::chrono::steady_clock::now();
  while (true) {
    const bool due = !queue.empty() &&
                     (!degraded || flushWanted || stopping ||
                      std::chrono::steady_clock::now() >= retryAt);
    if (due) {
      // Everything that waits goes in one transaction, oldest first: the
      // sync is paid once, and a retry keeps the order.
      flushWanted = false;
      ++attemptsStarted;
      inFlight.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
      lock.unlock();
      std::string why;
      const bool ok = Commit(inFlight, &why);
      lock.lock();
      const uint64_t last = inFlight.back().event.seq;
      attemptedSeq = std::max(attemptedSeq, last);
      if (ok) {
        keptSeq = last;
        degraded = false;
        problem.clear();
      } else {
        degraded = true;
        problem = why;
        retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.retryMs);
        queue.insert(queue.begin(), std::make_move_iterator(inFlight.begin()),
                     std::make_move_iterator(inFlight.end()));
      }
      inFlight.clear();
      ++attemptsEnded;
      committed.notify_all();
      pruneMore = ok && prunedInCommit == static_cast<int64_t>(settings.pruneStep);
      const std::function<void()> told = hook;
      if (told) {
        ++hookCalls;
        lock.unlock();
        told();
        lock.lock();
        if (--hookCalls == 0) hookReturned.notify_all();
      }
      // At the stop a failed commit is the last try.
      if (stopping && !ok) break;
      continue;
    }
    if (stopping) break;
    // Nothing waits: whatever Flush waits for is in the file already.
    flushWanted = false;
    // The samples, a bounded step at a time, each behind any event.
    if ((sampleMore || !sampleQueue.empty() || sampleSettleWanted) && !degraded) {
      std::vector<Sample> batch;
      while (!sampleQueue.empty() && batch.size() < settings.sampleStep) {
        batch.push_back(std::move(sampleQueue.front()));
        sampleQueue.pop_front();
      }
      lock.unlock();
      bool failed = false;
      const bool worked = SampleStep(batch, &failed);
      lock.lock();
      if (failed) samplesLost += batch.size();
      sampleMore = worked && !failed;
      if (!sampleMore && sampleQueue.empty() && sampleSettleWanted) {
        sampleSettleWanted = false;
        committed.notify_all();
      }
      continue;
    }
    if (pruneMore && !degraded) {
      lock.unlock();
      int64_t removed = -1;
      if (Exec(writeDb, "BEGIN IMMEDIATE")) {
        removed = Prune();
        if (removed < 0 || !Exec(writeDb, "COMMIT")) {
          Exec(writeDb, "ROLLBACK");
          removed = -1;
        }
      }
      pruneMore = removed == static_cast<int64_t>(settings.pruneStep);
      lock.lock();
      continue;
    }
    if (sampleSettleWanted && degraded) {
      // The samples wait for the file with the events: nothing to wait for.
      sampleSettleWanted = false;
      committed.notify_all();
    }
    const auto wanted = [&] {
      return stopping || flushWanted || sampleSettleWanted ||
             ((!queue.empty() || !sampleQueue.empty()) && !degraded);
    };
    if (degraded && !queue.empty()) {
      wake.wait_until(lock, retryAt, wanted);
    } else if (!wake.wait_for(lock, std::chrono::milliseconds(settings.idlePruneMs), wanted)) {
      // A quiet history still loses what grew too old, and makes the hours
      // that ended.
      pruneMore = settings.maxAgeMs > 0;
      sampleMore = true;
    }
  }
  // Nobody waits for samples that will not be written.
  sampleSettleWanted = false;
  committed.notify_all();
}

int64_t EventStore::SeriesId(const std::string& ups, const std::string& var) {
  auto key = std::make_pair(ups, var);
  auto it = seriesIds.find(key);
  if (it != seriesIds.end()) return it->second;
  Statement add(writeDb, "INSERT OR IGNORE INTO series(ups, var) VALUES(?1, ?2)");
  Statement get(writeDb, "SELECT id FROM series WHERE ups = ?1 AND var = ?2");
  if (!add.Ok() || !get.Ok()) return -1;
  BindText(add.Get(), 1, ups);
  BindText(add.Get(), 2, var);
  if (sqlite3_step(add.Get()) != SQLITE_DONE) return -1;
  BindText(get.Get(), 1, ups);
  BindText(get.Get(), 2, var);
  if (sqlite3_step(get.Get()) != SQLITE_ROW) return -1;
  // Cached once the transaction that made it commits (see SampleStep).
  return sqlite3_column_int64(get.Get(), 0);
}

bool EventStore::MakeHour(int64_t hourS) {
  // Every series of the hour at once; the join walks each series' key.
  Statement s(writeDb,
              "INSERT OR REPLACE INTO samples_hour(series, t, min, mean, max, n) "
              "SELECT m.series, ?1, min(m.min), sum(m.mean * m.n) / sum(m.n), max(m.max), "
              "sum(m.n) FROM series s JOIN samples_minute m ON m.series = s.id "
              "AND m.t >= ?1 AND m.t < ?2 GROUP BY m.series");
  if (!s.Ok()) return false;
  sqlite3_bind_int64(s.Get(), 1, hourS);
  sqlite3_bind_int64(s.Get(), 2, hourS + kHourS);
  if (sqlite3_step(s.Get()) != SQLITE_DONE) return false;
  // The next hour that has minutes: a gap (upswatch was off) is skipped in
  // one step.
  Statement n(writeDb,
              "SELECT min((SELECT min(m.t) FROM samples_minute m "
              "WHERE m.series = s.id AND m.t >= ?1)) FROM series s");
  if (!n.Ok() || sqlite3_step(n.Get()) != SQLITE_ROW) return false;
  nextHourS = sqlite3_column_type(n.Get(), 0) == SQLITE_NULL
                  ? hourS + kHourS
                  : PeriodStart(sqlite3_column_int64(n.Get(), 0), kHourS);
  return true;
}

int64_t EventStore::MinuteCut(int64_t nowS) const {
  // Minutes are removed only once their hour is made.
  const int64_t cut = nowS - settings.minuteKeepS;
  return nextHourS >= 0 ? std::min(cut, nextHourS) : cut;
}

bool EventStore::SamplesToRemove(int64_t nowS) {
  Statement s(writeDb,
              "SELECT EXISTS(SELECT 1 FROM series s JOIN samples_minute m ON m.series = s.id "
              "AND m.t < ?1) OR EXISTS(SELECT 1 FROM series s JOIN samples_hour m "
              "ON m.series = s.id AND m.t < ?2)");
  if (!s.Ok()) return false;
  sqlite3_bind_int64(s.Get(), 1, MinuteCut(nowS));
  sqlite3_bind_int64(s.Get(), 2, nowS - settings.hourKeepS);
  return sqlite3_step(s.Get()) == SQLITE_ROW && sqlite3_column_int(s.Get(), 0) != 0;
}

int64_t EventStore::PruneSamples(int64_t nowS) {
  int64_t removed = 0;
  const int64_t minuteCut = MinuteCut(nowS);
  struct Cut {
    const char* sql;
    int64_t before;
  };
  const Cut cuts[] = {
      {"DELETE FROM samples_minute WHERE (series, t) IN (SELECT m.series, m.t FROM series s "
       "JOIN samples_minute m ON m.series = s.id AND m.t < ?1 LIMIT ?2)",
       minuteCut},
      {"DELETE FROM samples_hour WHERE (series, t) IN (SELECT m.series, m.t FROM series s "
       "JOIN samples_hour m ON m.series = s.id AND m.t < ?1 LIMIT ?2)",
       nowS - settings.hourKeepS},
  };
  for (const Cut& cut : cuts) {
    const int64_t budget = static_cast<int64_t>(settings.sampleStep) - removed;
    if (budget <= 0) break;
    Statement s(writeDb, cut.sql);
    if (!s.Ok()) return -1;
    sqlite3_bind_int64(s.Get(), 1, cut.before);
    sqlite3_bind_int64(s.Get(), 2, budget);
    if (sqlite3_step(s.Get()) != SQLITE_DONE) return -1;
    removed += sqlite3_changes(writeDb);
  }
  return removed;
}

bool EventStore::SampleStep(const std::vector<Sample>& batch, bool* failed) {
  const int64_t nowS = settings.wallClockMs() / 1000;
  const bool hourDue = nextHourS >= 0 && nextHourS + kHourS + settings.hourGraceS <= nowS;
  const int64_t hourBefore = nextHourS;
  // The write lock is taken only for work: another process that holds the
  // file meanwhile delays no event for nothing.
  if (batch.empty() && !hourDue && !SamplesToRemove(nowS)) return false;
  if (!Exec(writeDb, "BEGIN IMMEDIATE")) {
    *failed = true;
    return false;
  }
  bool ok = true, worked = false;
  std::map<std::pair<std::string, std::string>, int64_t> made;
  if (!batch.empty()) {
    worked = true;
    Statement insert(writeDb,
                     "INSERT OR REPLACE INTO samples_minute(series, t, min, mean, max, n) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    ok = insert.Ok();
    for (size_t i = 0; ok && i < batch.size(); ++i) {
      const Sample& m = batch[i];
      const int64_t id = SeriesId(m.ups, m.var);
      if (id < 0) {
        ok = false;
        break;
      }
      if (seriesIds.count({m.ups, m.var}) == 0) made[{m.ups, m.var}] = id;
      sqlite3_stmt* st = insert.Get();
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, id);
      sqlite3_bind_int64(st, 2, PeriodStart(m.startS, kMinuteS));
      sqlite3_bind_double(st, 3, m.min);
      sqlite3_bind_double(st, 4, m.mean);
      sqlite3_bind_double(st, 5, m.max);
      sqlite3_bind_int64(st, 6, m.count);
      ok = sqlite3_step(st) == SQLITE_DONE;
    }
  } else if (hourDue) {
    worked = true;
    ok = MakeHour(nextHourS);
  } else {
    const int64_t removed = PruneSamples(nowS);
    ok = removed >= 0;
    worked = removed > 0;
  }
  if (ok && Exec(writeDb, "COMMIT")) {
    seriesIds.insert(made.begin(), made.end());
    // A minute of an hour already made (it came late) makes that hour again.
    for (const Sample& m : batch) {
      const int64_t hour = PeriodStart(m.startS, kHourS);
      if (nextHourS < 0 || hour < nextHourS) nextHourS = hour;
    }
    return worked;
  }
  Exec(writeDb, "ROLLBACK");
  nextHourS = hourBefore;
  *failed = true;
  return false;
}

bool EventStore::Commit(const std::vector<Item>& batch, std::string* why) {
  const auto failed = [&](const char* step) {
    *why = std::string(step) + ": " + sqlite3_errmsg(writeDb) + " (SQLite code " +
           std::to_string(sqlite3_extended_errcode(writeDb)) + ")";
  };
  if (!Exec(writeDb, "BEGIN IMMEDIATE")) {
    failed("cannot take the write lock");
    return false;
  }
  bool ok = true;
  {
    Statement insert(writeDb,
                     "INSERT INTO events(seq, time_ms, ups, kind, detail) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)");
    Statement put(writeDb,
                  "INSERT OR REPLACE INTO counters(ups, on_battery_since_ms, last_transfer_ms, "
                  "last_transfer_reason, transfers_to_battery, on_battery_total_ms, "
                  "last_outage_ms, last_seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ok = insert.Ok() && put.Ok();
    for (size_t i = 0; ok && i < batch.size(); ++i) {
      const Event& e = batch[i].event;
      const Counters& c = batch[i].counters;
      sqlite3_stmt* s = insert.Get();
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(e.seq));
      sqlite3_bind_int64(s, 2, e.timeMs);
      BindText(s, 3, e.key);
      sqlite3_bind_text(s, 4, KindName(e.kind), -1, SQLITE_STATIC);
      BindText(s, 5, e.detail);
      ok = sqlite3_step(s) == SQLITE_DONE;
      if (!ok) break;
      ++rows;
      s = put.Get();
      sqlite3_reset(s);
      BindText(s, 1, e.key);
      sqlite3_bind_int64(s, 2, c.onBatterySinceMs);
      sqlite3_bind_int64(s, 3, c.lastTransferMs);
      BindText(s, 4, c.lastTransferReason);
      sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(c.transfersToBattery));
      sqlite3_bind_int64(s, 6, c.onBatteryTotalMs);
      sqlite3_bind_int64(s, 7, c.lastOutageMs);
      sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(c.lastSeq));
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
  }
  // The bound is kept in the same transaction, a step at a time, so that a
  // full history costs each commit at most pruneStep deletions.
  if (!ok) failed("cannot insert");
  prunedInCommit = ok ? Prune() : 0;
  if (ok && prunedInCommit < 0) {
    failed("cannot remove old events");
    ok = false;
  }
  if (ok && Exec(writeDb, "COMMIT")) return true;
  if (ok) failed("cannot commit");
  Exec(writeDb, "ROLLBACK");
  // The rows of the batch are not there; count them again.
  Statement m(writeDb, "SELECT count(*) FROM events");
  if (m.Ok() && sqlite3_step(m.Get()) == SQLITE_ROW) {
    rows = static_cast<uint64_t>(sqlite3_column_int64(m.Get(), 0));
  }
  return false;
}

int64_t EventStore::Prune() {
  int64_t budget = settings.pruneStep;
  int64_t removed = 0;
  if (settings.maxEvents > 0 && rows > settings.maxEvents) {
    Statement s(writeDb,
                "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY seq LIMIT ?1)");
    if (!s.Ok()) return -1;
    sqlite3_bind_int64(s.Get(), 1,
                       std::min<int64_t>(budget, static_cast<int64_t>(rows - settings.maxEvents)));
    if (sqlite3_step(s.Get()) != SQLITE_DONE) return -1;
    const int64_t n = sqlite3_changes(writeDb);
    rows -= static_cast<uint64_t>(n);
    removed += n;
    budget -= n;
  }
  if (settings.maxAgeMs > 0 && budget > 0) {
    Statement s(writeDb,
                "DELETE FROM events WHERE seq IN "
                "(SELECT seq FROM events WHERE time_ms < ?1 ORDER BY seq LIMIT ?2)");
    if (!s.Ok()) return -1;
    sqlite3_bind_int64(s.Get(), 1, settings.wallClockMs() - settings.maxAgeMs);
    sqlite3_bind_int64(s.Get(), 2, budget);
    if (sqlite3_step(s.Get()) != SQLITE_DONE) return -1;
    const int64_t n = sqlite3_changes(writeDb);
    rows -= static_cast<uint64_t>(n);
    removed += n;
  }
  return removed;
}

}  // namespace upswatch_history
