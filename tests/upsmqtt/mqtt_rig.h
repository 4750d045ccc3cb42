#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"

struct mosquitto;

// What the tests of upsmqtt run against: a real mosquitto on free ports of
// 127.0.0.1 with a configuration and folder of its own, and subscribers
// that are real MQTT clients (libmosquitto with its own thread, in the test
// process only).
namespace mqtttest {

// Safety nets only: bounds that a working system never comes near.
constexpr uint32_t kLimitMs = 20000;

// A free TCP port of 127.0.0.1 (bound, read and released).
uint16_t FreePort();

// A throwaway certificate authority and what it signs, made with openssl
// in dir: ca.pem, server.pem/server.key (for 127.0.0.1 and localhost),
// and other-ca.pem, a CA that signed nothing here.
bool MakeCertificates(const std::string& dir, std::string* why);

class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  // Starts mosquitto on a plain listener (and a TLS one with the files of
  // MakeCertificates in tlsDir when given), without persistence, and waits
  // until it takes connections. False with the reason in Why().
  bool Start(const std::string& tlsDir = "");
  // Ends it (SIGTERM); starts it again on the same ports.
  bool Stop();
  bool StartAgain() { return Launch(); }
  // SIGKILL, frozen or not: its connections end without a goodbye.
  bool Kill();
  bool Restart() { return Stop() && Launch(); }
  // SIGSTOP and SIGCONT: a broker that stops reading, and one that goes on.
  bool Freeze();
  bool Thaw();

  uint16_t Port() const { return port; }
  uint16_t TlsPort() const { return tlsPort; }
  const std::string& Why() const { return why; }
  std::string Log() const;

 private:
  bool Launch();
  std::string root, why, tlsDir;
  uint16_t port = 0, tlsPort = 0;
  e2e::Background process;
};

struct Message {
  std::string topic, payload;
  bool retained = false;
};

class Subscriber {
 public:
  // Connects to 127.0.0.1:port and subscribes to each pattern (QoS 1);
  // Ready() says whether the subscriptions were granted.
  Subscriber(uint16_t port, const std::vector<std::string>& patterns);
  ~Subscriber();
  bool Ready();

  std::vector<Message> Messages();
  // Waits until done holds for what came, at most limitMs.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               uint32_t limitMs = kLimitMs);
  // The latest message of a topic; false when none came.
  bool Latest(const std::string& topic, Message* message);
  size_t Count(const std::string& topic);
  // Publishes (QoS 1) and waits for the broker's acknowledgement.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);

  // From the library's thread.
  void Deliver(Message message);
  void Granted();
  void Acked();

 private:
  struct mosquitto* mosq = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Message> messages;  // guarded by lock
  int granted = 0;                // guarded by lock
  int acked = 0;                  // guarded by lock
  size_t wanted = 0;
};

// The resident memory of a process, in KiB; -1 when it cannot be read.
long RssKiB(pid_t pid);

}  // namespace mqtttest
