// A plain NATS client in the test itself: it publishes what a hostile or
// forged peer would, and subscribes where it should not, beside the library.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ipctest {

// The constructor connects, and two library callbacks then fill the state: OnMessage appends to
// received and OnError counts refusals. Both get this object's address as their closure, so it
// must stay where it is, and copying is deleted.
class RawNats {
 public:
  struct Login {
    std::string user;
    std::string password;
    std::string caFile;  // TLS when given
  };

  explicit RawNats(const std::string& url, const Login& login = {}) {
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return;
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetErrorHandler(options, OnError, this);
    // No reconnecting: once the connection is lost it stays closed, and later calls on it fail.
    natsOptions_SetMaxReconnect(options, 0);
    if (!login.user.empty()) {
      natsOptions_SetUserInfo(options, login.user.c_str(), login.password.c_str());
    }
    if (!login.caFile.empty()) {
      natsOptions_SetSecure(options, true);
      natsOptions_LoadCATrustedCertificates(options, login.caFile.c_str());
    }
    if (natsConnection_Connect(&connection, options) != NATS_OK) connection = nullptr;
    // The connection works on its own copy of the options, so these are freed whether or not
    // connecting succeeded.
    natsOptions_Destroy(options);
  }
  ~RawNats() {
    // Subscriptions go before the connection they belong to.
    for (natsSubscription* s : subscriptions) {
      natsSubscription_Unsubscribe(s);
      natsSubscription_Destroy(s);
    }
    if (connection != nullptr) natsConnection_Destroy(connection);
  }
  RawNats(const RawNats&) = delete;
  RawNats& operator=(const RawNats&) = delete;

  bool Connected() const { return connection != nullptr; }

  // The flush waits up to 5 s for the server's answer, so true means the server has handled the
  // message. A publish refused for lack of permission can still return true; it shows in
  // Refusals(), perhaps a little later, because OnError runs on a library thread.
  bool Publish(const std::string& subject, const std::vector<uint8_t>& bytes) {
    return natsConnection_Publish(connection, subject.c_str(), bytes.data(),
                                  static_cast<int>(bytes.size())) == NATS_OK &&
           natsConnection_FlushTimeout(connection, 5000) == NATS_OK;
  }

  // A request as SvcNodeExists makes it: the answer's bytes, or "" with
  // *status telling why there is none.
  std::string Request(const std::string& subject, const std::string& payload,
                      natsStatus* status, int64_t timeoutMs = 5000) {
    natsMsg* reply = nullptr;
    *status = natsConnection_Request(&reply, connection, subject.c_str(), payload.data(),
                                     static_cast<int>(payload.size()), timeoutMs);
    std::string answer;
    // No reply, as on a timeout, leaves the answer empty. An empty reply does too, so only *status
    // tells them apart.
    if (reply != nullptr) {
      answer.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
      natsMsg_Destroy(reply);
    }
    return answer;
  }

  // Collects what arrives on subject.
  bool Subscribe(const std::string& subject) {
    natsSubscription* subscription = nullptr;
    if (natsConnection_Subscribe(&subscription, connection, subject.c_str(), OnMessage, this) !=
        NATS_OK) {
      return false;
    }
    // Stored before the flush, so that the destructor releases it even when the flush fails.
    subscriptions.push_back(subscription);
    return natsConnection_FlushTimeout(connection, 5000) == NATS_OK;
  }

  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> hold(mutex);
    return received;
  }

  // How many times the server refused something of this client's.
  int Refusals() const { return refusals.load(); }

 private:
  // The callback owns msg: it copies the bytes under the lock that Received() takes, then destroys
  // msg.
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<RawNats*>(closure);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->received.emplace_back(data, data + natsMsg_GetDataLength(msg));
    }
    natsMsg_Destroy(msg);
  }
  static void OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    if (status == NATS_NOT_PERMITTED) static_cast<RawNats*>(closure)->refusals.fetch_add(1);
  }

  natsConnection* connection = nullptr;
  std::vector<natsSubscription*> subscriptions;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> received;
  std::atomic<int> refusals{0};
};

}  // namespace ipctest
