#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread.h"
#include "platform/thread_queue.h"

// The primary's own session with the upsd of a UPS: logged in as a primary
// user, it sets FSD (which upsd latches, so that plain upsmon secondaries
// follow) and counts the logins that are left (NUMLOGINS). Separate from the
// reading of UPSes, which UPSWatch does. The calls wait on the caller's
// thread, each bounded by the connect time-out and libupsclient's 5 s per
// answer: the guard makes them on UpsdWorker's thread.
namespace upsguard {

class UpsdControl {
 public:
  UpsdControl() = default;
  UpsdControl(const UpsdControl&) = delete;
  UpsdControl& operator=(const UpsdControl&) = delete;
  ~UpsdControl();  // logs out and closes

  // Connects to the UPS's upsd (key name@host:port) and logs in with user
  // and password (the password is not kept). True when logged in; false
  // with *error saying what upsd answered and what to check.
  bool Login(const std::string& key, const std::string& user, const std::string& password,
             std::string* error);
  // FSD on the logged-in UPS: true when upsd answered OK FSD-SET.
  bool SetFsd(std::string* error);
  // upsd's logins to the UPS, this session's included; -1 when not known.
  int NumLogins();
  bool LoggedIn() const { return open; }
  void Close();

 private:
  bool Exchange(const std::string& line, std::string* answer);
  void* conn = nullptr;  // UPSCONN_t, owned
  bool open = false;
  std::string ups;
};

}  // namespace upsguard

namespace upsguard {

// An UpsdControl on a thread of its own, so that a slow or frozen upsd
// never holds up the node's thread (its orders, its reports): the node asks,
// the worker answers by a task posted to the node's thread.
class UpsdWorker {
 public:
  struct Outcome {
    bool fsdTried = false;  // an answer to SetFsd (else to CountLogins or Hold)
    bool held = false;      // an answer to Hold: loggedIn tells, error says why not
    bool fsdSet = false;
    bool loggedIn = false;
    std::string error;      // why FSD was not set
    int logins = -1;        // CountLogins: upsd's logins to the UPS, this one's included
  };
  using Done = std::function<void(const Outcome&)>;

  // For the UPS key, logged in as user. done runs on the calling thread,
  // which must have a thread queue and outlive the worker. The password is
  // kept (for the login) and wiped when the worker goes.
  UpsdWorker(std::string key, std::string user, std::string password, Done done);
  UpsdWorker(const UpsdWorker&) = delete;
  UpsdWorker& operator=(const UpsdWorker&) = delete;
  // Ends the thread once its call in progress returns (bounded by the
  // connect time-out and libupsclient's 5 s per answer); answers not yet
  // delivered are dropped.
  ~UpsdWorker();

  bool Started() const { return thread != nullptr; }
  // Logs in (once) and sets FSD; answered with fsdTried.
  void SetFsd();
  // Counts the logins; a request while one waits is the same request.
  void CountLogins();
  // Logs in, as a secondary does, and keeps the session until the worker
  // goes (LOGOUT then), so that a primary counting NUMLOGINS waits for this
  // machine. A lost session is logged in again every kHoldRetryMs. Each
  // login and each change of the error is answered with held.
  void Hold();
  static constexpr uint32_t kHoldRetryMs = 2000;

 private:
  static void Main(void* context);
  static void Deliver(void* context, uint32_t events);
  void Run();

  const std::string key, user;
  std::string password;
  const Done done;
  const platform::ThreadId owner;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  bool stopping = false;
  bool fsdWanted = false;
  bool loginsWanted = false;
  bool holding = false;
  platform::ThreadObject* thread = nullptr;
};

}  // namespace upsguard
