#include "upswatch_history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// Checks the state folder as the IPC library checks its socket folder: a
// folder, not a symbolic link, of this user, that neither its group nor
// others can write (they could swap the history or its lock file). Empty
// when it is fit, else what is wrong and what to do.
std::string CheckStateFolder(const std::string& dir) {
  const std::string named = "the state folder " + dir;
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if (error == ELOOP || (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return named + " is a symbolic link; name the folder itself";
    }
    if (error == ENOTDIR) return named + " is not a folder; remove what is there or name another";
    return named + " cannot be opened: " + std::strerror(error);
  }
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = named + " cannot be looked at: " + std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    problem = named + " is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
              std::to_string(geteuid()) + "); give it to this user (chown) or name another";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = named + " can be written by " +
              ((st.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") +
              "; allow its owner only, e.g. chmod go-w " + dir;
  }
  close(fd);
  return problem;
}

// Takes the folder's lock file, writing this process's id into it. The
// descriptor, or -1 with *problem set (*taken when another process holds it).
int LockStateFolder(const std::string& dir, bool* taken, std::string* problem) {
  *taken = false;
  const std::string path = dir + "/" + History::kLockFileName;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *problem = "the lock file " + path + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      *taken = true;
      char text[32] = {};
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      std::string other = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
      while (!other.empty() && (other.back() == '\n' || other.back() == ' ')) other.pop_back();
      const bool number =
          !other.empty() && other.find_first_not_of("0123456789") == std::string::npos;
      *problem = "the state folder " + dir + " is in use by another upswatch" +
                 (number ? " (process " + other + ")" : std::string()) +
                 "; run one upswatch per state folder, or give this one another --state-dir";
    } else {
      *problem = "the lock file " + path + " cannot be locked: " + std::strerror(error);
    }
    close(fd);
    return -1;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the name of the holder is missing.
  }
  return fd;
}

}  // namespace

bool History::Open(const std::string& stateDir, const HistorySettings& settings,
                   std::string* message) {
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
  inUseElsewhere = false;
  ups.clear();
  pending.clear();
  stopped = false;
  // A folder that is missing is made, as systemd makes a StateDirectory: only
  // its last part, and for this user alone.
  if (!stateDir.empty() && mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    *message = "the state folder " + stateDir + " cannot be made: " + std::strerror(errno);
    return false;
  }
  const std::string folder = stateDir.empty() ? "." : stateDir;
  *message = CheckStateFolder(folder);
  if (!message->empty()) return false;
  lockFd = LockStateFolder(folder, &inUseElsewhere, message);
  if (lockFd < 0) return false;
  StoreSettings s;
  s.path = stateDir.empty() ? settings.fileName : stateDir + "/" + settings.fileName;
  s.maxEvents = settings.maxEvents;
  s.maxAgeMs = settings.maxAgeMs;
  s.busyTimeoutMs = settings.busyTimeoutMs;
  s.retryMs = settings.retryMs;
  s.minuteKeepS = settings.minuteKeepS;
  s.hourKeepS = settings.hourKeepS;
  path = s.path;
  const int rc = store.Open(s, message);
  failing = false;
  if (rc != kStoreOk) {
    close(lockFd);
    lockFd = -1;
    return false;
  }
  toldThrough = store.LastSeq();
  for (const auto& [key, counters] : store.StoredCounters()) {
    ups[key].counters = counters;
    ups[key].told = counters;
  }
  return true;
}

std::vector<Event> History::Record(std::vector<Event> events) {
  for (Event& event : events) {
    Counters& counters = ups[event.key].counters;
    Counters after = counters;
    ApplyEvent(event, &after);
    // Not stored (no file, or a full queue): the event is still told and
    // counted, with seq 0.
    const int rc = store.Record(&event, after);
    if (rc != kStoreOk && rc != kStoreBehind) event.seq = 0;
    ApplyEvent(event, &counters);
    pending.push_back(Pending{event, rc == kStoreOk});
  }
  return events;
}

std::vector<Event> History::TakeSettled() {
  std::string why;
  const bool nowFailing = store.IsOpen() && store.Degraded(&why);
  if (nowFailing && !failing) {
    log->Problem("the history " + path + " cannot be written (" + why +
                     "): power events are told with durable=0 and kept in memory, to be "
                     "written in order once it can be; free space on its file system, make it "
                     "writable, or end the process that holds it (fuser " + path + ")",
                 true);
  } else if (!nowFailing && failing) {
    log->Problem("the history " + path + " is written again: the events told with durable=0 "
                 "are kept now",
                 false);
  }
  failing = nowFailing;
  std::vector<Event> told;
  while (!pending.empty()) {
    Pending& next = pending.front();
    if (next.waiting && !store.Settled(next.event.seq)) break;
    Event event = std::move(next.event);
    pending.pop_front();
    event.durable = event.seq != 0 && store.Kept(event.seq);
    if (!event.durable) ++notKept;
    if (event.seq > toldThrough) toldThrough = event.seq;
    ApplyEvent(event, &ups[event.key].told);
    log->Write(event);
    told.push_back(std::move(event));
  }
  return told;
}

std::vector<Event> History::Flush() {
  if (store.IsOpen()) store.Flush();
  return TakeSettled();
}

namespace {

// What a later reading's flags are compared with: ups.status and ups.alarm.
Reading StatusPart(const Reading& reading) {
  Reading part;
  for (const auto& [name, value] : reading.variables) {
    if (name == "ups.status" || name == "ups.alarm") part.variables.push_back({name, value});
  }
  return part;
}

// A reading with data: fresh from a connected driver, with its status.
bool HasData(const Reading& reading) {
  std::vector<std::string> flags;
  return reading.readiness == 302 && StatusFlags(reading, &flags);
}

}  // namespace

std::vector<Event> History::StateFound(const std::string& key, const Reading& reading,
                                       int64_t nowMs, UpsHistory* h) {
  h->stateFound = true;
  h->lastData = StatusPart(reading);
  return DetectStateFound(key, reading, nowMs, h->counters);
}

std::vector<Event> History::OnStart(const std::string& key, const Reading& reading,
                                    int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  stopped = false;
  UpsHistory& h = ups[key];
  h.started = true;
  h.stateFound = false;
  h.lastData = Reading();
  Event start;
  start.timeMs = nowMs;
  start.key = key;
  start.kind = EventKind::Start;
  std::vector<Event> events{start};
  if (HasData(reading)) {
    for (const auto& [name, value] : reading.variables) {
      if (name == "ups.status") events[0].detail = value;
    }
    for (Event& e : StateFound(key, reading, nowMs, &h)) events.push_back(std::move(e));
  }
  return Record(std::move(events));
}

std::vector<Event> History::OnPublished(const std::string& key, const Reading& before,
                                        const Reading& after, int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  UpsHistory& h = ups[key];
  if (h.started && !h.stateFound) {
    // Until the first data the UPS has no state to change from: what that
    // data finds is the state at start, and its coming is no recovery.
    std::vector<Event> events;
    if (HasData(after)) return Record(StateFound(key, after, nowMs, &h));
    for (Event& e : DetectReadiness(key, before, after, nowMs)) {
      if (e.kind != EventKind::DataBack) events.push_back(std::move(e));
    }
    return Record(std::move(events));
  }
  std::vector<Event> events = DetectReadiness(key, before, after, nowMs);
  std::vector<std::string> flags;
  if (StatusFlags(after, &flags)) {
    Reading was = h.stateFound ? h.lastData : before;
    for (Event& e : DetectFlags(key, was, after, nowMs)) events.push_back(std::move(e));
    h.lastData = StatusPart(after);
  }
  return Record(std::move(events));
}

void History::OnStop(int64_t nowMs) {
  if (nowMs < 0) nowMs = WallClockMs();
  std::vector<Event> events;
  for (auto& [key, h] : ups) {
    if (!h.started) continue;
    Event stop;
    stop.timeMs = nowMs;
    stop.key = key;
    stop.kind = EventKind::Stop;
    events.push_back(stop);
    h.started = false;
  }
  Record(std::move(events));
  Flush();
  std::string why;
  store.Degraded(&why);
  const uint64_t lost = store.Close();
  if (lost != 0) {
    log->Problem(std::to_string(lost) + " events told with durable=0 are lost: the history " +
                     path + " could not be written before the stop (" + why + ")",
                 true);
  }
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
  stopped = true;
}

std::vector<Event> History::EventsSince(uint64_t seq, size_t max) {
  // Committed is not yet told: an event listed here has reached the
  // subscribers, so a client that finds it knows they have it too.
  std::vector<Event> events = store.EventsSince(seq, max);
  while (!events.empty() && events.back().seq > toldThrough) events.pop_back();
  return events;
}

Counters History::CountersOf(const std::string& key) const {
  const auto it = ups.find(key);
  return it == ups.end() ? Counters() : it->second.told;
}

uint64_t History::LastSeq() { return store.LastSeq(); }

uint64_t History::ToldThrough() const { return toldThrough; }

}  // namespace upswatch_history
