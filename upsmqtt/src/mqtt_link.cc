#include "mqtt_link.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_queue.h"

namespace upsmqtt {

namespace {

constexpr uint32_t kTimerMs = 100;
// A broker that takes this long to accept a session is not answering.
constexpr uint64_t kConnectLimitMs = 10000;
// At the end, the last words get this long to leave.
constexpr int kFlushLimitMs = 1000;

bool LibraryReady() {
  static const bool ready = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ready;
}

std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttLink::MqttLink(LinkSettings settings, LinkHooks* hooks)
    : settings(std::move(settings)), hooks(hooks) {}

MqttLink::~MqttLink() {
  *alive = nullptr;
  Unwatch();
  if (timer != 0) platform::StopTimer(timer);
  if (mosq != nullptr) mosquitto_destroy(mosq);
}

bool MqttLink::Start(std::string* error) {
  if (!LibraryReady()) {
    *error = "libmosquitto cannot be set up (mosquitto_lib_init failed)";
    return false;
  }
  timer = platform::StartTimer(kTimerMs, &MqttLink::OnTimer, this);
  if (timer == 0) {
    *error = "no timer for the broker connection (thread queue)";
    return false;
  }
  started = true;
  Attempt();
  return true;
}

void MqttLink::Attempt() {
  lastLibraryError.clear();
  mosq = mosquitto_new(settings.clientId.c_str(), true, this);
  if (mosq == nullptr) {
    Lost("libmosquitto has no memory for a client");
    return;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                       settings.mqttVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq, &MqttLink::OnConnectC);
  mosquitto_disconnect_callback_set(mosq, &MqttLink::OnDisconnectC);
  mosquitto_publish_callback_set(mosq, &MqttLink::OnPublishC);
  mosquitto_message_callback_set(mosq, &MqttLink::OnMessageC);
  mosquitto_log_callback_set(mosq, &MqttLink::OnLogC);
  int rc = MOSQ_ERR_SUCCESS;
  if (!settings.willTopic.empty()) {
    rc = mosquitto_will_set(mosq, settings.willTopic.c_str(), 7, "offline", 1, true);
  }
  if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty()) {
    rc = mosquitto_username_pw_set(mosq, settings.user.c_str(), settings.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
    rc = mosquitto_tls_set(mosq, settings.tlsCa.c_str(), nullptr,
                           settings.tlsCert.empty() ? nullptr : settings.tlsCert.c_str(),
                           settings.tlsKey.empty() ? nullptr : settings.tlsKey.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost("the TLS files are refused (" + Reason(rc) + "): check --tls-ca, --tls-cert, --tls-key");
      return;
    }
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // Resolves the name and starts the TCP connect without waiting for it.
    rc = mosquitto_connect_async(mosq, settings.host.c_str(), settings.port,
                                 static_cast<int>(settings.keepaliveS));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost("cannot connect to " + settings.host + ":" + std::to_string(settings.port) + " (" +
         Reason(rc) + ")");
    return;
  }
  nextAttemptMs = platform::MonotonicMs() + kConnectLimitMs;  // the attempt's limit meanwhile
  Rewatch();
}

void MqttLink::Lost(const std::string& why) {
  Unwatch();
  std::vector<std::pair<uint64_t, InFlight*>> kept;
  for (auto& [mid, message] : inFlight) {
    (void)mid;
    if (message.keep) kept.push_back({message.order, &message});
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> unacked;
  for (auto& [order, message] : kept) {
    (void)order;
    unacked.push_back({std::move(message->topic), std::move(message->payload)});
  }
  inFlight.clear();
  queuedBytes = 0;
  roomWanted = false;
  roomToTell = false;
  messagesToTell.clear();
  if (mosq != nullptr) {
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
  connected = false;
  told = false;
  nextAttemptMs = platform::MonotonicMs() + retryMs;
  retryMs = std::min(retryMs * 2, kMaxRetryMs);
  std::string reason = why;
  if (!lastLibraryError.empty()) reason += ": " + lastLibraryError;
  hooks->OnDisconnected(reason);
  for (const auto& [topic, payload] : unacked) hooks->OnUnacked(topic, payload);
}

// The library holds locks of its own while it runs a callback, and a
// publish takes them in another order: what a callback tells the owner, who
// publishes in answer, goes by a task of this thread instead.
void MqttLink::Defer() {
  if (deferred) return;
  auto* token = new std::shared_ptr<MqttLink*>(alive);
  if (!platform::PostTask(platform::CurrentThreadId(), &MqttLink::RunDeferred, token)) {
    delete token;
    return;
  }
  deferred = true;
}

void MqttLink::RunDeferred(void* context, uint32_t events) {
  auto* token = static_cast<std::shared_ptr<MqttLink*>*>(context);
  MqttLink* link = **token;
  delete token;
  if (link == nullptr || (events & platform::kTaskDropped) != 0) return;
  link->deferred = false;
  if (link->sessionToTell != 0) {
    const bool same = link->connected && link->sessionToTell == link->sessions;
    link->sessionToTell = 0;
    if (same) {
      link->told = true;
      link->hooks->OnConnected();
    }
  }
  std::vector<Received> messages;
  messages.swap(link->messagesToTell);
  for (const Received& message : messages) {
    link->hooks->OnMessage(message.topic, message.payload, message.retained);
  }
  if (link->roomToTell) {
    link->roomToTell = false;
    link->hooks->OnRoom();
  }
}

void MqttLink::Unwatch() {
  if (watch != 0) platform::UnwatchDescriptor(watch);
  watch = 0;
  watchedFd = -1;
  watchedEvents = 0;
}

void MqttLink::Rewatch() {
  if (mosq == nullptr) return;
  const int fd = mosquitto_socket(mosq);
  const uint32_t events =
      platform::kWatchReadable | (mosquitto_want_write(mosq) ? platform::kWatchWritable : 0);
  if (fd == watchedFd && events == watchedEvents) return;
  Unwatch();
  if (fd < 0) return;
  watch = platform::WatchDescriptor(fd, events, &MqttLink::OnSocket, this);
  if (watch != 0) {
    watchedFd = fd;
    watchedEvents = events;
  }
}

void MqttLink::AfterIo(int rc, const char* what) {
  if (mosq == nullptr) return;
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost(std::string(what) + " (" + Reason(rc) + ")");
    return;
  }
  Rewatch();
}

void MqttLink::OnSocket(void* self, uint32_t events) {
  MqttLink* link = static_cast<MqttLink*>(self);
  if (link->mosq == nullptr) return;
  if (events & (platform::kWatchReadable | platform::kWatchHangUp | platform::kWatchError)) {
    const int rc = mosquitto_loop_read(link->mosq, 1);
    link->AfterIo(rc, link->connected ? "the broker connection was lost"
                                      : "the broker did not accept the connection");
    if (link->mosq == nullptr) return;
  }
  if (events & platform::kWatchWritable) {
    const int rc = mosquitto_loop_write(link->mosq, 1);
    link->AfterIo(rc, "the broker connection was lost");
  }
}

void MqttLink::OnTimer(void* self, uint32_t) {
  MqttLink* link = static_cast<MqttLink*>(self);
  if (!link->started) return;
  const uint64_t now = platform::MonotonicMs();
  if (link->mosq == nullptr) {
    if (now >= link->nextAttemptMs) link->Attempt();
    return;
  }
  if (!link->connected && now >= link->nextAttemptMs) {
    link->Lost("the broker did not answer within " + std::to_string(kConnectLimitMs / 1000) + " s");
    return;
  }
  link->AfterIo(mosquitto_loop_misc(link->mosq), "the broker stopped answering");
}

void MqttLink::OnConnectC(struct mosquitto*, void* self, int rc) {
  MqttLink* link = static_cast<MqttLink*>(self);
  if (rc != 0) {
    // Refused: the reason stands until the instance is ended after this
    // callback, by the read that called it.
    link->lastLibraryError = std::string("the broker refused the connection: ") +
                             mosquitto_connack_string(rc) +
                             " (check --user, --password-file, --client-id)";
    return;
  }
  link->connected = true;
  link->retryMs = kFirstRetryMs;
  ++link->sessions;
  link->sessionToTell = link->sessions;
  link->Defer();
}

void MqttLink::OnDisconnectC(struct mosquitto*, void* self, int) {
  // Ended by the read or write that runs this; Lost follows there, through
  // the error code it returns.
  static_cast<MqttLink*>(self)->connected = false;
}

void MqttLink::OnPublishC(struct mosquitto*, void* self, int mid) {
  MqttLink* link = static_cast<MqttLink*>(self);
  const auto it = link->inFlight.find(mid);
  if (it == link->inFlight.end()) return;
  link->queuedBytes -= it->second.bytes;
  link->inFlight.erase(it);
  if (link->roomWanted && link->queuedBytes <= link->settings.maxQueuedBytes / 2) {
    link->roomWanted = false;
    link->roomToTell = true;
    link->Defer();
  }
}

void MqttLink::OnMessageC(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  MqttLink* link = static_cast<MqttLink*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  const std::string payload(
      static_cast<const char*>(message->payload),
      message->payload == nullptr ? 0 : static_cast<size_t>(message->payloadlen));
  link->messagesToTell.push_back({message->topic, payload, message->retain});
  link->Defer();
}

void MqttLink::OnLogC(struct mosquitto*, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
    static_cast<MqttLink*>(self)->lastLibraryError = text;
  }
}

MqttLink::Sent MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain,
                                 bool keepUntilAcked) {
  if (mosq == nullptr || !Connected()) return Sent::NotConnected;
  const size_t bytes = topic.size() + payload.size() + 16;
  if (queuedBytes != 0 && queuedBytes + bytes > settings.maxQueuedBytes) {
    roomWanted = true;
    return Sent::NoRoom;
  }
  int mid = 0;
  const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return Sent::NotConnected;
    return Sent::Failed;
  }
  // The acknowledgement may have come already (it never does inside the
  // call, which only writes); the entry is made before any read.
  InFlight& entry = inFlight[mid];
  entry.bytes = bytes;
  entry.keep = keepUntilAcked;
  entry.order = ++published;
  if (keepUntilAcked) {
    entry.topic = topic;
    entry.payload = payload;
  }
  queuedBytes += bytes;
  Rewatch();
  return Sent::Queued;
}

bool MqttLink::Subscribe(const std::string& pattern) {
  if (mosq == nullptr || !Connected()) return false;
  const bool ok = mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
  Rewatch();
  return ok;
}

void MqttLink::Stop(const std::string& lastWords) {
  started = false;
  if (mosq != nullptr && connected) {
    if (!settings.willTopic.empty()) {
      mosquitto_publish(mosq, nullptr, settings.willTopic.c_str(),
                        static_cast<int>(lastWords.size()), lastWords.data(), 1, true);
    }
    mosquitto_disconnect(mosq);
    // What is still queued gets a moment to leave; the program is ending.
    const uint64_t until = platform::MonotonicMs() + kFlushLimitMs;
    while (mosq != nullptr && mosquitto_want_write(mosq) && platform::MonotonicMs() < until) {
      struct pollfd entry = {mosquitto_socket(mosq), POLLOUT, 0};
      if (entry.fd < 0 || poll(&entry, 1, 50) < 0) break;
      if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  Unwatch();
  if (timer != 0) platform::StopTimer(timer);
  timer = 0;
  if (mosq != nullptr) mosquitto_destroy(mosq);
  mosq = nullptr;
  connected = false;
  told = false;
}

}  // namespace upsmqtt
