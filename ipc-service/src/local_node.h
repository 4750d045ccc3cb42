#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint_folder.h"
#include "node_budget.h"
#include "platform/fifo.h"
#include "platform/thread_queue.h"
#include "wqxipc/ipc_interface.h"

// One node registered by this process. It lives on the thread that registered
// it: its listener, the connections it accepted and its tick timer are
// watched by that thread's queue and are made, used and destroyed only
// there. Every message for the node, from this process or read from a peer,
// goes into its inbox. While the inbox holds messages one delivery task is
// posted; each run takes one message and calls the node's callback, having
// posted the next run first. A handler that pumps messages simply runs the
// next delivery, and no watch is ever held while a handler runs.
namespace wqxipc {

class InConnection;
class Listener;
struct Lane;

class LocalNode : public std::enable_shared_from_this<LocalNode> {
 public:
  LocalNode(std::string nodeName, void* nodeContext, IpcReceiveCallback nodeCallback);
  ~LocalNode();
  LocalNode(const LocalNode&) = delete;
  LocalNode& operator=(const LocalNode&) = delete;

  // On the registering thread, with the lock file already locked (lockFd
  // passes to the node): binds the endpoint and starts watching. False leaves
  // the rest to Close.
  bool Start(std::shared_ptr<EndpointFolder> nodeFolder, int lockFd);
  // Any thread: no callback starts after this returns and none is running
  // then (unless the caller is that callback itself, on the node's thread);
  // the endpoint files are removed and the waiting messages freed. The
  // listener, connections and timer are taken down on the node's thread.
  void Close();
  // Removes the endpoint's files, and nothing else: for a process that ends
  // with the node still registered.
  void RemoveEndpointFiles();

  // Any thread: a message for this node from a sender in this process.
  // 1: taken; 0: closed, or the inbox holds its limit (the caller keeps it).
  int Push(void* message);
  // Any thread (the remote transport's): a checked message from another
  // machine, in the order they came. 1: taken; 0: closed, or the node holds
  // its limit of messages or of bytes for its peers (the caller keeps it).
  // Such messages cannot be held back at their sender, so they are refused.
  int PushRemote(void* message);
  // Node's thread, after each read of a connection: the messages it read, in
  // order (all are taken into its lane), and by how much the bytes it holds
  // for a message half read have changed. True when the connection should
  // pause (ResumeLater then hands it back): its lane, or the node, holds
  // what it may.
  bool TakeFromPeer(const std::shared_ptr<Lane>& lane, std::vector<void*>* frames,
                    int64_t heldChange);
  void ResumeLater(std::shared_ptr<InConnection> connection);
  // Any thread: how many more bytes the node's peers may make it hold now.
  // Read without the lock: a value the lock gave was as old once it was
  // released.
  uint64_t ReadAllowance() const { return allowance.load(std::memory_order_relaxed); }

  // Node's thread: connections from the listener (refused beyond the caps
  // per process and per user), and their end.
  void Adopt(std::shared_ptr<InConnection> connection);
  void Forget(InConnection* connection);

  // The folder of the node's endpoint; set by Start, before any connection.
  const EndpointFolder& Folder() const { return *folder; }

  const std::string name;

 private:
  static void RunDelivery(void* context, uint32_t events);
  static void RunTeardown(void* context, uint32_t events);
  static void OnTimer(void* context, uint32_t events);
  // Whether a delivery task must be posted now (the inbox holds messages
  // and none is posted); marks it posted, with the node reference it
  // holds. The caller posts it (PostDelivery), unlocked.
  bool NeedsDeliveryLocked();
  void PostDelivery();
  void Resume();
  void FreeWaitingLocked();
  void OnTick();
  void CutOverBudget(uint64_t nowUs);
  void Teardown();
  void CallbackEnded();

  void* const context;
  const IpcReceiveCallback callback;
  const platform::ThreadId ownThread;  // the registering thread: all deliveries run there
  const pid_t ownerPid;

  // Guarded by mutex: shared with senders and closers on other threads.
  std::mutex mutex;
  bool closed = false;
  // The inbox: a lane per connection, one for this process's senders and
  // one for other machines'.
  // The lanes that hold messages wait in turns; each delivery takes one
  // message from the first, which goes to the back while it has more.
  std::shared_ptr<Lane> localLane;
  std::shared_ptr<Lane> remoteLane;
  platform::Fifo<std::shared_ptr<Lane>> turns;
  NodeBudget budget;
  // The budget's read allowance, stored under mutex whenever what the node
  // holds for its peers changes (NoteHeldLocked).
  std::atomic<uint64_t> allowance{0};
  void NoteHeldLocked() { allowance.store(budget.ReadAllowance(), std::memory_order_relaxed); }
  // The one delivery task posted, and the node reference it holds.
  bool deliveryPosted = false;
  std::shared_ptr<LocalNode> deliveryRef;
  // Callbacks started (under mutex, having seen !closed) and not yet
  // returned; Close from another thread waits for 0. closing mirrors closed
  // for the callbacks' end, which takes no lock unless a Close waits.
  std::atomic<int> callbacksRunning{0};
  std::atomic<bool> closing{false};
  std::condition_variable callbacksDone;
  // The node reference a posted teardown holds.
  std::shared_ptr<LocalNode> teardownRef;

  // The node's thread only. folder is set by Start and never again, so Close
  // and the exit's clean-up may read it from any thread.
  std::shared_ptr<EndpointFolder> folder;
  int lockFd = -1;
  std::unique_ptr<Listener> listener;
  std::unordered_map<InConnection*, std::shared_ptr<InConnection>> connections;
  std::vector<std::shared_ptr<InConnection>> paused;
  uint64_t timer = 0;
  uint64_t lastTickUs = 0;
  uint64_t carriedUs = 0;
  bool tornDown = false;
};

}  // namespace wqxipc
