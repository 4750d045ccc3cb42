#include "upsd_control.h"

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
// upsclient.h uses uint16_t without including <stdint.h>.
#include <upsclient.h>

#include "platform/secret_file.h"
#include "upswatch/protocol.h"

namespace upsguard {

namespace {
constexpr long kConnectTimeoutS = 2;
UPSCONN_t* Conn(void* conn) { return static_cast<UPSCONN_t*>(conn); }
}  // namespace

UpsdControl::~UpsdControl() { Close(); }

void UpsdControl::Close() {
  if (conn == nullptr) return;
  if (open) {
    std::string answer;
    Exchange("LOGOUT", &answer);
  }
  upscli_disconnect(Conn(conn));
  delete Conn(conn);
  conn = nullptr;
  open = false;
}

bool UpsdControl::Exchange(const std::string& line, std::string* answer) {
  const std::string sent = line + "\n";
  char buffer[512];
  if (upscli_sendline(Conn(conn), sent.c_str(), sent.size()) != 0 ||
      upscli_readline(Conn(conn), buffer, sizeof buffer) != 0) {
    *answer = upscli_strerror(Conn(conn));
    return false;
  }
  *answer = buffer;
  while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
  return answer->rfind("OK", 0) == 0;
}

bool UpsdControl::Login(const std::string& key, const std::string& user,
                        const std::string& password, std::string* error) {
  Close();
  upswatch::UpsAddress address;
  if (!upswatch::ParseUpsAddress(key, &address) || address.host.empty()) {
    *error = "'" + key + "' is not a UPS key (name@host:port)";
    return false;
  }
  std::string host = address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const uint16_t port = address.port == 0 ? 3493 : static_cast<uint16_t>(address.port);
  conn = new UPSCONN_t{};
  struct timeval timeout {kConnectTimeoutS, 0};
  if (upscli_tryconnect(Conn(conn), host.c_str(), port, 0, &timeout) != 0) {
    *error = "cannot reach upsd at " + host + ":" + std::to_string(port) + " (" +
             upscli_strerror(Conn(conn)) + "): is it running, and listening there?";
    Close();
    return false;
  }
  std::string answer;
  std::string secret = "PASSWORD " + password;
  const bool ok = Exchange("USERNAME " + user, &answer) && Exchange(secret, &answer) &&
                  Exchange("LOGIN " + address.name, &answer);
  platform::WipeSecret(&secret);
  if (!ok) {
    *error = "upsd at " + host + ":" + std::to_string(port) + " refused the login of " + user +
             " to " + address.name + " (" + answer +
             "): check upsd.users (the password, an 'upsmon primary' or 'upsmon secondary' line) and the UPS's name";
    Close();
    return false;
  }
  open = true;
  ups = address.name;
  return true;
}

bool UpsdControl::SetFsd(std::string* error) {
  if (!open) {
    *error = "not logged in to upsd";
    return false;
  }
  std::string answer;
  if (!Exchange("FSD " + ups, &answer)) {
    *error = "upsd refused FSD for " + ups + " (" + answer +
             "): the user needs 'upsmon primary' in upsd.users";
    return false;
  }
  return true;
}

int UpsdControl::NumLogins() {
  if (!open) return -1;
  std::string answer;
  const std::string line = "GET NUMLOGINS " + ups + "\n";
  char buffer[512];
  if (upscli_sendline(Conn(conn), line.c_str(), line.size()) != 0 ||
      upscli_readline(Conn(conn), buffer, sizeof buffer) != 0) {
    return -1;
  }
  // "NUMLOGINS <ups> <n>"
  const char* last = strrchr(buffer, ' ');
  if (strncmp(buffer, "NUMLOGINS ", 10) != 0 || last == nullptr) return -1;
  return atoi(last + 1);
}

}  // namespace upsguard

namespace upsguard {

namespace {
struct Delivery {
  std::weak_ptr<bool> alive;
  const UpsdWorker::Done* done;
  UpsdWorker::Outcome outcome;
};
}  // namespace

UpsdWorker::UpsdWorker(std::string key, std::string user, std::string password, Done done)
    : key(std::move(key)),
      user(std::move(user)),
      password(std::move(password)),
      done(std::move(done)),
      owner(platform::CurrentThreadId()) {
  thread = platform::StartThread(Main, this);
}

UpsdWorker::~UpsdWorker() {
  *alive = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread != nullptr) platform::JoinThread(thread);
  platform::WipeSecret(&password);
}

void UpsdWorker::SetFsd() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    fsdWanted = true;
  }
  wake.notify_all();
}

void UpsdWorker::CountLogins() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    loginsWanted = true;
  }
  wake.notify_all();
}

void UpsdWorker::Hold() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
  }
  wake.notify_all();
}

void UpsdWorker::Main(void* context) { static_cast<UpsdWorker*>(context)->Run(); }

void UpsdWorker::Deliver(void* context, uint32_t events) {
  auto* delivery = static_cast<Delivery*>(context);
  const std::shared_ptr<bool> live = delivery->alive.lock();
  if (events != platform::kTaskDropped && live && *live) (*delivery->done)(delivery->outcome);
  delete delivery;
}

void UpsdWorker::Run() {
  UpsdControl control;
  bool heldSaid = false, heldWas = false;
  std::string heldError;
  auto deliver = [this](const Outcome& outcome) {
    auto* delivery = new Delivery{alive, &done, outcome};
    if (!platform::PostTask(owner, Deliver, delivery)) delete delivery;
  };
  for (;;) {
    bool fsd = false, logins = false, hold = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto wanted = [this] { return stopping || fsdWanted || loginsWanted; };
      // A held session is looked at every kHoldRetryMs: upsd may have
      // dropped it (restarted, or the connection lost).
      if (holding && heldSaid) {
        wake.wait_for(lock, std::chrono::milliseconds(kHoldRetryMs), wanted);
      } else {
        wake.wait(lock, [this, &wanted] { return wanted() || holding; });
      }
      if (stopping) return;
      fsd = fsdWanted;
      logins = loginsWanted && !fsd;
      hold = holding;
      fsdWanted = false;
      if (logins) loginsWanted = false;
    }
    if (hold && !fsd && !logins) {
      Outcome outcome;
      outcome.held = true;
      // GET NUMLOGINS is the cheapest question that shows the session lives.
      if (control.LoggedIn() && control.NumLogins() < 0) control.Close();
      // A login again after a lost session is told too: upsd had lost it.
      const bool fresh = !control.LoggedIn() && control.Login(key, user, password, &outcome.error);
      outcome.loggedIn = control.LoggedIn();
      if (!heldSaid || fresh || outcome.loggedIn != heldWas || outcome.error != heldError) {
        heldSaid = true;
        heldWas = outcome.loggedIn;
        heldError = outcome.error;
        deliver(outcome);
      }
      continue;
    }
    Outcome outcome;
    outcome.fsdTried = fsd;
    if (fsd) {
      outcome.loggedIn = control.LoggedIn() || control.Login(key, user, password, &outcome.error);
      outcome.fsdSet = outcome.loggedIn && control.SetFsd(&outcome.error);
    } else {
      outcome.loggedIn = control.LoggedIn();
      outcome.logins = control.NumLogins();
    }
    deliver(outcome);
  }
}

}  // namespace upsguard
