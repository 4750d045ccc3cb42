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

namespace ups_agent {

// One persistent connection to upsd on one host and port, for one UPS, kept
// by a thread of its own. The thread does all the network I/O: it connects
// when asked, reads the UPS's variables about once a second into a snapshot,
// and, once a connection has worked, reconnects by itself whenever it is
// lost. Callers only read the snapshot, under a lock that the thread never
// holds across a network call, so they never wait on upsd.
//
// Objects are made once per address and never destroyed: the thread may be
// inside a blocking libupsclient call at any moment, and the library is
// linked so that it is never unmapped.
class UpsConnection {
 public:
  // upsName empty: the first UPS that upsd lists.
  UpsConnection(std::string host, uint16_t port, std::string upsName);
  UpsConnection(const UpsConnection&) = delete;
  UpsConnection& operator=(const UpsConnection&) = delete;

  // Starts the thread; false when it cannot be started.
  bool Start();

  // Asks for a connection and waits for it at most timeoutMs. 0 (UPS_AGENT_OK)
  // when connected to upsd and the UPS exists there; UPS_AGENT_ERR_CONNECT or
  // UPS_AGENT_ERR_UNKNOWN_UPS otherwise. Once a connection has worked it
  // returns at once: 0 while connected, or while upsd takes TCP connections
  // but does not answer as it should (Readiness() then says 303), else the
  // result of the thread's latest attempt to connect again. Only when that
  // attempt was refused at once does it ask for another and wait.
  int Connect(uint32_t timeoutMs);

  // The readiness code: 301, 302 or 303 (see agent_api.h).
  int Readiness();

  // Copies the first of the named variables that the latest good reading
  // holds into buffer (size bytes, size > 0), cut to fit and NUL-terminated.
  // UPS_AGENT_ERR_NO_VALUE, buffer untouched, when none is there.
  int Value(const char* const* names, size_t count, char* buffer, size_t size);

  bool Matches(const std::string& host, uint16_t port, const std::string& upsName) const;

 private:
  // What upsd said to the latest reading.
  enum class Answer {
    None,                // no answer yet, or the connection is lost
    Variables,           // the variables arrived
    DriverNotConnected,  // upsd is there, its driver is not
    Stale,               // upsd is there, its data is old or unusable
  };

  void Run();
  // Thread only. Connects, finds the UPS and makes the first reading.
  // *reached: the TCP connect worked, so a failure came from upsd itself.
  int Open(bool* reached);
  // Thread only. One reading; false when the connection is lost.
  bool Read();
  // Thread only. Closes the socket and frees libupsclient's buffers.
  void Close();

  const std::string host;
  const uint16_t port;
  const std::string upsSetting;

  // Touched by the thread only.
  UPSCONN_t conn{};
  std::string upsName;  // the UPS picked at the latest connect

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
  int64_t answeredMs = 0;   // when upsd last answered a reading (monotonic)
  std::vector<std::pair<std::string, std::string>> variables;  // latest good reading
};

// Milliseconds on a monotonic clock.
int64_t NowMs();

}  // namespace ups_agent
