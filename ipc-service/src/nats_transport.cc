// The transport to other machines, over one NATS connection per process:
// the NATS module's side (see nats_module.h). Everything of the library it
// uses comes through the host it is given.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "export.h"
#include "local_node.h"
#include "nats_module.h"
#include "nats_options.h"
#include "remote_names.h"
#include "settings.h"
#include "transport.h"

namespace wqxipc {
namespace {

// The library's side, set once by the entry before anything else runs.
NatsHost host;
const Settings& HostSettings() { return *host.settings; }
std::string HostSystemName() { return host.systemName(); }

// What the library says of its connection goes to the program's standard
// error, once per event: nothing of it holds a secret.
void Report(const std::string& text) { std::fprintf(stderr, "wqxipc: %s\n", text.c_str()); }

// The client's own words for its last failure, or empty.
std::string LastError(natsConnection* connection) {
  const char* text = nullptr;
  natsConnection_GetLastError(connection, &text);
  return text != nullptr ? text : "";
}

// What the connection's callbacks say, made when the transport is. The
// client's threads call them until the process has ended, after exit has
// destroyed the settings and every static object: so this is made once,
// never freed, and holds copies of what the callbacks need.
struct ConnectionWords {
  std::string urls;         // printable: without user or password
  uint32_t reconnectMs = 0;
  std::mutex mutex;         // guards lastError
  std::string lastError;    // said once in a row
  ConnectionWords* older = nullptr;  // of a transport made before
};

ConnectionWords* Words(void* closure) { return static_cast<ConnectionWords*>(closure); }

// The words of every transport made, newest first: a plain pointer, which
// exit leaves alone (and which keeps them reachable for the leak checker).
std::atomic<ConnectionWords*> madeWords{nullptr};

// The connection's events, on the client's threads.
void OnConnected(natsConnection*, void* closure) {
  Report("connected to the NATS server at " + Words(closure)->urls);
}

void OnDisconnected(natsConnection* connection, void* closure) {
  std::string reason = LastError(connection);
  Report("lost the NATS server at " + Words(closure)->urls +
         (reason.empty() ? "" : " (" + reason + ")") + ": connecting again every " +
         std::to_string(Words(closure)->reconnectMs) + " ms");
}

void OnReconnected(natsConnection*, void* closure) {
  Report("connected to the NATS server at " + Words(closure)->urls + " again");
}

// The client gives up for good only when the server refused it (a wrong
// password given by a server that was restarted, say).
void OnClosed(natsConnection*, void* closure) {
  Report("the connection to the NATS server at " + Words(closure)->urls +
         " is closed for good: other machines stay out of reach until the program starts again");
}

// Errors that do not end the connection (a subject the permissions do not
// allow, messages dropped for a slow reader), each said once in a row.
void OnError(natsConnection* connection, natsSubscription*, natsStatus error, void* closure) {
  ConnectionWords* words = Words(closure);
  std::string text = std::string(natsStatus_GetText(error));
  std::string reason = LastError(connection);
  if (!reason.empty() && reason != text) text += ": " + reason;
  {
    std::lock_guard<std::mutex> hold(words->mutex);
    if (text == words->lastError) return;
    words->lastError = text;
  }
  Report("NATS: " + text);
}

// One node's subscription and what its callbacks need. Freed by the
// subscription's completion, once its last callback has returned.
struct Listening {
  std::weak_ptr<LocalNode> node;
  std::string name;
  natsSubscription* subscription = nullptr;
};

class NatsTransport : public RemoteTransport {
 public:
  // Connects (or, when the server is not there yet, starts connecting in the
  // background). Null when the settings cannot be applied.
  static NatsTransport* Make(const Settings& settings) {
    OptionsHolder holder;
    std::string problem;
    if (holder.options == nullptr) {
      Report("no memory for the NATS client's options: other machines are out of reach");
      return nullptr;
    }
    if (!ApplyNatsSettings(settings, HostSystemName(), holder.options, &problem)) {
      Report(problem + "; until then other machines are out of reach");
      return nullptr;
    }
    // Never freed: see ConnectionWords.
    auto* words = new ConnectionWords;
    words->urls = PrintableNatsUrls(settings);
    words->reconnectMs = settings.natsReconnectMs;
    words->older = madeWords.load();
    while (!madeWords.compare_exchange_weak(words->older, words)) {
    }
    if (natsOptions_SetDisconnectedCB(holder.options, OnDisconnected, words) != NATS_OK ||
        natsOptions_SetReconnectedCB(holder.options, OnReconnected, words) != NATS_OK ||
        natsOptions_SetClosedCB(holder.options, OnClosed, words) != NATS_OK ||
        natsOptions_SetErrorHandler(holder.options, OnError, words) != NATS_OK) {
      Report("the NATS client refused its callbacks: other machines are out of reach");
      return nullptr;
    }
    // One try first, whose outcome says why it failed: a server that
    // refuses this client says so only to a connection made in the
    // caller's call, a background one gives up without a reason.
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, holder.options);
    if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) {
      Report("the NATS server at " + PrintableNatsUrls(settings) + " refused this client (" +
             natsStatus_GetText(status) +
             "): check WQXIPC_NATS_USER and its password file, or the credentials, NKey or "
             "certificate that WQXIPC_NATS_* name; other machines are out of reach until the "
             "program starts again");
      if (connection != nullptr) natsConnection_Destroy(connection);
      return nullptr;
    }
    if (status != NATS_OK) {
      // Not there yet, or not answering: the client goes on trying in the
      // background.
      if (connection != nullptr) natsConnection_Destroy(connection);
      connection = nullptr;
      std::string reason = natsStatus_GetText(status);
      if (natsOptions_SetRetryOnFailedConnect(holder.options, true, OnConnected, words) !=
          NATS_OK) {
        Report("the NATS client cannot connect in the background: other machines are out of reach");
        return nullptr;
      }
      status = natsConnection_Connect(&connection, holder.options);
      if ((status != NATS_OK && status != NATS_NOT_YET_CONNECTED) || connection == nullptr) {
        Report("cannot start the NATS client for " + PrintableNatsUrls(settings) + " (" +
               natsStatus_GetText(status) + "): other machines are out of reach");
        if (connection != nullptr) natsConnection_Destroy(connection);
        return nullptr;
      }
      if (status == NATS_NOT_YET_CONNECTED) {
        Report("no NATS server answers at " + PrintableNatsUrls(settings) + " yet (" + reason +
               "): trying again every " + std::to_string(settings.natsReconnectMs) + " ms");
      }
    }
    return new NatsTransport(connection);
  }

  int Send(void* message, uint32_t length, const NodeAddress& target) override {
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) return 0;
    std::string here = HostSystemName();
    const auto* bytes = static_cast<const uint8_t*>(message);
    std::vector<uint8_t> qualified;
    if (QualifyForRemote(bytes, length, here, &qualified) == 0) return 0;
    const uint8_t* out = qualified.empty() ? bytes : qualified.data();
    uint64_t outLength = qualified.empty() ? length : qualified.size();
    int buffered = natsConnection_Buffered(connection);
    if (outLength > static_cast<uint64_t>(natsConnection_GetMaxPayload(connection)) ||
        buffered < 0 ||
        static_cast<uint64_t>(buffered) + outLength > HostSettings().sendLimitBytes) {
      return 0;
    }
    std::string subject = NodeSubject(target.system, here, target.node);
    if (natsConnection_Publish(connection, subject.c_str(), out, static_cast<int>(outLength)) !=
        NATS_OK) {
      return 0;
    }
    host.freeMessage(message);
    return 1;
  }

  // Asks the receiving library, which answers for its node itself; a
  // subject that no one listens on is answered by the server at once.
  bool Exists(const NodeAddress& target) override {
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) return false;
    std::string subject = NodeSubject(target.system, HostSystemName(), target.node);
    natsMsg* reply = nullptr;
    natsStatus status =
        natsConnection_Request(&reply, connection, subject.c_str(), target.node.data(),
                               static_cast<int>(target.node.size()),
                               HostSettings().natsProbeMs);
    bool found = status == NATS_OK && reply != nullptr && natsMsg_GetDataLength(reply) == 1 &&
                 natsMsg_GetData(reply)[0] == '1';
    if (reply != nullptr) natsMsg_Destroy(reply);
    return found;
  }

  void Flush(uint32_t waitMs) override {
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
      natsConnection_FlushTimeout(connection, waitMs);
    }
  }

  void NodeAdded(const std::shared_ptr<LocalNode>& node) override {
    ListenForListing();
    auto* listening = new Listening;
    listening->node = node;
    listening->name = node->name;
    std::string subject = NodeSubscription(HostSystemName(), node->name);
    if (natsConnection_Subscribe(&listening->subscription, connection, subject.c_str(),
                                 OnMessage, listening) != NATS_OK) {
      delete listening;
      return;
    }
    if (natsSubscription_SetOnCompleteCB(listening->subscription, OnComplete, listening) !=
        NATS_OK) {
      // Without the completion the closure's end is unknown: it is kept.
      natsSubscription_Unsubscribe(listening->subscription);
      natsSubscription_Destroy(listening->subscription);
      return;
    }
    // A node that was registered again under its name replaces the old
    // subscription.
    natsSubscription* replaced = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      natsSubscription*& slot = subscriptions[node->name];
      replaced = slot;
      slot = listening->subscription;
    }
    if (replaced != nullptr) Close(replaced);
    // Once CreateSvcNode has returned, the server knows the node: a peer
    // told of it at once reaches it. Without a server now, the client
    // subscribes again when it connects.
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
      natsConnection_FlushTimeout(connection, HostSettings().natsProbeMs);
    }
  }

  void NodeRemoved(const std::string& node) override {
    natsSubscription* subscription = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      auto it = subscriptions.find(node);
      if (it == subscriptions.end()) return;
      subscription = it->second;
      subscriptions.erase(it);
    }
    Close(subscription);
    // As for the registration: once DeleteSvcNode has returned the server
    // knows the node is gone, and a peer that asks now is told that no one
    // answers instead of waiting out its time-out.
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
      natsConnection_FlushTimeout(connection, HostSettings().natsProbeMs);
    }
  }

 private:
  explicit NatsTransport(natsConnection* made) : connection(made) {}

  // Once a process has a node, it answers who asks for the names of this
  // system's nodes (ipc-nodes --system) with its own: each process of the
  // machine answers for itself. The subscription lasts for the process.
  void ListenForListing() {
    std::call_once(listing, [this] {
      natsSubscription* subscription = nullptr;
      natsConnection_Subscribe(&subscription, connection,
                               ListSubscription(HostSystemName()).c_str(), OnListing, nullptr);
    });
  }

  static void OnListing(natsConnection* connection, natsSubscription*, natsMsg* msg, void*) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply != nullptr && reply[0] != '\0') {
      std::string names = JoinNames(host.registeredNames(),
                                    static_cast<size_t>(natsConnection_GetMaxPayload(connection)));
      natsConnection_Publish(connection, reply, names.data(), static_cast<int>(names.size()));
    }
    natsMsg_Destroy(msg);
  }

  static void Close(natsSubscription* subscription) {
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
  }

  // A client thread: checks what came and hands it to the node's inbox; the
  // node's own thread delivers it. Nothing of the node's code runs here.
  static void OnMessage(natsConnection* connection, natsSubscription*, natsMsg* msg,
                        void* closure) {
    auto* listening = static_cast<Listening*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    int length = natsMsg_GetDataLength(msg);
    std::shared_ptr<LocalNode> node = listening->node.lock();
    if (reply != nullptr && reply[0] != '\0') {
      // A probe: it names the node in full, digests aside.
      if (node && static_cast<size_t>(length) == listening->name.size() &&
          std::memcmp(data, listening->name.data(), listening->name.size()) == 0) {
        natsConnection_Publish(connection, reply, "1", 1);
      }
    } else {
      std::string sender;
      if (node && length >= 0 && SenderToken(natsMsg_GetSubject(msg), &sender) &&
          CheckArrival(data, static_cast<uint32_t>(length), HostSettings().maxMessageBytes,
                       listening->name, sender, host.isLocalSystem)) {
        void* block = host.allocateMessage(static_cast<uint32_t>(length));
        if (block != nullptr) {
          std::memcpy(block, data, static_cast<size_t>(length));
          if (host.pushRemote(*node, block) == 0) host.freeMessage(block);
        }
      }
    }
    natsMsg_Destroy(msg);
  }

  static void OnComplete(void* closure) { delete static_cast<Listening*>(closure); }

  natsConnection* const connection;  // for the life of the process
  std::once_flag listing;
  std::mutex mutex;                  // guards subscriptions
  std::unordered_map<std::string, natsSubscription*> subscriptions;
};

}  // namespace
}  // namespace wqxipc

extern "C" IPC_EXPORT wqxipc::RemoteTransport* WqxipcNatsTransport(uint32_t interface,
                                                                   const wqxipc::NatsHost* made) {
  if (interface != wqxipc::kNatsModuleInterface || made == nullptr) {
    wqxipc::Report("the NATS module does not match the library (another build): install both "
                   "from one package; other machines are out of reach");
    return nullptr;
  }
  // One transport per process: a second call finds the first.
  static wqxipc::RemoteTransport* transport = [made] {
    wqxipc::host = *made;
    return wqxipc::NatsTransport::Make(*made->settings);
  }();
  return transport;
}

static_assert(std::is_same_v<decltype(&WqxipcNatsTransport), wqxipc::NatsTransportEntry>);
