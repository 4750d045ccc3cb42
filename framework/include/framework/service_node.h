#pragma once

#include <cstdint>

#include "framework/command.h"
#include "framework/semaphores.h"
#include "platform/thread_queue.h"

// Thread message posted to a waiting thread when its request completes.
constexpr uint32_t WakeMessage = 1258;

// One outstanding request of a node.
struct PendingRequest {
  Command* command = nullptr;
  PendingRequest* next = nullptr;
  int autoDelete = 0;                 // completion destroys the command
  volatile uint16_t* doneFlag = nullptr;  // completion stores 1 there
  platform::ThreadId waitingThreadId = 0; // completion posts WakeMessage there
  EventSemaphore* doneEvent = nullptr;    // completion sets it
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
  ServiceNode(const char* nodeName, int rawModeFlag);
  ServiceNode(const ServiceNode&) = delete;
  ServiceNode& operator=(const ServiceNode&) = delete;
  virtual ~ServiceNode();

  // Hooks, each with a working default.
  virtual int OnCommand(Command* command);              // 1: keep running; 0: quit after replying
  virtual void OnStart();
  virtual void OnStop();
  virtual void OnRawMessage(void* message, uint32_t param);  // owns the message
  virtual int OnTimer();
  virtual intptr_t DispatchWindowMessage(platform::ThreadMessage* msg);

  int IsRegistered() const { return registration != 0 ? 1 : 0; }
  int Unregister();
  void Run();
  int SetDispatchEnabled(int enabled);
  void SetTimer(uint32_t periodMs);

  // Sending. Each returns 1 (0 for a raw-mode node); the outcome is in the
  // command's status once its OnComplete has run.
  int SubmitCommand(Command* command, EventSemaphore* event, int noWait, int useEnqueueMessage2,
                    int autoDelete);
  int PostCommand(Command* command, int autoDelete, int useEnqueueMessage2);
  int SendCommand(Command* command);
  int SendCommandWithEvent(Command* command, EventSemaphore* event);
  int SendReply(Command* command);  // 1 when a deferred reply was built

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
};

// Runs the completion of an unlinked record whose command's status is final:
// OnComplete, the done flag, the event, WakeMessage, then autoDelete. The
// caller frees the record.
void CompleteRequest(PendingRequest* record);

// The receive callback given to the IPC library. Always returns 0.
extern "C" __attribute__((visibility("default"))) int SvcReceive(void* node, void* message,
                                                                  unsigned long param);
