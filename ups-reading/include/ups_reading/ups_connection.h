#pragma once

// upsclient.h uses the fixed-width types, time_t and struct timeval without
// including their headers.
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include <upsclient.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "ups_reading/readiness.h"

namespace ups_reading {

constexpr uint16_t kDefaultPort = 3493;

// What names a UPS and how it is read.
struct ConnectionSettings {
  std::string host;
  uint16_t port = kDefaultPort;
  std::string upsName;          // empty: the first UPS that upsd lists
  uint32_t readPeriodMs = 1000;  // between two readings
  // Sent as USERNAME and PASSWORD after each connect when user is not empty.
  std::string user;
  std::string password;
  // Connect, and connect again after each failure, without being asked.
  bool keepConnecting = false;
};

// A counter of changes that a thread can wait on with a thread queue's
// watch: a platform notifier, readable while changes are unseen.
class ChangeSignal {
 public:
  ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;
  ~ChangeSignal();

  bool IsValid() const { return notifier != nullptr; }
  // -1 when not valid; the signal keeps it open.
  int Descriptor() const;
  void Raise();
  // Makes the descriptor unreadable again; the caller then looks at what
  // changed.
  void Drain();

 private:
  platform::NotifierObject* notifier = nullptr;
};

// The problem of a connection before its first attempt has ended.
inline constexpr const char* kNoAnswerYet = "no answer from upsd yet";

// One copy of what is known about a UPS, taken under the connection's lock.
struct Reading {
  int readiness = 0;        // 301, 302 or 303 (readiness.h)
  int64_t ageMs = -1;       // since upsd last answered a reading (platform clock); -1: never
  uint64_t version = 0;     // counts changes of what upsd answered
  std::string upsName;      // as upsd lists it; empty before the first connect
  std::string description;  // upsd's description of the UPS
  std::string problem;      // why the latest attempt or reading failed; empty when none
  std::vector<std::pair<std::string, std::string>> variables;  // in upsd's order
};

class ServerLink;

// What changes a snapshot without a change of what upsd answered: enough to
// tell whether a snapshot taken earlier is still the one Snapshot would give
// (all but the age).
struct Glance {
  uint64_t version = 0;
  int readiness = 0;
  bool late = false;  // connected, but upsd has not answered within the freshness bound
  bool operator==(const Glance&) const = default;
};

// The reading of one UPS through upsd on one host and port. The UPSes of one
// server (the same host, port, login and read period) are read over one
// persistent connection by one thread, the server's link: it connects when
// asked (or at once, with keepConnecting), lists the server's UPSes once per
// connection, asks for every UPS's variables each read period in one write
// and reads the answers, in order, into each UPS's snapshot, and, once a
// connection has worked, reconnects by itself whenever it is lost. Callers only read the snapshot,
// under a lock that the thread never holds across a network call, so they
// never wait on upsd. Each UPS keeps its own readiness and problem: a UPS
// that upsd does not know, or whose driver is gone, is that UPS's problem
// alone; only what befalls the connection (upsd not reached, frozen, gone)
// is every UPS's of the server.
//
// upsd answers a request at once from what its drivers last gave it (the
// data, DATA-STALE or DRIVER-NOT-CONNECTED), and in order, so one UPS cannot
// hold the others of its server; a frozen upsd holds them all, as it would
// over connections of their own. A server that sends one UPS's list beyond
// the bounds, or too slowly, can hold the others for that one list: that UPS
// is then read over a connection and thread of its own.
//
// Ages and readiness go by the platform's clock (platform/clock.h), which a
// test may step; the thread's schedule (read period, reconnects, the bounds
// of a connect and a list) stays on the real clock, so it reads on under a
// stepped one.
//
// Objects are never destroyed: the thread may be inside a blocking
// libupsclient call at any moment, and a library that holds them is linked so
// that it is never unmapped.
class UpsConnection {
 public:
  // signal, when given, is raised whenever what upsd answered changes (and
  // must live as long as the connection).
  explicit UpsConnection(ConnectionSettings settings, ChangeSignal* signal = nullptr);
  UpsConnection(const UpsConnection&) = delete;
  UpsConnection& operator=(const UpsConnection&) = delete;

  // Joins the link of its server, starting the link's thread when it is the
  // first; false when that thread cannot be started. Call once.
  bool Start();

  // Asks for a connection and waits for it at most timeoutMs. kOk (0) when
  // connected to upsd and the UPS exists there; kErrConnect or
  // kErrUnknownUps (readiness.h) otherwise. Once a connection has worked it
  // returns at once: 0 while connected, or while upsd takes TCP connections
  // but does not answer as it should (Readiness() then says 303), else the
  // result of the thread's latest attempt to connect again. Only when that
  // attempt was refused at once does it ask for another and wait.
  int Connect(uint32_t timeoutMs);

  // The readiness code: 301, 302 or 303 (readiness.h).
  int Readiness();

  // Copies the first of the named variables that the latest good reading
  // holds into buffer (size bytes, size > 0), cut to fit and NUL-terminated.
  // kOk; kErrNoValue, buffer untouched, when none is there.
  int Value(const char* const* names, size_t count, char* buffer, size_t size);

  // Everything at once. The version alone is cheaper: a caller that saw it
  // before has nothing new to copy. A glance also tells a caller that kept
  // an earlier snapshot whether it still stands but for its age.
  void Snapshot(Reading* reading);
  uint64_t Version();
  Glance Look();

  const ConnectionSettings& Settings() const { return settings; }

 private:
  friend class ServerLink;

  // What upsd said to the latest reading.
  enum class Answer {
    None,                // no answer yet, or the connection is lost
    Variables,           // the variables arrived
    DriverNotConnected,  // upsd is there, its driver is not
    Stale,               // upsd is there, its data is old or unusable
  };

  // Under mutex: the readiness code at time now.
  int ReadinessLocked(int64_t now) const;
  // Under mutex: records a change of what upsd answered.
  void ChangedLocked();
  // Under mutex: what went wrong, for whoever looks at a snapshot.
  void SetProblemLocked(const std::string& text);

  const ConnectionSettings settings;
  const int64_t freshMs;  // an answer older than this means upsd is gone
  ChangeSignal* const signal;

  // Touched only by the thread of the link that reads this UPS.
  std::string pickedName;  // the UPS picked at the latest connect
  std::string pickedDescription;
  int64_t nextRetryMs = 0;  // when to connect again (real clock)
  size_t answerBytes = 0;   // of upsd's latest answer to its reading; 0: none yet

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  ServerLink* link = nullptr;  // the link that reads this UPS; set by Start
  bool linkUp = false;      // connected, and the UPS exists
  bool adopted = false;     // connected once: reconnect without being asked
  uint64_t requested = 0;   // connect attempts asked for
  uint64_t done = 0;        // attempts finished (the number of the latest)
  int lastResult = 0;       // result of attempt number `done`
  // What Connect answers at once for an adopted connection that is down: OK
  // while upsd was reached (it stopped answering, or answered beyond the
  // bounds), else the result of the latest attempt.
  int adoptedResult = 0;
  bool refusedQuickly = false;  // the latest attempt failed at once, before any answer
  Answer answer = Answer::None;
  int64_t answeredMs = 0;   // when upsd last answered a reading (platform::MonotonicMs)
  uint64_t version = 0;
  std::string upsName, description;
  // Set in every state but a good reading, from the start.
  std::string problem = kNoAnswerYet;
  std::vector<std::pair<std::string, std::string>> variables;  // latest good reading
};

}  // namespace ups_reading
