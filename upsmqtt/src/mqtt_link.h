#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// One connection to an MQTT broker through libmosquitto, run on the calling
// thread's queue: the socket is watched there (readable, and writable while
// the library has bytes to send), keepalives and reconnects go by a timer of
// the same queue, and every callback of the library runs inside those
// deliveries; what a callback finds reaches the hooks by a task posted to
// the same thread, outside the library's call. No thread of the library's;
// nothing here locks.
namespace upsmqtt {

struct LinkSettings {
  std::string host;
  uint16_t port = 1883;
  std::string clientId;
  int mqttVersion = 4;  // 4: 3.1.1, 5: 5
  uint32_t keepaliveS = 30;
  bool tls = false;
  std::string tlsCa, tlsCert, tlsKey;
  std::string user, password;
  std::string willTopic;  // retained "offline" when the connection is lost
  size_t maxQueuedBytes = 1024 * 1024;
};

// What the link tells its owner, on the queue's thread.
class LinkHooks {
 public:
  virtual ~LinkHooks() = default;
  // The broker accepted the session: subscribe and publish from here on.
  virtual void OnConnected() = 0;
  // The session ended (or an attempt failed); why is for a log line. A new
  // attempt follows on its own.
  virtual void OnDisconnected(const std::string& why) = 0;
  virtual void OnMessage(const std::string& topic, const std::string& payload, bool retained) = 0;
  // Room came back after a Publish was refused for want of it.
  virtual void OnRoom() = 0;
  // A message handed over was not acknowledged before the session ended
  // (only those published with keepUntilAcked): its topic and payload, to
  // be given again.
  virtual void OnUnacked(const std::string& topic, const std::string& payload) = 0;
};

class MqttLink {
 public:
  // hooks outlives the link.
  MqttLink(LinkSettings settings, LinkHooks* hooks);
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;
  // Ends the session without its will (Stop first for a clean "offline").
  ~MqttLink();

  // Starts the timer and the first connection attempt, on the calling
  // thread's queue. False with the reason in *error when the library or
  // the timer cannot be set up (a failed connection is no failure: it is
  // retried with a growing pause, up to kMaxRetryMs).
  bool Start(std::string* error);
  // Publishes payload retained as lastWords on the will's topic when
  // connected, then disconnects and stops every watch and the timer.
  void Stop(const std::string& lastWords);

  enum class Sent { Queued, NoRoom, NotConnected, Failed };
  // Hands a QoS 1 message to the library: Queued; NoRoom when the bytes not
  // yet acknowledged would pass maxQueuedBytes (OnRoom follows once half of
  // them went); NotConnected outside a session; Failed when the library
  // refuses it (a topic it cannot take). keepUntilAcked keeps a copy until
  // the broker acknowledges it, for OnUnacked.
  Sent Publish(const std::string& topic, const std::string& payload, bool retain,
               bool keepUntilAcked);
  // A QoS 1 subscription in the current session: false outside one.
  bool Subscribe(const std::string& pattern);

  // In a session whose start the hooks were told of (OnConnected).
  bool Connected() const { return connected && told; }
  size_t QueuedBytes() const { return queuedBytes; }
  uint64_t Sessions() const { return sessions; }

  static constexpr uint32_t kFirstRetryMs = 250;
  static constexpr uint32_t kMaxRetryMs = 5000;

  // The library's callbacks, in C; each finds the link in its user data.
  static void OnConnectC(struct mosquitto*, void* self, int rc);
  static void OnDisconnectC(struct mosquitto*, void* self, int rc);
  static void OnPublishC(struct mosquitto*, void* self, int mid);
  static void OnMessageC(struct mosquitto*, void* self, const struct mosquitto_message* message);
  static void OnLogC(struct mosquitto*, void* self, int level, const char* text);
  static void OnSocket(void* self, uint32_t events);
  static void RunDeferred(void* token, uint32_t events);
  static void OnTimer(void* self, uint32_t events);

 private:
  struct InFlight {
    size_t bytes = 0;
    bool keep = false;
    uint64_t order = 0;  // of publishing, for giving the kept ones back in order
    std::string topic, payload;
  };

  struct Received {
    std::string topic, payload;
    bool retained = false;
  };

  void Defer();                       // posts the task that tells what the callbacks found
  void Attempt();                     // a new instance and its connect
  void Lost(const std::string& why);  // ends the instance, schedules the next attempt
  void Rewatch();                     // the socket's watch as the library wants it
  void Unwatch();
  void AfterIo(int rc, const char* what);

  const LinkSettings settings;
  LinkHooks* const hooks;
  struct mosquitto* mosq = nullptr;
  bool started = false;
  bool connected = false;  // the broker accepted the session
  bool told = false;       // and OnConnected has been called for it
  bool roomWanted = false;
  uint64_t timer = 0;
  uint64_t watch = 0;
  int watchedFd = -1;
  uint32_t watchedEvents = 0;
  uint64_t nextAttemptMs = 0;
  uint32_t retryMs = kFirstRetryMs;
  uint64_t sessions = 0;
  size_t queuedBytes = 0;
  uint64_t published = 0;
  std::map<int, InFlight> inFlight;  // by message id
  std::string lastLibraryError;      // the library's latest error line, for the reason
  // What the callbacks found, told by the posted task; alive is cleared
  // when the link goes, so that a task still waiting finds no link.
  std::shared_ptr<MqttLink*> alive = std::make_shared<MqttLink*>(this);
  bool deferred = false;
  uint64_t sessionToTell = 0;
  bool roomToTell = false;
  std::vector<Received> messagesToTell;
};

}  // namespace upsmqtt
