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

// One persistent connection to upsd on one host and port, for one UPS, kept
// by a thread of its own. The thread does all the network I/O: it connects
// when asked (or at once, with keepConnecting), reads the UPS's variables
// every read period into a snapshot, and, once a connection has worked,
// reconnects by itself whenever it is lost. Callers only read the snapshot,
// under a lock that the thread never holds across a network call, so they
// never wait on upsd.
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

  // Starts the thread; false when it cannot be started.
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
  // before has nothing new to copy.
  void Snapshot(Reading* reading);
  uint64_t Version();

  const ConnectionSettings& Settings() const { return settings; }

 private:
  // What upsd said to the latest reading.
  enum class Answer {
    None,                // no answer yet, or the connection is lost
    Variables,           // the variables arrived
    DriverNotConnected,  // upsd is there, its driver is not
    Stale,               // upsd is there, its data is old or unusable
  };

  void Run();
  // Thread only. Connects, logs in, finds the UPS and makes the first reading.
  // *reached: the TCP connect worked, so a failure came from upsd itself.
  int Open(bool* reached);
  // Thread only. Sends one command and expects "OK"; false otherwise.
  bool Say(const std::string& command, const std::string& value);
  // Thread only. One reading; false when the connection is lost. opening:
  // the first reading of a connection, which puts the link up with it.
  bool Read(bool opening);
  // Thread only. Closes the socket and frees libupsclient's buffers.
  void Close();
  // Under mutex: the readiness code at time now.
  int ReadinessLocked(int64_t now) const;
  // Under mutex: records a change of what upsd answered.
  void ChangedLocked();
  // Under mutex: what went wrong, for whoever looks at a snapshot.
  void SetProblemLocked(const std::string& text);

  const ConnectionSettings settings;
  const int64_t freshMs;  // an answer older than this means upsd is gone
  ChangeSignal* const signal;

  // Touched by the thread only.
  UPSCONN_t conn{};
  std::string pickedName;  // the UPS picked at the latest connect
  std::string pickedDescription;
  std::string openProblem;  // why the latest Open failed, and what to do

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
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
