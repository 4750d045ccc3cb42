#include "ups_reading/ups_connection.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/clock.h"
#include "platform/thread.h"
#include "ups_reading/readiness.h"

namespace ups_reading {

namespace {

constexpr int64_t kRetryIntervalMs = 1000;  // between reconnects of a lost connection
// An answer older than this (or than three read periods) means upsd is gone.
constexpr int64_t kFreshMs = 3000;
constexpr long kConnectTimeoutUs = 1000000;  // bound of the TCP connect
// A connect that fails within this was refused rather than left unanswered:
// trying again costs the caller next to nothing.
constexpr int64_t kQuickFailureMs = 100;

// Bounds of one list from upsd. A real UPS lists a few hundred variables of
// some tens of bytes, in milliseconds; a server that needs more is not a
// upsd to read from. Without them a server that never ends a list would
// grow the process and keep the thread busy for as long as it likes.
constexpr size_t kMaxListEntries = 4096;
constexpr size_t kMaxListBytes = 1 << 20;  // the entries' words after the query's own
constexpr int64_t kListDeadlineMs = 5000;  // from asking to the end of the list

// Two clocks, on purpose. What the connection reports (when upsd last
// answered, so the readiness and the age of a reading) goes by the
// platform's clock, as every "now" of its readers does: a test that steps
// that clock ages a reading with it. The thread's own schedule (the read
// period, the retry interval, the bounds of a list and of a connect) waits
// on a condition variable and on libupsclient, which only the real clock
// wakes: on a stepped clock a wait for the next read would never end, or
// every step would cut a list short. So the thread keeps reading upsd at its
// real period under either clock, and a stepped reading merely looks older
// until the next one comes.
int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ReportedMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

enum class ListOutcome {
  Refused,   // no list: upsd answered with an error, or the connection failed
  Complete,  // read to its end within the bounds
  Broken,    // cut off inside, or beyond a bound: the connection is out of step
};

// Reads the list that `query` asks for to its end, handing each entry to
// entry(numa, items). The deadline is checked between lines, so a line that
// trickles in can hold the thread for libupsclient's wait per read; memory
// and CPU stay bounded all the same.
template <typename Entry>
ListOutcome ReadList(UPSCONN_t* conn, size_t numq, const char** query, Entry entry) {
  const int64_t deadline = RealMs() + kListDeadlineMs;
  if (upscli_list_start(conn, numq, query) != 0) return ListOutcome::Refused;
  size_t entries = 0;
  size_t bytes = 0;
  size_t numa = 0;
  char** items = nullptr;
  int more;
  while ((more = upscli_list_next(conn, numq, query, &numa, &items)) == 1) {
    for (size_t i = numq; i < numa; ++i) bytes += std::strlen(items[i]);
    if (++entries > kMaxListEntries || bytes > kMaxListBytes || RealMs() > deadline) {
      return ListOutcome::Broken;
    }
    entry(numa, items);
  }
  if (more < 0 || RealMs() > deadline) return ListOutcome::Broken;
  return ListOutcome::Complete;
}

// The problem of a reading in which upsd listed the variable name more than
// once; none when name is empty.
std::string RepeatProblem(const std::string& name) {
  if (name.empty()) return std::string();
  // A name is printable in upsd's protocol, but a stand-in may send anything.
  std::string shown;
  for (const char c : name.substr(0, 64)) {
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return "upsd listed " + shown + " twice; the first value is kept";
}

// Up to 80 bytes of what a peer said, with anything unprintable shown as '?'.
std::string Shown(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, 80)) {
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return shown;
}

// The words of the line that libupsclient parsed last, as the peer sent them.
std::string LastLine(const UPSCONN_t& conn) {
  std::string line;
  for (size_t i = 0; i < conn.pc_ctx.numargs && conn.pc_ctx.arglist != nullptr; ++i) {
    if (i > 0) line += ' ';
    line += conn.pc_ctx.arglist[i] != nullptr ? conn.pc_ctx.arglist[i] : "";
  }
  return Shown(line);
}

}  // namespace

ChangeSignal::ChangeSignal() : notifier(platform::CreateNotifier()) {}

ChangeSignal::~ChangeSignal() { platform::CloseNotifier(notifier); }

int ChangeSignal::Descriptor() const { return platform::NotifierDescriptor(notifier); }

void ChangeSignal::Raise() { platform::RaiseNotifier(notifier); }

void ChangeSignal::Drain() { platform::DrainNotifier(notifier); }

UpsConnection::UpsConnection(ConnectionSettings settings, ChangeSignal* signal)
    : settings(std::move(settings)),
      freshMs(std::max<int64_t>(kFreshMs, 3 * static_cast<int64_t>(this->settings.readPeriodMs))),
      signal(signal) {}

bool UpsConnection::Start() {
  // A platform thread never takes SIGPIPE, so a write of libupsclient to a
  // upsd that went away fails without ending the process. It is never
  // joined: the connection is never destroyed.
  platform::ThreadObject* thread = platform::StartThread(
      [](void* self) { static_cast<UpsConnection*>(self)->Run(); }, this);
  if (thread == nullptr) return false;
  platform::DetachThread(thread);
  return true;
}

int UpsConnection::Connect(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  if (linkUp) return kOk;
  // A connection that has worked is made again by the thread. Waiting for
  // that would cost the caller its whole bound whenever upsd takes TCP
  // connections but does not answer; the readiness code tells the rest.
  if (adopted && !refusedQuickly) return adoptedResult;
  const uint64_t ticket = ++requested;
  changed.notify_all();
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return linkUp || done >= ticket; });
  if (linkUp) return kOk;
  if (done >= ticket) return lastResult;
  return kErrConnect;
}

int UpsConnection::Readiness() {
  std::lock_guard<std::mutex> lock(mutex);
  return ReadinessLocked(ReportedMs());
}

int UpsConnection::ReadinessLocked(int64_t now) const {
  if (!linkUp || now - answeredMs >= freshMs) return kNoData;
  switch (answer) {
    case Answer::Variables:
      for (const auto& [name, value] : variables) {
        // Right after the driver (re)connects upsd reports WAIT until the
        // driver's first data is in.
        if (name == "ups.status") {
          return value == "WAIT" ? kDriverNotConnected : kReady;
        }
      }
      return kReady;
    case Answer::DriverNotConnected:
      return kDriverNotConnected;
    case Answer::None:
    case Answer::Stale:
      break;
  }
  return kNoData;
}

void UpsConnection::Snapshot(Reading* reading) {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = ReportedMs();
  reading->readiness = ReadinessLocked(now);
  reading->ageMs = answeredMs == 0 ? -1 : now - answeredMs;
  reading->version = version;
  reading->upsName = upsName;
  reading->description = description;
  reading->problem = problem;
  if (linkUp && now - answeredMs >= freshMs) {
    // Told from the first moment, not once libupsclient gives up waiting.
    reading->problem = "upsd has not answered for " + std::to_string(freshMs / 1000) +
                       " s (is it frozen or overloaded?)";
  }
  reading->variables = variables;
}

uint64_t UpsConnection::Version() {
  std::lock_guard<std::mutex> lock(mutex);
  return version;
}

void UpsConnection::ChangedLocked() {
  ++version;
  if (signal != nullptr) signal->Raise();
}

void UpsConnection::SetProblemLocked(const std::string& text) {
  if (problem == text) return;
  problem = text;
  ChangedLocked();
}

int UpsConnection::Value(const char* const* names, size_t count, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < count; ++i) {
    for (const auto& [name, value] : variables) {
      if (name != names[i]) continue;
      const size_t length = value.size() < size - 1 ? value.size() : size - 1;
      std::memcpy(buffer, value.data(), length);
      buffer[length] = '\0';
      return kOk;
    }
  }
  return kErrNoValue;
}

void UpsConnection::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  const int64_t period = settings.readPeriodMs;
  int64_t nextRetryMs = 0;
  int64_t nextReadMs = 0;
  for (;;) {
    const int64_t now = RealMs();
    if (!linkUp) {
      const bool asked = requested > done;
      const bool retrying = adopted || settings.keepConnecting;
      if (!asked && !(retrying && now >= nextRetryMs)) {
        if (retrying) {
          changed.wait_for(lock, std::chrono::milliseconds(nextRetryMs - now));
        } else {
          changed.wait(lock);
        }
        continue;
      }
      const uint64_t attempt = requested;
      lock.unlock();
      bool reached = false;
      const int result = Open(&reached);
      const int64_t ended = RealMs();
      lock.lock();
      done = attempt > done ? attempt : done;
      lastResult = result;
      // upsd took the connection but did not answer as it should: still the
      // upsd of a kept connection, which readiness reports as 303.
      adoptedResult = reached && result == kErrConnect ? kOk : result;
      refusedQuickly = !reached && ended - now < kQuickFailureMs;
      if (result == kOk) {
        // The first reading put the link up (and the problem is its own).
        nextReadMs = now + period;
      } else {
        SetProblemLocked(openProblem);
        nextRetryMs = ended + kRetryIntervalMs;
      }
      changed.notify_all();
      continue;
    }
    if (now < nextReadMs) {
      changed.wait_for(lock, std::chrono::milliseconds(nextReadMs - now));
      continue;
    }
    lock.unlock();
    const bool kept = Read(false);
    lock.lock();
    nextReadMs = now + period;
    if (!kept) {
      linkUp = false;
      answer = Answer::None;
      adoptedResult = kOk;
      refusedQuickly = false;
      SetProblemLocked("the connection to upsd was lost; connecting again");
      nextRetryMs = 0;  // upsd may be back already, as after a restart
    }
  }
}

int UpsConnection::Open(bool* reached) {
  timeval timeout{};
  timeout.tv_sec = kConnectTimeoutUs / 1000000;
  timeout.tv_usec = kConnectTimeoutUs % 1000000;
  // A plain connection: asking for SSL would make libupsclient print.
  const int64_t started = RealMs();
  *reached = upscli_tryconnect(&conn, settings.host.c_str(), settings.port, 0, &timeout) == 0;
  if (!*reached) {
    const int error = upscli_upserror(&conn);
    const int sysError = conn.syserrno;
    upscli_disconnect(&conn);
    if (error == UPSCLI_ERR_NOSUCHHOST) {
      openProblem = "upsd was not reached: the host name is not known (check the host)";
    } else {
      const std::string why = sysError != 0                  ? std::strerror(sysError)
                              : RealMs() - started >= 900     ? "no answer within 1 s"
                                                              : "the connection failed";
      openProblem = "upsd was not reached: " + why +
                    " (check that upsd runs and listens on this host and port)";
    }
    return kErrConnect;
  }
  if (!settings.user.empty() &&
      (!Say("USERNAME", settings.user) || !Say("PASSWORD", settings.password))) {
    Close();
    openProblem = "upsd refused the login (check the user and the password)";
    return kErrConnect;
  }

  // Find the UPS: the named one, else the first listed. The list is read to
  // its end in any case, or the connection goes out of step.
  const char* query[] = {"UPS"};
  std::string found, foundDescription, others;
  const int64_t asked = RealMs();
  const ListOutcome listed = ReadList(&conn, 1, query, [&](size_t numa, char** items) {
    if (numa < 2) return;
    if (found.empty() && (settings.upsName.empty() || settings.upsName == items[1])) {
      found = items[1];
      if (numa >= 3) foundDescription = items[2];
    } else if (others.size() < 200) {
      others += (others.empty() ? "" : ", ") + Shown(items[1]);
    }
  });
  if (listed == ListOutcome::Complete && found.empty()) {
    Close();
    openProblem = others.empty()
                      ? "upsd serves no UPS (check its ups.conf)"
                      : "upsd does not serve a UPS named " + Shown(settings.upsName) +
                            "; it serves " + others + " (check the UPS name)";
    return kErrUnknownUps;
  }
  if (listed != ListOutcome::Complete) {
    const int error = upscli_upserror(&conn);
    const bool open = upscli_fd(&conn) >= 0;
    const std::string said = LastLine(conn);
    const std::string upsdError = upscli_strerror(&conn);
    Close();
    if (listed == ListOutcome::Refused && open &&
        (error == UPSCLI_ERR_PROTOCOL || error == UPSCLI_ERR_PARSE)) {
      // It answered, but not as upsd does: another server on this port.
      openProblem = "what answers on this port is not a upsd: it said \"" + said +
                    "\" (check the port)";
      return kErrConnect;
    }
    if (listed == ListOutcome::Refused && open) {
      // upsd's own error to LIST UPS.
      openProblem = "upsd refused to list its UPSes: " + upsdError +
                    " (check upsd.conf and upsd.users)";
      return kErrUnknownUps;
    }
    if (listed == ListOutcome::Broken) {
      openProblem = "upsd sent a list of its UPSes beyond the bounds or cut it off";
    } else if (RealMs() - asked >= 4000) {
      openProblem = "upsd took the connection but did not list its UPSes within 5 s "
                    "(is it frozen or overloaded?)";
    } else {
      openProblem = "what answers on this port closed the connection without answering as "
                    "upsd does (check the port)";
    }
    return kErrConnect;
  }
  pickedName = found;
  pickedDescription = foundDescription;
  // The first reading, so that a caller that connected finds fresh data.
  if (!Read(true)) {
    Close();
    openProblem = "upsd did not answer the first reading; connecting again";
    return kErrConnect;
  }
  return kOk;
}

bool UpsConnection::Say(const std::string& command, const std::string& value) {
  // The value goes quoted, with upsd's escapes, so that no byte of it can end
  // the line or start another command.
  std::string line = command + " \"";
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += "\"\n";
  char answer[256];
  return upscli_sendline(&conn, line.c_str(), line.size()) == 0 &&
         upscli_readline(&conn, answer, sizeof answer) == 0 && std::strncmp(answer, "OK", 2) == 0;
}

bool UpsConnection::Read(bool opening) {
  const char* query[] = {"VAR", pickedName.c_str()};
  std::vector<std::pair<std::string, std::string>> read;
  // A name listed again keeps its first value, so that every reader of the
  // reading (the readiness, Value, the records of upswatch) sees one value
  // per name, the one upsd gave first.
  std::set<std::string, std::less<>> names;
  std::string repeated;  // the first name listed again, for the problem
  const ListOutcome listed = ReadList(&conn, 2, query, [&](size_t numa, char** items) {
    if (numa < 4) return;
    if (!names.emplace(items[2]).second) {
      if (repeated.empty()) repeated = items[2];
      return;
    }
    read.emplace_back(items[2], items[3]);
  });
  if (listed == ListOutcome::Broken) {
    // Whatever follows is out of step; a server that breaks the bounds is
    // given a fresh connection later, as after any loss.
    Close();
    return false;
  }

  const bool ok = listed == ListOutcome::Complete;
  const int64_t now = ReportedMs();
  // Once libupsclient has closed its socket it reports every later call as
  // "driver not connected" too; only an open socket makes that code upsd's.
  if (!ok && upscli_fd(&conn) < 0) {
    Close();
    return false;
  }
  const int error = ok ? 0 : upscli_upserror(&conn);
  if (error == UPSCLI_ERR_UNKNOWNUPS) {
    // upsd came back with another set of UPSes: connect again to pick anew.
    Close();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  answeredMs = now;
  Answer latest = Answer::Variables;
  if (!ok) latest = error == UPSCLI_ERR_DRVNOTCONN ? Answer::DriverNotConnected : Answer::Stale;
  std::string said = ok ? RepeatProblem(repeated)
                     : latest == Answer::DriverNotConnected
                         ? "the driver is not connected to upsd (is the UPS's driver running?)"
                         : "upsd reports the data as stale (the driver gets no answer from the UPS)";
  if (ok && said.empty()) {
    for (const auto& [name, value] : read) {
      if (name == "ups.status" && value == "WAIT") {
        said = "the driver has not given upsd its first data (ups.status WAIT; is the UPS's "
               "driver running?)";
      }
    }
  }
  if (!opening && latest == answer && (!ok || read == variables) && said == problem) return true;
  answer = latest;
  if (ok) variables.swap(read);
  problem.swap(said);
  if (opening) {
    // The link goes up with its first reading, under one lock: a snapshot
    // taken between the two would show the new data as stale (303), and the
    // next one as a recovery that never happened.
    linkUp = true;
    adopted = true;
    upsName = pickedName;
    description = pickedDescription;
  }
  ChangedLocked();
  return true;
}

void UpsConnection::Close() {
  upscli_disconnect(&conn);
}

}  // namespace ups_reading
