// The transport to other machines, over one NATS connection per process:
// the NATS module's side (see nats_module.h). Everything of the library it
// uses comes through the host it is given.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "export.h"
#include "local_node.h"
#include "nats_module.h"
#include "nats_options.h"
#include "platform/clock.h"
#include "platform/thread_queue.h"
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

// The connection's socket is read on the thread that made the connection
// (in a service, the thread of its first node), through libnats' external
// event loop over that thread's queue: a message read there for a node of
// that thread goes into its inbox with no other thread on the way, and the
// subscriptions are synchronous ones that this side empties after each read,
// so no client thread delivers anything either. Writes are made by whoever
// publishes, right after the publish; the socket is watched for writing only
// while the client has bytes the socket would not take. A thread that waits
// for an answer (SvcNodeExists, a registration) reads the socket itself.
// Should the reading thread not come back to its queue (a handler that
// blocks, a thread that ended), a backstop thread of the library reads
// what has waited unread for a whole period, and writes what the client
// holds, so that the connection lives on (the server's pings are answered)
// and probes are answered; it does nothing while the reading thread reads.
//
// Made once and never freed: the client's threads call it until the process
// has ended.
struct SocketLoop {
  platform::ThreadId thread = 0;  // the reading thread
  std::atomic<natsConnection*> connection{nullptr};
  std::function<void()> drain;     // hands what the subscriptions hold to the nodes

  std::mutex mutex;         // guards what follows
  int fd = -1;              // the connection's socket; -1 while it has none
  bool reading = false;     // the client reads (from attach on)
  bool writing = false;     // the client has bytes to write
  bool blocked = false;     // ...that the socket did not take at the last try
  uint64_t watch = 0;       // on the reading thread's queue
  int watchedFd = -1;
  uint32_t watchedEvents = 0;
  bool applyPosted = false;

  std::mutex reader;        // one reader of the socket at a time
  // Every call of ours that fills or empties the client's write buffer
  // (publish, subscribe, read, write) holds this, so that a write of the
  // buffer never runs beside another thread's publish: the client does not
  // say what it guarantees there, and the lock is uncontended but for the
  // backstop.
  std::mutex writer;
  // Set while a holder of writer fills the buffer: its flush follows, so a
  // write asked for meanwhile needs no task of its own.
  std::atomic<bool> flushFollows{false};
  std::atomic<bool> flushPosted{false};
  std::atomic<uint64_t> reads{0};  // reads made, by any thread
};

// The backstop's longest period: what a message waits at most (twice this)
// when the reading thread does not pump its queue. It is shorter with a
// short WQXIPC_NATS_PING_MS, so that the server's answers to the client's
// pings are read well before two of them are missed.
constexpr uint32_t kBackstopMs = 250;

// The writer lock, for a call that fills the client's buffer and whose
// caller flushes (FlushNow) after it.
class Filling {
 public:
  explicit Filling(SocketLoop* socketLoop) : loop(socketLoop), hold(socketLoop->writer) {
    loop->flushFollows = true;
  }
  ~Filling() { loop->flushFollows = false; }
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

 private:
  SocketLoop* const loop;
  std::lock_guard<std::mutex> hold;
};

// The client makes a connection (and makes it again) on a thread of its own,
// which reads and writes the new socket itself until it is up: no one else
// touches it meanwhile.
bool Connected(natsConnection* connection) {
  return natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

bool OnLoopThread(const SocketLoop* loop) { return platform::CurrentThreadId() == loop->thread; }

// The events the socket should be watched for; under mutex.
uint32_t WantedLocked(const SocketLoop* loop) {
  if (loop->fd < 0) return 0;
  return (loop->reading ? platform::kWatchReadable : 0u) |
         (loop->writing && loop->blocked ? platform::kWatchWritable : 0u);
}

void OnSocket(void* context, uint32_t events);

// On the reading thread: the watch made to match what is wanted.
void Apply(SocketLoop* loop) {
  std::lock_guard<std::mutex> hold(loop->mutex);
  loop->applyPosted = false;
  uint32_t wanted = WantedLocked(loop);
  if (loop->watch != 0 && (loop->watchedFd != loop->fd || loop->watchedEvents != wanted)) {
    platform::UnwatchDescriptor(loop->watch);
    loop->watch = 0;
  }
  if (loop->watch == 0 && wanted != 0) {
    loop->watch = platform::WatchDescriptor(loop->fd, wanted, OnSocket, loop);
    loop->watchedFd = loop->fd;
    loop->watchedEvents = wanted;
  }
}

void ApplyTask(void* context, uint32_t events) {
  if ((events & platform::kTaskDropped) == 0) Apply(static_cast<SocketLoop*>(context));
}

// Any thread, after a change of what is wanted.
void Update(SocketLoop* loop) {
  if (OnLoopThread(loop)) {
    Apply(loop);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    if (loop->applyPosted) return;
    loop->applyPosted = true;
  }
  if (!platform::PostTask(loop->thread, ApplyTask, loop)) {
    std::lock_guard<std::mutex> hold(loop->mutex);
    loop->applyPosted = false;
  }
}

// Any thread: writes what the client holds, as far as the socket takes it;
// what it does not take waits for the socket to be writable.
void FlushNow(SocketLoop* loop) {
  natsConnection* connection = loop->connection.load();
  bool writing;
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    writing = loop->writing;
  }
  if (connection == nullptr || !writing || !Connected(connection)) return;
  {
    // Asked to write an empty buffer, the client takes the write of nothing
    // for a lost connection.
    std::lock_guard<std::mutex> hold(loop->writer);
    if (natsConnection_Buffered(connection) > 0) natsConnection_ProcessWriteEvent(connection);
  }
  bool blockedNow;
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    blockedNow = loop->writing;
    if (blockedNow == loop->blocked) return;
    loop->blocked = blockedNow;
  }
  Update(loop);
}

void FlushTask(void* context, uint32_t events) {
  auto* loop = static_cast<SocketLoop*>(context);
  loop->flushPosted = false;
  if ((events & platform::kTaskDropped) == 0) FlushNow(loop);
}

// Any thread: reads what the socket has, then hands it on. Bytes the client
// wrote meanwhile (a PONG, answers of the library) are flushed.
void ReadNow(SocketLoop* loop, bool writable) {
  natsConnection* connection = loop->connection.load();
  if (connection == nullptr || !Connected(connection)) return;
  {
    std::lock_guard<std::mutex> hold(loop->reader);
    loop->reads.fetch_add(1, std::memory_order_relaxed);
    {
      Filling filling(loop);
      if (writable && natsConnection_Buffered(connection) > 0) {
        natsConnection_ProcessWriteEvent(connection);
      }
      natsConnection_ProcessReadEvent(connection);
    }
    loop->drain();
  }
  FlushNow(loop);
}

// The reading thread's watch.
void OnSocket(void* context, uint32_t events) {
  ReadNow(static_cast<SocketLoop*>(context), (events & platform::kWatchWritable) != 0);
}

// The backstop thread, for the life of the process: once per period, reads
// when the socket has bytes and no one has read since the period before,
// and writes what the client holds.
void Backstop(SocketLoop* loop, uint32_t periodMs) {
  uint64_t seen = loop->reads.load();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    uint64_t now = loop->reads.load();
    int fd;
    {
      std::lock_guard<std::mutex> hold(loop->mutex);
      fd = loop->fd;
    }
    pollfd pending{fd, POLLIN, 0};
    if (fd >= 0 && now == seen && poll(&pending, 1, 0) > 0) ReadNow(loop, false);
    FlushNow(loop);
    seen = loop->reads.load();
  }
}

// libnats' event loop callbacks; attach comes on the thread that connects
// (first the one that made the connection, then the client's reconnecting
// thread, with a new socket), the others on any thread.
natsStatus OnAttach(void** data, void* context, natsConnection* connection, natsSock fd) {
  auto* loop = static_cast<SocketLoop*>(context);
  *data = loop;
  loop->connection = connection;
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    // The old socket is closed by now: its watch goes at once, before its
    // number can be taken again.
    if (loop->watch != 0 && loop->watchedFd != fd) {
      platform::UnwatchDescriptor(loop->watch);
      loop->watch = 0;
    }
    loop->fd = fd;
    loop->reading = true;
    loop->blocked = false;
  }
  Update(loop);
  return NATS_OK;
}

natsStatus OnRead(void* data, bool add) {
  auto* loop = static_cast<SocketLoop*>(data);
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    loop->reading = add;
  }
  Update(loop);
  return NATS_OK;
}

natsStatus OnWrite(void* data, bool add) {
  auto* loop = static_cast<SocketLoop*>(data);
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(loop->mutex);
    loop->writing = add;
    if (!add && loop->blocked) {
      loop->blocked = false;
      changed = true;
    }
  }
  // Called with the client's lock held: the bytes are written once the
  // caller is out of it, by the publisher itself or by a task.
  if (add && !loop->flushFollows && !loop->flushPosted.exchange(true) &&
      !platform::PostTask(loop->thread, FlushTask, loop)) {
    loop->flushPosted = false;
  }
  if (changed) Update(loop);
  return NATS_OK;
}

natsStatus OnDetach(void* data) {
  auto* loop = static_cast<SocketLoop*>(data);
  std::lock_guard<std::mutex> hold(loop->mutex);
  loop->fd = -1;
  loop->writing = false;
  loop->blocked = false;
  if (loop->watch != 0) platform::UnwatchDescriptor(loop->watch);
  loop->watch = 0;
  return NATS_OK;
}

// One node's subscription. The subscription is destroyed with it, once
// neither the registry nor a read holds it.
struct Listening {
  ~Listening() {
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
  }
  std::weak_ptr<LocalNode> node;
  std::string name;
  natsSubscription* subscription = nullptr;
};

// A subscription to an inbox of this system's own, for one answer.
class Inbox {
 public:
  Inbox(SocketLoop* socketLoop, natsConnection* connection, const std::string& here)
      : loop(socketLoop) {
    natsInbox* unique = nullptr;
    if (natsInbox_Create(&unique) != NATS_OK) return;
    subject = InboxPrefix(here) + std::string(unique).substr(6);
    natsInbox_Destroy(unique);
    Filling filling(loop);
    if (natsConnection_SubscribeSync(&subscription, connection, subject.c_str()) != NATS_OK) {
      subscription = nullptr;
    }
  }
  ~Inbox() {
    if (subscription == nullptr) return;
    {
      Filling filling(loop);
      natsSubscription_Unsubscribe(subscription);
    }
    FlushNow(loop);
    natsSubscription_Destroy(subscription);
  }
  SocketLoop* const loop;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  std::string subject;
  natsSubscription* subscription = nullptr;
};

class NatsTransport : public RemoteTransport {
 public:
  // Connects (or, when the server is not there yet, starts connecting in the
  // background). Null when the settings cannot be applied.
  static NatsTransport* Make(const Settings& settings) {
    OptionsHolder holder;
    std::string problem;
    if (holder.options == nullptr || !platform::EnsureThreadQueue()) {
      Report("no memory for the NATS client: other machines are out of reach");
      return nullptr;
    }
    if (!ApplyNatsSettings(settings, HostSystemName(), holder.options, &problem)) {
      Report(problem + "; until then other machines are out of reach");
      return nullptr;
    }
    // Never freed: see ConnectionWords and SocketLoop.
    auto* words = new ConnectionWords;
    words->urls = PrintableNatsUrls(settings);
    words->reconnectMs = settings.natsReconnectMs;
    words->older = madeWords.load();
    while (!madeWords.compare_exchange_weak(words->older, words)) {
    }
    auto* loop = new SocketLoop;
    loop->thread = platform::CurrentThreadId();
    if (natsOptions_SetDisconnectedCB(holder.options, OnDisconnected, words) != NATS_OK ||
        natsOptions_SetReconnectedCB(holder.options, OnReconnected, words) != NATS_OK ||
        natsOptions_SetClosedCB(holder.options, OnClosed, words) != NATS_OK ||
        natsOptions_SetErrorHandler(holder.options, OnError, words) != NATS_OK ||
        natsOptions_SetEventLoop(holder.options, loop, OnAttach, OnRead, OnWrite, OnDetach) !=
            NATS_OK) {
      Report("the NATS client refused its callbacks: other machines are out of reach");
      return nullptr;
    }
    auto* transport = new NatsTransport(loop);
    loop->drain = [transport] { transport->Drain(); };
    std::thread(Backstop, loop, std::min(kBackstopMs, settings.natsPingMs / 4)).detach();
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
      loop->connection = nullptr;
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
    loop->connection = connection;
    transport->connection = connection;
    return transport;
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
    natsStatus status = Locked([&] {
      return natsConnection_Publish(connection, subject.c_str(), out, static_cast<int>(outLength));
    });
    if (status != NATS_OK) return 0;
    FlushNow(loop);
    host.freeMessage(message);
    return 1;
  }

  // Asks the receiving library, which answers for its node itself; a
  // subject that no one listens on is answered by the server at once.
  bool Exists(const NodeAddress& target) override {
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) return false;
    std::string here = HostSystemName();
    Inbox inbox(loop, connection, here);
    if (inbox.subscription == nullptr) return false;
    std::string subject = NodeSubject(target.system, here, target.node);
    if (Locked([&] {
          return natsConnection_PublishRequest(connection, subject.c_str(), inbox.subject.c_str(),
                                               target.node.data(),
                                               static_cast<int>(target.node.size()));
        }) != NATS_OK) {
      return false;
    }
    natsMsg* reply = Await(inbox, HostSettings().natsProbeMs);
    bool found = reply != nullptr && !natsMsg_IsNoResponders(reply) &&
                 natsMsg_GetDataLength(reply) == 1 && natsMsg_GetData(reply)[0] == '1';
    if (reply != nullptr) natsMsg_Destroy(reply);
    return found;
  }

  void Flush(uint32_t waitMs) override { Settle(waitMs); }

  void NodeAdded(const std::shared_ptr<LocalNode>& node) override {
    ListenForListing();
    auto listening = std::make_shared<Listening>();
    listening->node = node;
    listening->name = node->name;
    std::string subject = NodeSubscription(HostSystemName(), node->name);
    if (Locked([&] {
          return natsConnection_SubscribeSync(&listening->subscription, connection,
                                              subject.c_str());
        }) != NATS_OK) {
      listening->subscription = nullptr;
      return;
    }
    // A node that was registered again under its name replaces the old
    // subscription.
    std::shared_ptr<Listening> replaced;
    {
      std::lock_guard<std::mutex> hold(mutex);
      std::shared_ptr<Listening>& slot = subscriptions[node->name];
      replaced = slot;
      slot = listening;
    }
    if (replaced) Locked([&] { return natsSubscription_Unsubscribe(replaced->subscription); });
    // Once CreateSvcNode has returned, the server knows the node: a peer
    // told of it at once reaches it. Without a server now, the client
    // subscribes again when it connects.
    Settle(HostSettings().natsProbeMs);
  }

  void NodeRemoved(const std::string& node) override {
    std::shared_ptr<Listening> removed;
    {
      std::lock_guard<std::mutex> hold(mutex);
      auto it = subscriptions.find(node);
      if (it == subscriptions.end()) return;
      removed = std::move(it->second);
      subscriptions.erase(it);
    }
    Locked([&] { return natsSubscription_Unsubscribe(removed->subscription); });
    removed.reset();
    // As for the registration: once DeleteSvcNode has returned the server
    // knows the node is gone, and a peer that asks now is told that no one
    // answers instead of waiting out its time-out.
    Settle(HostSettings().natsProbeMs);
  }

 private:
  explicit NatsTransport(SocketLoop* socketLoop) : loop(socketLoop) {}

  // call() with the client's write buffer to this thread alone; the caller
  // flushes after it.
  template <typename Call>
  natsStatus Locked(const Call& call) {
    Filling filling(loop);
    return call();
  }

  // The next message of inbox, waiting at most ms; null when none came (or
  // the server said that no one listens on the subject asked). The
  // waiting thread reads the socket itself, so that the answer comes
  // whether or not the reading thread is pumping its queue.
  natsMsg* Await(Inbox& inbox, uint32_t ms) {
    FlushNow(loop);
    uint64_t end = platform::MonotonicMs() + ms;
    for (;;) {
      natsMsg* msg = nullptr;
      // The client turns the server's "no responders" into a status of its own.
      natsStatus status = natsSubscription_NextMsg(&msg, inbox.subscription, 0);
      if (status == NATS_OK) return msg;
      if (status != NATS_TIMEOUT) return nullptr;
      uint64_t now = platform::MonotonicMs();
      if (now >= end || natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) {
        return nullptr;
      }
      pollfd watched{-1, POLLIN, 0};
      {
        std::lock_guard<std::mutex> hold(loop->mutex);
        watched.fd = loop->fd;
        if (loop->writing && loop->blocked) watched.events |= POLLOUT;
      }
      if (watched.fd < 0) return nullptr;
      uint64_t left = end - now;
      if (poll(&watched, 1, static_cast<int>(left < 1000 ? left : 1000)) > 0) {
        ReadNow(loop, (watched.revents & POLLOUT) != 0);
      }
    }
  }

  // Waits (at most ms) until the server has seen everything sent before. The
  // client's own flush would wait for a PONG that only a read brings, so a
  // request goes to this machine's subject of no node (no node has the empty
  // name): the server's "no responders" comes back after everything sent
  // before it, by way of subjects the permissions allow every machine.
  void Settle(uint32_t ms) {
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) return;
    std::string here = HostSystemName();
    Inbox inbox(loop, connection, here);
    std::string nobody = NodeSubject(here, here, "");
    if (inbox.subscription == nullptr || Locked([&] {
          return natsConnection_PublishRequest(connection, nobody.c_str(),
                                               inbox.subject.c_str(), "", 0);
        }) != NATS_OK) {
      return;
    }
    if (natsMsg* answer = Await(inbox, ms)) natsMsg_Destroy(answer);
  }

  // Once a process has a node, it answers who asks for the names of this
  // system's nodes (ipc-nodes --system) with its own: each process of the
  // machine answers for itself. The subscription lasts for the process.
  void ListenForListing() {
    std::call_once(listingOnce, [this] {
      natsSubscription* subscription = nullptr;
      std::string subject = ListSubscription(HostSystemName());
      if (Locked([&] {
            return natsConnection_SubscribeSync(&subscription, connection, subject.c_str());
          }) == NATS_OK) {
        listing = subscription;
      }
    });
  }

  // With the reader lock held: hands every message the subscriptions hold
  // to its node, answers probes and listings.
  void Drain() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      for (const auto& entry : subscriptions) draining.push_back(entry.second);
    }
    for (const std::shared_ptr<Listening>& listening : draining) {
      natsMsg* msg = nullptr;
      while (natsSubscription_NextMsg(&msg, listening->subscription, 0) == NATS_OK) {
        OnMessage(*listening, msg);
      }
    }
    draining.clear();
    if (natsSubscription* names = listing.load()) {
      natsMsg* msg = nullptr;
      while (natsSubscription_NextMsg(&msg, names, 0) == NATS_OK) OnListing(msg);
    }
  }

  void OnListing(natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply != nullptr && reply[0] != '\0') {
      std::string names = JoinNames(host.registeredNames(),
                                    static_cast<size_t>(natsConnection_GetMaxPayload(connection)));
      Locked([&] {
        return natsConnection_Publish(connection, reply, names.data(),
                                      static_cast<int>(names.size()));
      });
    }
    natsMsg_Destroy(msg);
  }

  // Checks what came and hands it to the node's inbox; the node's own
  // thread delivers it (this one, for the nodes of the reading thread).
  void OnMessage(const Listening& listening, natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    int length = natsMsg_GetDataLength(msg);
    std::shared_ptr<LocalNode> node = listening.node.lock();
    if (reply != nullptr && reply[0] != '\0') {
      // A probe: it names the node in full, digests aside.
      if (node && static_cast<size_t>(length) == listening.name.size() &&
          std::memcmp(data, listening.name.data(), listening.name.size()) == 0) {
        Locked([&] { return natsConnection_Publish(connection, reply, "1", 1); });
      }
    } else {
      std::string sender;
      if (node && length >= 0 && SenderToken(natsMsg_GetSubject(msg), &sender) &&
          CheckArrival(data, static_cast<uint32_t>(length), HostSettings().maxMessageBytes,
                       listening.name, sender, host.isLocalSystem)) {
        void* block = host.allocateMessage(static_cast<uint32_t>(length));
        if (block != nullptr) {
          std::memcpy(block, data, static_cast<size_t>(length));
          if (host.pushRemote(*node, block) == 0) host.freeMessage(block);
        }
      }
    }
    natsMsg_Destroy(msg);
  }

  SocketLoop* const loop;
  natsConnection* connection = nullptr;  // set by Make, then for the life of the process
  std::once_flag listingOnce;
  std::atomic<natsSubscription*> listing{nullptr};
  std::mutex mutex;                  // guards subscriptions
  std::unordered_map<std::string, std::shared_ptr<Listening>> subscriptions;
  std::vector<std::shared_ptr<Listening>> draining;  // under the reader lock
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
