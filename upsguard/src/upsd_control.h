#pragma once

#include <cstdint>
#include <string>

// The primary's own session with the upsd of a UPS: logged in as a primary
// user, it sets FSD (which upsd latches, so that plain upsmon secondaries
// follow) and counts the logins that are left (NUMLOGINS). Separate from the
// reading of UPSes, which UPSWatch does; the calls wait on the caller's
// thread, each bounded by the connect time-out and libupsclient's 5 s per
// answer (loopback answers in well under a millisecond).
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
