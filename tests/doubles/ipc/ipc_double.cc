// A test double of the IPC service library. Built in variants from this one
// source: complete; without one of the eight required entries, named by
// IPC_DOUBLE_WITHOUT (IPC_DOUBLE_WITHOUT=CreateSvcNode); and, with
// IPC_DOUBLE_WITHOUT_OPTIONAL, without any of the seven optional entries.
#include "ipc_double.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Built with hidden visibility like the library it stands in for.
#define IPC_EXPORT __attribute__((visibility("default")))

// The required entries by number, so that the preprocessor can tell which one
// IPC_DOUBLE_WITHOUT names. The one left out is still defined, hidden, for the
// double's own calls; only the library's export of it is missing.
#define IPC_DOUBLE_ENTRY_InitApplication 1
#define IPC_DOUBLE_ENTRY_TermApplication 2
#define IPC_DOUBLE_ENTRY_AllocateMessage 3
#define IPC_DOUBLE_ENTRY_FreeMessage 4
#define IPC_DOUBLE_ENTRY_EnqueueMessage 5
#define IPC_DOUBLE_ENTRY_SvcNodeExists 6
#define IPC_DOUBLE_ENTRY_CreateSvcNode 7
#define IPC_DOUBLE_ENTRY_DeleteSvcNode 8
#define IPC_DOUBLE_PASTE(a, b) a##b
// The extra step makes the preprocessor expand the argument before it is pasted: with
// IPC_DOUBLE_WITHOUT=CreateSvcNode this yields IPC_DOUBLE_ENTRY_CreateSvcNode, which is 7. Pasting
// directly would join the macro's own name instead.
#define IPC_DOUBLE_NUMBER(entry) IPC_DOUBLE_PASTE(IPC_DOUBLE_ENTRY_, entry)
#ifdef IPC_DOUBLE_WITHOUT
// A name without an entry pastes to an undefined identifier, which #if reads as 0. That is why the
// entries are numbered from 1 and the test below compares with 0.
#define IPC_DOUBLE_LEFT_OUT IPC_DOUBLE_NUMBER(IPC_DOUBLE_WITHOUT)
#if IPC_DOUBLE_LEFT_OUT == 0
#error "IPC_DOUBLE_WITHOUT names no required entry"
#endif
#else
// Equals no entry's number, so each required entry keeps its export.
#define IPC_DOUBLE_LEFT_OUT 0
#endif

namespace {

struct Registration {
  std::string name;
  void* node;
  IpcReceiveCallback callback;
};

// Held while the lists, the hooks and the timeouts change. It is not recursive, so hooks and
// receive callbacks are copied out under it and called after it is released; they may then call
// back into the double.
std::mutex guard;
std::vector<Registration> nodes;
std::vector<void*> enqueued;
std::atomic<int> initCount{0};
std::atomic<int> termCount{0};
// Messages allocated and not yet freed. IpcDoubleReset does not zero it, so a message that the
// caller still holds across a reset stays counted.
std::atomic<int> liveAllocations{0};
std::atomic<int> refuseAllocations{0};
std::atomic<int> refuseEnqueue{0};
std::atomic<int> createResult{1};
std::atomic<int> enqueue2Count{0};
std::atomic<uint32_t> lastEnqueue2Option{0};
std::atomic<int> deleteCount{0};
int overrideTimeout = 0;
uint32_t overrideTimeoutValue = 0;
uint32_t globalTimeout = 0;
IpcDoubleEnqueueHook enqueueHook = nullptr;
void* enqueueHookContext = nullptr;
IpcDoubleEnqueueHook refusalHook = nullptr;
void* refusalHookContext = nullptr;
std::atomic<int> discardAccepted{0};
std::string localSysName;

// Shared by both enqueue entries. Returns 1 when the message is taken over and 0 when it is
// refused; a refused message is not freed here and stays with the caller. Null is refused before
// either hook is considered.
int Accept(void* message) {
  if (message == nullptr) return 0;
  IpcDoubleEnqueueHook hook;
  void* context;
  if (refuseEnqueue.load()) {
    {
      std::lock_guard<std::mutex> lock(guard);
      hook = refusalHook;
      context = refusalHookContext;
    }
    if (hook != nullptr) hook(message, context);
    return 0;
  }
  // Read once, so that storing and freeing agree even if the setting changes while the hook runs.
  // Otherwise a message could be both listed and freed, or neither.
  bool discard = discardAccepted.load() != 0;
  {
    std::lock_guard<std::mutex> lock(guard);
    if (!discard) enqueued.push_back(message);
    hook = enqueueHook;
    context = enqueueHookContext;
  }
  // Runs after the message is listed, so a hook that asks for the count finds it included, and
  // before a discarded message is freed, so the hook can still read it.
  if (hook != nullptr) hook(message, context);
  if (discard) FreeMessage(message);
  return 1;
}

// Searches from the newest registration back, so the latest of several with the same name wins,
// and a null name matches the newest of all. The result is a copy, which stays usable if the node
// is deleted meanwhile.
bool Find(const char* name, Registration* out) {
  std::lock_guard<std::mutex> lock(guard);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (name == nullptr || it->name == name) {
      *out = *it;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_InitApplication
IPC_EXPORT
#endif
int InitApplication() { return ++initCount; }

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_TermApplication
IPC_EXPORT
#endif
int TermApplication() { return ++termCount; }

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_AllocateMessage
IPC_EXPORT
#endif
void* AllocateMessage(uint32_t totalLength) {
  if (refuseAllocations.load()) return nullptr;
  // malloc(0) may return null, which the caller could not tell from a refused allocation, so a
  // length of 0 asks for one byte.
  void* block = std::malloc(totalLength == 0 ? 1 : totalLength);
  if (block != nullptr) ++liveAllocations;
  return block;
}

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_FreeMessage
IPC_EXPORT
#endif
void FreeMessage(void* message) {
  // Returns before the count is touched, so freeing null does not unbalance liveAllocations.
  if (message == nullptr) return;
  --liveAllocations;
  std::free(message);
}

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_EnqueueMessage
IPC_EXPORT
#endif
int EnqueueMessage(void* message) { return Accept(message); }

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_CreateSvcNode
IPC_EXPORT
#endif
int CreateSvcNode(const char* name, void* node, IpcReceiveCallback callback) {
  int result = createResult.load();
  // Only a nonzero result registers the node. After IpcDoubleSetCreateResult(0) the call fails and
  // leaves nothing to find or deliver to.
  if (result != 0) {
    std::lock_guard<std::mutex> lock(guard);
    nodes.push_back({name != nullptr ? name : "", node, callback});
  }
  return result;
}

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_DeleteSvcNode
IPC_EXPORT
#endif
int DeleteSvcNode(const char* name) {
  ++deleteCount;
  std::lock_guard<std::mutex> lock(guard);
  // Removes one registration per call, the oldest of that name, whereas Find picks the newest. A
  // name registered twice therefore still exists after one delete.
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->name == name) {
      nodes.erase(it);
      return 1;
    }
  }
  return 0;
}

#if IPC_DOUBLE_LEFT_OUT != IPC_DOUBLE_ENTRY_SvcNodeExists
IPC_EXPORT
#endif
int SvcNodeExists(const char* name) {
  Registration found;
  // Null is ruled out here because Find would take it to mean any node.
  return name != nullptr && Find(name, &found) ? 1 : 0;
}

#ifndef IPC_DOUBLE_WITHOUT_OPTIONAL
const uint8_t macAddress[8] = {2, 0, 0, 0, 0, 1, 0, 0};

IPC_EXPORT uint32_t GetGlobalTimeout(const char*, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(guard);
  // The override comes first, even with a value of 0; then a nonzero global timeout; then the
  // caller's own. After SetGlobalTimeout(500), a request for 200 gives 500, and after
  // SetGlobalTimeout(0) it gives 200 again.
  if (overrideTimeout) return overrideTimeoutValue;
  return globalTimeout != 0 ? globalTimeout : timeoutMs;
}
IPC_EXPORT void SetGlobalTimeout(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(guard);
  globalTimeout = timeoutMs;
}
IPC_EXPORT void SetLocalSysName(const char* name) {
  std::lock_guard<std::mutex> lock(guard);
  localSysName = name != nullptr ? name : "";
}
IPC_EXPORT const char* LocalSysName() { return localSysName.c_str(); }
IPC_EXPORT int EnqueueMessage2(void* message, uint32_t option) {
  // Counted before Accept decides, so refused and null messages are included.
  ++enqueue2Count;
  lastEnqueue2Option = option;
  return Accept(message);
}
IPC_EXPORT const uint8_t* Queue32LocalMACAddr() { return macAddress; }
IPC_EXPORT uint32_t QXLocalUniqueID() { return 0x51DEC0DE; }
#endif

// Controls.

IPC_EXPORT void IpcDoubleReset() {
  std::vector<void*> messages;
  {
    std::lock_guard<std::mutex> lock(guard);
    nodes.clear();
    // Moves the list out so that the messages are freed without holding the lock. Pointers
    // obtained earlier from IpcDoubleEnqueued are dead after the reset; those from
    // IpcDoubleTakeEnqueued are not affected.
    messages.swap(enqueued);
    enqueueHook = nullptr;
    enqueueHookContext = nullptr;
    refusalHook = nullptr;
    refusalHookContext = nullptr;
    overrideTimeout = 0;
    globalTimeout = 0;
    localSysName.clear();
  }
  // Slots emptied by IpcDoubleTakeEnqueued are null, which FreeMessage ignores.
  for (void* message : messages) FreeMessage(message);
  initCount = 0;
  termCount = 0;
  refuseAllocations = 0;
  refuseEnqueue = 0;
  createResult = 1;
  enqueue2Count = 0;
  lastEnqueue2Option = 0;
  deleteCount = 0;
  discardAccepted = 0;
}

IPC_EXPORT void IpcDoubleRefuseAllocations(int refuse) { refuseAllocations = refuse; }
IPC_EXPORT void IpcDoubleRefuseEnqueue(int refuse) { refuseEnqueue = refuse; }
IPC_EXPORT void IpcDoubleSetCreateResult(int result) { createResult = result; }
IPC_EXPORT void IpcDoubleOverrideGlobalTimeout(int enabled, uint32_t value) {
  std::lock_guard<std::mutex> lock(guard);
  overrideTimeout = enabled;
  overrideTimeoutValue = value;
}
IPC_EXPORT int IpcDoubleInitCount() { return initCount; }
IPC_EXPORT int IpcDoubleTermCount() { return termCount; }
IPC_EXPORT int IpcDoubleLiveAllocations() { return liveAllocations; }

IPC_EXPORT int IpcDoubleEnqueuedCount() {
  std::lock_guard<std::mutex> lock(guard);
  return static_cast<int>(enqueued.size());
}
IPC_EXPORT void* IpcDoubleEnqueued(int index) {
  std::lock_guard<std::mutex> lock(guard);
  if (index < 0 || index >= static_cast<int>(enqueued.size())) return nullptr;
  // Only lent: the list still owns the message, and a reset frees it.
  return enqueued[index];
}
IPC_EXPORT void* IpcDoubleTakeEnqueued(int index) {
  std::lock_guard<std::mutex> lock(guard);
  if (index < 0 || index >= static_cast<int>(enqueued.size())) return nullptr;
  void* message = enqueued[index];
  // The caller now owns the message and must free it. The slot stays as null so that later indexes
  // do not shift: after taking index 1 of three, the count is still 3 and index 2 is the same
  // message.
  enqueued[index] = nullptr;
  return message;
}
IPC_EXPORT int IpcDoubleEnqueue2Count() { return enqueue2Count; }
IPC_EXPORT uint32_t IpcDoubleLastEnqueue2Option() { return lastEnqueue2Option; }
IPC_EXPORT void IpcDoubleSetEnqueueHook(IpcDoubleEnqueueHook hook, void* context) {
  std::lock_guard<std::mutex> lock(guard);
  enqueueHook = hook;
  enqueueHookContext = context;
}

IPC_EXPORT void IpcDoubleSetRefusalHook(IpcDoubleEnqueueHook hook, void* context) {
  std::lock_guard<std::mutex> lock(guard);
  refusalHook = hook;
  refusalHookContext = context;
}
IPC_EXPORT void IpcDoubleDiscardAccepted(int discard) { discardAccepted = discard; }

IPC_EXPORT int IpcDoubleNodeCount() {
  std::lock_guard<std::mutex> lock(guard);
  return static_cast<int>(nodes.size());
}
IPC_EXPORT const char* IpcDoubleNodeName(int index) {
  std::lock_guard<std::mutex> lock(guard);
  if (index < 0 || index >= static_cast<int>(nodes.size())) return nullptr;
  // Points into the registration, so it must not be kept across a create, a delete or a reset.
  return nodes[index].name.c_str();
}
IPC_EXPORT void* IpcDoubleNodePointer(int index) {
  std::lock_guard<std::mutex> lock(guard);
  if (index < 0 || index >= static_cast<int>(nodes.size())) return nullptr;
  return nodes[index].node;
}
IPC_EXPORT int IpcDoubleDeleteCount() { return deleteCount; }

IPC_EXPORT int IpcDoubleDeliver(const char* name, void* message, unsigned long param) {
  Registration found;
  // -1 means that there was no node or it had no callback, though a callback may return -1 itself.
  // A null name delivers to the newest node.
  if (!Find(name, &found) || found.callback == nullptr) return -1;
  return found.callback(found.node, message, param);
}

IPC_EXPORT int IpcDoubleTick(const char* name, unsigned long elapsedMs) {
  // A tick is a delivery with a null message, with the elapsed time passed as the parameter.
  return IpcDoubleDeliver(name, nullptr, elapsedMs);
}

}  // extern "C"
