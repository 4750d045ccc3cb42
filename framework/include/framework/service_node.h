#pragma once

#include <atomic>
#include <cstdint>

#include "framework/command.h"
#include "framework/semaphores.h"
#include "platform/thread_queue.h"

// Thread message posted to a waiting thread when its request completes.
constexpr uint32_t WakeMessage = 1258;

// One outstanding request of a node, linked into its pending list before the
// request is sent and freed by whoever unlinks it.
struct PendingRequest {
  Command* command = nullptr;
  PendingRequest* next = nullptr;
  int autoDelete = 0;                           // completion destroys the command
  std::atomic<uint16_t>* doneFlag = nullptr;    // completion stores 1 there
  platform::ThreadId waitingThreadId = 0;       // completion posts WakeMessage there
  EventSemaphore* doneEvent = nullptr;          // completion sets it
};

// One request held, unparsed, while dispatch is disabled. Owns its message.
struct HeldMessage {
  void* message = nullptr;
  uint32_t param = 0;
  HeldMessage* next = nullptr;
};

// The base class of every service node: registers with the IPC service under
// a name, receives everything through SvcReceive and sends requests of its own.
class ServiceNode {
 public:
  // Binds the IPC library and registers the node under a copy of nodeName.
  // A failed bind leaves the node unregistered and without a name; a failed
  // registration leaves it unregistered. Nothing else reports either.
  ServiceNode(const char* nodeName, int rawModeFlag);
  ServiceNode(const ServiceNode&) = delete;
  ServiceNode& operator=(const ServiceNode&) = delete;
  // Deletes the registration, completes every request still pending with
  // StatusSendFailed (so no waiter is left without an outcome) and frees the
  // held requests. Must not race with a delivery to this node.
  virtual ~ServiceNode();

  // Hooks, each with a working default.
  virtual int OnCommand(Command* command);              // 1: keep running; 0: quit after replying
  virtual void OnStart();
  virtual void OnStop();
  virtual void OnRawMessage(void* message, uint32_t param);  // owns the message
  virtual int OnTimer();
  virtual intptr_t DispatchWindowMessage(platform::ThreadMessage* msg);

  int IsRegistered() const { return registration != 0 ? 1 : 0; }
  // 1 when not registered; otherwise what DeleteSvcNode gives (1 when it is
  // missing). The name stays.
  int Unregister();
  // OnStart, the thread's message loop until the quit message, OnStop.
  void Run();
  // 0 holds incoming requests (returns 0). 1 replays the held ones, newest
  // first, and returns the result of releasing dispatchLock; a handler that
  // disables dispatch again stops the replay, the rest stay held.
  int SetDispatchEnabled(int enabled);
  // Period of the node timer, driven by ticks; 0 stops it. Takes no lock.
  void SetTimer(uint32_t periodMs);

  // Sending. Each returns 1 (0 for a raw-mode node, which does nothing); the
  // outcome is in the command's status once its OnComplete has run:
  // StatusSendFailed, StatusTimedOut or the replying node's status. With
  // autoDelete the command belongs to the node from the call on. A waiting
  // send whose wait ends without its request done ends the process with
  // exit code 1.
  int SubmitCommand(Command* command, EventSemaphore* event, int noWait, int useEnqueueMessage2,
                    int autoDelete);
  int PostCommand(Command* command, int autoDelete, int useEnqueueMessage2);
  int SendCommand(Command* command);
  int SendCommandWithEvent(Command* command, EventSemaphore* event);
  // Sends the reply of a command whose handler set FlagDeferReply and
  // destroys the command: 1. Otherwise 0 and the command stays the caller's.
  int SendReply(Command* command);

  const char* Name() const { return name; }

  char* name = nullptr;
  int32_t registration = 0;
  int rawMode = 0;
  int dispatchEnabled = 1;
  PendingRequest* pendingHead = nullptr;
  HeldMessage* heldHead = nullptr;
  uint32_t timerPeriodMs = 0;
  uint32_t timerRemainingMs = 0;
  MutexSemaphore pendingLock;
  MutexSemaphore dispatchLock;

  // The framework's own reuse, not for handlers: the last record freed and
  // the last incoming request's Command done with, each kept for the next
  // of its kind (framework/src/node_spares.h).
  std::atomic<PendingRequest*> spareRecord{nullptr};
  std::atomic<Command*> spareCommand{nullptr};
};

// Runs the completion of an unlinked record whose command's status is final:
// OnComplete, the done flag, the event, WakeMessage, then autoDelete. The
// caller frees the record.
void CompleteRequest(PendingRequest* record);

// The receive callback given to the IPC library: node is the registered node,
// message one addressed to it (which passes to the node with the call) or null
// for a tick, param the milliseconds since the previous tick. Always returns 0.
extern "C" __attribute__((visibility("default"))) int SvcReceive(void* node, void* message,
                                                                  unsigned long param);
