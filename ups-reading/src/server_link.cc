#include "server_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"
#include "ups_reading/readiness.h"

namespace ups_reading {

namespace {

constexpr int64_t kRetryIntervalMs = 1000;  // between reconnects of a lost connection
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

// Bounds of one line of a list, and of the wait for any byte of an answer
// (as libupsclient's own).
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int kReadWaitMs = 5000;

// upsd writes each answer in many small writes, and a thread that waits for
// the next byte wakes for each. So once its requests are sent the thread
// sleeps until most of what their answers came to the time before is in (the
// socket's low-water mark), waking about once per round instead of once per
// UPS; an answer that came out shorter costs at most kGatherMs, a wait on the
// first byte as before follows.
constexpr size_t kMaxLowWater = 64 * 1024;
constexpr int kGatherMs = 50;

bool SetLowWater(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

const char* const kLostProblem = "the connection to upsd was lost; connecting again";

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
  Broken,    // beyond a bound: the connection is out of step
  CutOff,    // the connection failed inside the list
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
  if (more < 0) return ListOutcome::CutOff;
  if (RealMs() > deadline) return ListOutcome::Broken;
  return ListOutcome::Complete;
}

// Up to `limit` bytes of what a peer said, with anything unprintable shown
// as '?'. A name is printable in upsd's protocol, but a stand-in may send
// anything.
std::string Shown(const std::string& text, size_t limit = 80) {
  std::string shown;
  for (const char c : text.substr(0, limit)) {
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return shown;
}

// The problem of a reading in which upsd listed the variable name more than
// once; none when name is empty.
std::string RepeatProblem(const std::string& name) {
  if (name.empty()) return std::string();
  return "upsd listed " + Shown(name, 64) + " twice; the first value is kept";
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

// Splits a line of upsd's protocol into its words: blanks part them, double
// quotes hold blanks within one, and a backslash takes the byte after it as
// it is. The words' strings are reused, so that a reading like the one
// before allocates nothing. False when a quote is left open.
bool SplitWords(std::string_view line, std::vector<std::string>* words, size_t* count) {
  size_t n = 0;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) ++n;
      inWord = false;
      continue;
    }
    if (!inWord) {
      if (words->size() <= n) words->emplace_back();
      (*words)[n].clear();
      inWord = true;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    (*words)[n] += c;
  }
  if (inWord) ++n;
  *count = n;
  return !quoted;
}

// Never destroyed: the links' threads outlive every static destructor.
struct Registry {
  std::mutex mutex;
  std::vector<ServerLink*> links;  // guarded by mutex
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

ServerLink::ServerLink(const ConnectionSettings& settings, bool alone)
    : host(settings.host),
      port(settings.port),
      user(settings.user),
      password(settings.password),
      readPeriodMs(settings.readPeriodMs),
      alone(alone) {}

bool ServerLink::Serves(const ConnectionSettings& settings) const {
  return !alone && settings.host == host && settings.port == port && settings.user == user &&
         settings.password == password && settings.readPeriodMs == readPeriodMs;
}

bool ServerLink::Join(UpsConnection* connection) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ServerLink* link = nullptr;
  for (ServerLink* one : registry.links) {
    if (one->Serves(connection->settings)) link = one;
  }
  const bool made = link == nullptr;
  if (made) link = new (std::nothrow) ServerLink(connection->settings, false);
  if (link == nullptr) return false;
  {
    std::lock_guard<std::mutex> member(connection->mutex);
    connection->link = link;
  }
  if (!link->Add(connection)) {
    std::lock_guard<std::mutex> member(connection->mutex);
    connection->link = nullptr;
    if (made) delete link;  // its thread never started
    return false;
  }
  if (made) registry.links.push_back(link);
  return true;
}

bool ServerLink::Add(UpsConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!started) {
    // A platform thread never takes SIGPIPE, so a write of libupsclient to a
    // upsd that went away fails without ending the process. It is never
    // joined: the link is never destroyed.
    platform::ThreadObject* thread =
        platform::StartThread([](void* self) { static_cast<ServerLink*>(self)->Run(); }, this);
    if (thread == nullptr) return false;
    platform::DetachThread(thread);
    started = true;
  }
  members.push_back(connection);
  ++wakes;
  woken.notify_all();
  return true;
}

void ServerLink::Wake() {
  std::lock_guard<std::mutex> lock(mutex);
  ++wakes;
  woken.notify_all();
}

void ServerLink::Run() {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  for (;;) {
    std::vector<UpsConnection*> current;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = members;
      seen = wakes;
    }
    const int64_t now = RealMs();
    // Who is to be connected now, and when the thread is next due.
    std::vector<UpsConnection*> attach;
    std::vector<uint64_t> attempts;
    bool anyUp = false;
    int64_t dueMs = kNever;
    for (UpsConnection* member : current) {
      std::lock_guard<std::mutex> lock(member->mutex);
      if (member->linkUp) {
        anyUp = true;
        continue;
      }
      const bool asked = member->requested > member->done;
      const bool retrying = member->adopted || member->settings.keepConnecting;
      if (asked || (retrying && now >= member->nextRetryMs)) {
        attach.push_back(member);
        attempts.push_back(member->requested);
      } else if (retrying) {
        dueMs = std::min(dueMs, member->nextRetryMs);
      }
    }
    if (!attach.empty()) {
      // The first to come up start the rounds; later ones join them.
      if (!anyUp) nextReadMs = now + readPeriodMs;
      Attach(attach, attempts, now);
      continue;
    }
    if (anyUp && now >= nextReadMs) {
      ReadRound(current);
      nextReadMs = now + readPeriodMs;
      continue;
    }
    if (anyUp) dueMs = std::min(dueMs, nextReadMs);
    std::unique_lock<std::mutex> lock(mutex);
    if (dueMs == kNever) {
      woken.wait(lock, [&] { return wakes != seen; });
    } else {
      woken.wait_for(lock, std::chrono::milliseconds(dueMs - now), [&] { return wakes != seen; });
    }
  }
}

void ServerLink::Attach(const std::vector<UpsConnection*>& attach,
                        const std::vector<uint64_t>& attempts, int64_t startedMs) {
  // Bytes nobody asked for would put libupsclient's answers out of step.
  if (open && inboxStart != inbox.size()) Close();
  bool reached = open;
  std::string problem;
  int result = open ? kOk : OpenServer(&reached, &problem);

  // The server's UPSes, listed once for all. The list is read to its end in
  // any case, or the connection goes out of step.
  std::vector<std::pair<std::string, std::string>> listed;
  if (result == kOk) {
    const char* query[] = {"UPS"};
    const int64_t asked = RealMs();
    ListOutcome outcome = ReadList(&conn, 1, query, [&](size_t numa, char** items) {
      if (numa < 2 || listed.size() >= kMaxListEntries) return;
      listed.emplace_back(items[1], numa >= 3 ? items[2] : "");
    });
    // More than the list, which nobody asked for: out of step.
    if (outcome == ListOutcome::Complete && conn.readidx < conn.readlen) {
      outcome = ListOutcome::Broken;
    }
    if (outcome != ListOutcome::Complete) {
      const int error = upscli_upserror(&conn);
      const bool stillOpen = upscli_fd(&conn) >= 0;
      const std::string said = LastLine(conn);
      const std::string upsdError = upscli_strerror(&conn);
      result = kErrConnect;
      if (outcome == ListOutcome::Refused && stillOpen &&
          (error == UPSCLI_ERR_PROTOCOL || error == UPSCLI_ERR_PARSE)) {
        // It answered, but not as upsd does: another server on this port.
        problem = "what answers on this port is not a upsd: it said \"" + said +
                  "\" (check the port)";
      } else if (outcome == ListOutcome::Refused && stillOpen) {
        // upsd's own error to LIST UPS.
        problem = "upsd refused to list its UPSes: " + upsdError +
                  " (check upsd.conf and upsd.users)";
        result = kErrUnknownUps;
      } else if (outcome != ListOutcome::Refused) {
        problem = "upsd sent a list of its UPSes beyond the bounds or cut it off";
      } else if (RealMs() - asked >= 4000) {
        problem = "upsd took the connection but did not list its UPSes within 5 s "
                  "(is it frozen or overloaded?)";
      } else {
        problem = "what answers on this port closed the connection without answering as "
                  "upsd does (check the port)";
      }
      // Whatever went wrong holds for every member; a connection that failed
      // is every connected member's loss.
      Close();
      LoseEveryUp();
    }
  }

  bool anyUp = false;
  for (size_t i = 0; i < attach.size(); ++i) {
    UpsConnection* member = attach[i];
    if (result != kOk) {
      Finish(member, attempts[i], result, reached, RealMs() - startedMs, problem);
      continue;
    }
    if (!open) break;  // closed under the ones left: they try again at once
    // The named UPS, else the first listed.
    const std::string& wanted = member->settings.upsName;
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) {
      return wanted.empty() || entry.first == wanted;
    });
    if (found == listed.end()) {
      std::string others;
      for (const auto& [name, description] : listed) {
        if (others.size() >= 200) break;
        others += (others.empty() ? "" : ", ") + Shown(name);
      }
      Finish(member, attempts[i], kErrUnknownUps, true, RealMs() - startedMs,
             others.empty() ? "upsd serves no UPS (check its ups.conf)"
                            : "upsd does not serve a UPS named " + Shown(wanted) +
                                  "; it serves " + others + " (check the UPS name)");
      continue;
    }
    member->pickedName = found->first;
    member->pickedDescription = found->second;
    // The first reading, so that a caller that connected finds fresh data.
    const ReadOutcome outcome = Ask({member}) ? Read(member, true) : ReadOutcome::Lost;
    if (outcome == ReadOutcome::Kept) {
      anyUp = true;
      Finish(member, attempts[i], kOk, true, RealMs() - startedMs, std::string());
      continue;
    }
    Finish(member, attempts[i], kErrConnect, true, RealMs() - startedMs,
           "upsd did not answer the first reading; connecting again");
    if (outcome == ReadOutcome::Broken) Separate(member);
    if (outcome == ReadOutcome::Lost) LoseEveryUp();
  }
  if (open && !anyUp) {
    bool someUp = false;
    for (UpsConnection* member : Members()) someUp = someUp || UpHere(member);
    // A connection that reads nobody is not kept.
    if (!someUp) Close();
  }
}

void ServerLink::ReadRound(const std::vector<UpsConnection*>& current) {
  // One request for every UPS, answered in order: the answers of a round
  // come in a few reads, not in some for each UPS.
  std::vector<UpsConnection*> pending;
  for (UpsConnection* member : current) {
    if (UpHere(member)) pending.push_back(member);
  }
  while (!pending.empty()) {
    // Closed under the connected members by a list that broke its bounds:
    // they read on over a new connection, as if nothing happened.
    bool reached = false;
    std::string ignored;
    if ((!open && OpenServer(&reached, &ignored) != kOk) || !Ask(pending)) {
      LoseEveryUp();
      return;
    }
    size_t i = 0;
    for (; i < pending.size(); ++i) {
      UpsConnection* member = pending[i];
      const ReadOutcome outcome = Read(member, false);
      if (outcome == ReadOutcome::Lost) {
        LoseEveryUp();
        return;
      }
      if (outcome == ReadOutcome::Gone) {
        // upsd came back with another set of UPSes: connect again to pick
        // anew, over the same connection.
        Lose(member);
      }
      if (outcome == ReadOutcome::Broken) {
        Lose(member);
        Separate(member);
        break;  // the answers after it went with the connection
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(i + 1, pending.size())));
  }
}

int ServerLink::OpenServer(bool* reached, std::string* problem) {
  timeval timeout{};
  timeout.tv_sec = kConnectTimeoutUs / 1000000;
  timeout.tv_usec = kConnectTimeoutUs % 1000000;
  // A plain connection: asking for SSL would make libupsclient print.
  const int64_t started = RealMs();
  *reached = upscli_tryconnect(&conn, host.c_str(), port, 0, &timeout) == 0;
  if (!*reached) {
    const int error = upscli_upserror(&conn);
    const int sysError = conn.syserrno;
    upscli_disconnect(&conn);
    if (error == UPSCLI_ERR_NOSUCHHOST) {
      *problem = "upsd was not reached: the host name is not known (check the host)";
    } else {
      const std::string why = sysError != 0                  ? std::strerror(sysError)
                              : RealMs() - started >= 900     ? "no answer within 1 s"
                                                              : "the connection failed";
      *problem = "upsd was not reached: " + why +
                 " (check that upsd runs and listens on this host and port)";
    }
    return kErrConnect;
  }
  open = true;
  if (!user.empty() && (!Say("USERNAME", user) || !Say("PASSWORD", password))) {
    Close();
    *problem = "upsd refused the login (check the user and the password)";
    return kErrConnect;
  }
  return kOk;
}

bool ServerLink::Say(const std::string& command, const std::string& value) {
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

bool ServerLink::Ask(const std::vector<UpsConnection*>& asked) {
  // Bytes that nobody asked for put every later answer out of step.
  if (inboxStart != inbox.size()) {
    Close();
    return false;
  }
  inbox.clear();
  inboxStart = 0;
  std::string request;
  for (const UpsConnection* member : asked) {
    request += "LIST VAR ";
    const std::string& name = member->pickedName;
    // A name as upsd lists it is one plain word; a stand-in's may need quotes.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && c != '"' && c != '\\' && c != 0x7F;
    });
    if (plain) {
      request += name;
    } else {
      request += '"';
      for (const char c : name) {
        if (c == '"' || c == '\\') request += '\\';
        request += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
      }
      request += '"';
    }
    request += '\n';
  }
  const int fd = upscli_fd(&conn);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  awaitedBytes = 0;
  for (const UpsConnection* member : asked) awaitedBytes += member->answerBytes;
  receivedBytes = 0;
  return true;
}

ServerLink::LineResult ServerLink::NextLine(std::string_view* line) {
  const int fd = upscli_fd(&conn);
  for (;;) {
    const size_t end = inbox.find('\n', inboxStart);
    if (end != std::string::npos) {
      *line = std::string_view(inbox).substr(inboxStart, end - inboxStart);
      if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
      lineBytes += end + 1 - inboxStart;
      inboxStart = end + 1;
      return LineResult::Line;
    }
    if (inbox.size() - inboxStart > kMaxLineBytes) return LineResult::TooLong;
    // The line returned before is done with: its bytes may go.
    inbox.erase(0, inboxStart);
    inboxStart = 0;
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      inbox.append(chunk, static_cast<size_t>(n));
      receivedBytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return LineResult::Failed;
    }
    if (errno == EINTR) continue;
    pollfd entry{fd, POLLIN, 0};
    int waitMs = kReadWaitMs;
    if (awaitedBytes > receivedBytes) {
      const size_t missing = awaitedBytes - receivedBytes;
      // Most of it: the same answers may come out a little shorter.
      const int lowWater = static_cast<int>(std::min(missing - missing / 8, kMaxLowWater));
      awaitedBytes = 0;  // once per request
      if (lowWater > 1 && SetLowWater(fd, lowWater)) {
        const int gathered = poll(&entry, 1, kGatherMs);
        SetLowWater(fd, 1);
        if (gathered != 0) continue;  // in, or whatever failed, which the read tells
        waitMs -= kGatherMs;
      }
    }
    const int ready = poll(&entry, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return LineResult::Failed;  // no byte within the wait: frozen, or gone
  }
}

ServerLink::ReadOutcome ServerLink::Read(UpsConnection* member, bool opening) {
  using Answer = UpsConnection::Answer;
  const int64_t deadline = RealMs() + kListDeadlineMs;
  const size_t bytesBefore = lineBytes;
  const std::string& ups = member->pickedName;
  std::string_view line;
  size_t count = 0;
  // Reads and splits the next line; the outcome when that fails.
  auto next = [&](ReadOutcome* failed) {
    const LineResult got = NextLine(&line);
    if (got == LineResult::Line && SplitWords(line, &words, &count)) return true;
    *failed = got == LineResult::Failed ? ReadOutcome::Lost : ReadOutcome::Broken;
    Close();
    return false;
  };
  ReadOutcome failed = ReadOutcome::Lost;
  if (!next(&failed)) return failed;

  bool ok = false;
  Answer latest = Answer::Variables;
  // Only this thread writes the variables, so it reads them without the
  // lock. Most readings repeat the one before: they are compared as they
  // come, and copied only from the first difference on.
  const std::vector<std::pair<std::string, std::string>>& before = member->variables;
  bool same = true;
  size_t matched = 0;
  std::vector<std::pair<std::string, std::string>> read;
  // A name listed again keeps its first value, so that every reader of the
  // reading (the readiness, Value, the records of upswatch) sees one value
  // per name, the one upsd gave first.
  std::set<std::string, std::less<>> names;
  std::string repeated;  // the first name listed again, for the problem
  if (count >= 1 && words[0] == "ERR") {
    if (count >= 2 && words[1] == "UNKNOWN-UPS") return ReadOutcome::Gone;
    latest = count >= 2 && words[1] == "DRIVER-NOT-CONNECTED" ? Answer::DriverNotConnected
                                                              : Answer::Stale;
  } else if (count == 4 && words[0] == "BEGIN" && words[1] == "LIST" && words[2] == "VAR" &&
             words[3] == ups) {
    size_t entries = 0;
    size_t bytes = 0;
    for (;;) {
      if (!next(&failed)) return failed;
      if (count == 4 && words[0] == "END" && words[1] == "LIST" && words[2] == "VAR" &&
          words[3] == ups) {
        break;
      }
      // Whatever else comes inside the list (an error, another UPS's line)
      // puts the connection out of step.
      bool entry = count >= 2 && words[0] == "VAR" && words[1] == ups;
      for (size_t i = 2; entry && i < count; ++i) bytes += words[i].size();
      if (!entry || ++entries > kMaxListEntries || bytes > kMaxListBytes ||
          RealMs() > deadline) {
        Close();
        return ReadOutcome::Broken;
      }
      if (count < 4) continue;
      if (same) {
        if (matched < before.size() && before[matched].first == words[2] &&
            before[matched].second == words[3]) {
          ++matched;
          continue;
        }
        same = false;
        read.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(matched));
        for (const auto& [name, value] : read) names.insert(name);
      }
      if (!names.emplace(words[2]).second) {
        if (repeated.empty()) repeated = words[2];
        continue;
      }
      read.emplace_back(words[2], words[3]);
    }
    if (RealMs() > deadline) {
      Close();
      return ReadOutcome::Broken;
    }
    ok = true;
    // Ended early: the reading is the head of the one before.
    if (same && matched != before.size()) {
      same = false;
      read.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(matched));
    }
  } else {
    // Neither a list nor an error: not an answer to the request.
    Close();
    return ReadOutcome::Broken;
  }

  member->answerBytes = lineBytes - bytesBefore;
  const int64_t now = ReportedMs();
  std::lock_guard<std::mutex> lock(member->mutex);
  member->answeredMs = now;
  std::string said = ok ? RepeatProblem(repeated)
                     : latest == Answer::DriverNotConnected
                         ? "the driver is not connected to upsd (is the UPS's driver running?)"
                         : "upsd reports the data as stale (the driver gets no answer from the UPS)";
  const std::vector<std::pair<std::string, std::string>>& reading = same ? before : read;
  if (ok && said.empty()) {
    for (const auto& [name, value] : reading) {
      if (name == "ups.status" && value == "WAIT") {
        said = "the driver has not given upsd its first data (ups.status WAIT; is the UPS's "
               "driver running?)";
      }
    }
  }
  if (!opening && latest == member->answer && (!ok || same) && said == member->problem) {
    return ReadOutcome::Kept;
  }
  member->answer = latest;
  if (ok && !same) member->variables.swap(read);
  member->problem.swap(said);
  if (opening) {
    // The link goes up with its first reading, under one lock: a snapshot
    // taken between the two would show the new data as stale (303), and the
    // next one as a recovery that never happened.
    member->linkUp = true;
    member->adopted = true;
    member->upsName = member->pickedName;
    member->description = member->pickedDescription;
  }
  member->ChangedLocked();
  return ReadOutcome::Kept;
}

void ServerLink::Close() {
  upscli_disconnect(&conn);
  open = false;
  inbox.clear();
  inboxStart = 0;
  awaitedBytes = 0;
}

std::vector<UpsConnection*> ServerLink::Members() {
  std::lock_guard<std::mutex> lock(mutex);
  return members;
}

bool ServerLink::UpHere(UpsConnection* member) {
  std::lock_guard<std::mutex> lock(member->mutex);
  return member->link == this && member->linkUp;
}

void ServerLink::LoseEveryUp() {
  for (UpsConnection* member : Members()) {
    if (UpHere(member)) Lose(member);
  }
}

void ServerLink::Lose(UpsConnection* member) {
  std::lock_guard<std::mutex> lock(member->mutex);
  member->linkUp = false;
  member->answer = UpsConnection::Answer::None;
  member->adoptedResult = kOk;
  member->refusedQuickly = false;
  member->SetProblemLocked(kLostProblem);
  member->nextRetryMs = 0;  // upsd may be back already, as after a restart
  member->changed.notify_all();
}

void ServerLink::Finish(UpsConnection* member, uint64_t attempt, int result, bool reached,
                        int64_t elapsedMs, const std::string& problem) {
  std::lock_guard<std::mutex> lock(member->mutex);
  member->done = std::max(member->done, attempt);
  member->lastResult = result;
  // upsd took the connection but did not answer as it should: still the
  // upsd of a kept connection, which readiness reports as 303.
  member->adoptedResult = reached && result == kErrConnect ? kOk : result;
  member->refusedQuickly = !reached && elapsedMs < kQuickFailureMs;
  if (result != kOk) {
    member->SetProblemLocked(problem);
    member->nextRetryMs = RealMs() + kRetryIntervalMs;
  }
  member->changed.notify_all();
}

void ServerLink::Separate(UpsConnection* member) {
  if (alone) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (members.size() < 2) return;
  }
  auto* own = new (std::nothrow) ServerLink(member->settings, true);
  if (own == nullptr) return;
  std::unique_lock<std::mutex> lock(mutex);
  std::erase(members, member);
  lock.unlock();
  {
    std::lock_guard<std::mutex> memberLock(member->mutex);
    member->link = own;
  }
  if (own->Add(member)) {
    std::lock_guard<std::mutex> registryLock(TheRegistry().mutex);
    TheRegistry().links.push_back(own);
    return;
  }
  // No thread for it: it stays, and may hold the others again.
  delete own;
  {
    std::lock_guard<std::mutex> memberLock(member->mutex);
    member->link = this;
  }
  lock.lock();
  members.push_back(member);
}

}  // namespace ups_reading
