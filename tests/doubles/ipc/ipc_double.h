#pragma once

#include <cstdint>

#include "wqxipc/ipc_interface.h"

// Controls of the IPC library test double. The double is a real shared
// library named like the product's, found by the dynamic linker through the
// test's library path; tests link against it to reach these controls.
extern "C" {

// Forgets every registration and recorded message (freeing them) and every
// setting below.
void IpcDoubleReset();

void IpcDoubleRefuseAllocations(int refuse);  // AllocateMessage gives null
void IpcDoubleRefuseEnqueue(int refuse);      // EnqueueMessage(2) gives 0
void IpcDoubleSetCreateResult(int result);    // what CreateSvcNode gives (default 1)
// When enabled, GetGlobalTimeout gives value instead of the request's own.
void IpcDoubleOverrideGlobalTimeout(int enabled, uint32_t value);

int IpcDoubleInitCount();
int IpcDoubleTermCount();
int IpcDoubleLiveAllocations();  // blocks allocated and not yet freed

// Messages the double accepted, in order. The double owns them until taken.
int IpcDoubleEnqueuedCount();
void* IpcDoubleEnqueued(int index);
void* IpcDoubleTakeEnqueued(int index);  // the caller then frees it
int IpcDoubleEnqueue2Count();            // how many came through EnqueueMessage2
uint32_t IpcDoubleLastEnqueue2Option();

// Called (when set) for each message the double accepts, after recording it;
// lets a test answer a request at once or from another thread.
using IpcDoubleEnqueueHook = void (*)(void* message, void* context);
void IpcDoubleSetEnqueueHook(IpcDoubleEnqueueHook hook, void* context);
// Called (when set) for each message the double refuses while refusing is on,
// before EnqueueMessage(2) gives 0; the message stays the caller's. Lets a
// test act between a sender's linking and its refused send.
void IpcDoubleSetRefusalHook(IpcDoubleEnqueueHook hook, void* context);
// When set, accepted messages are passed to the enqueue hook and then freed
// instead of recorded, as a service that delivered them would (for loops
// that send many).
void IpcDoubleDiscardAccepted(int discard);

// Registrations, newest last.
int IpcDoubleNodeCount();
const char* IpcDoubleNodeName(int index);
void* IpcDoubleNodePointer(int index);
int IpcDoubleDeleteCount();

// Calls the receive callback recorded for the named node (the newest one when
// name is null), as the real library does. Returns its result, or -1 when no
// such node is registered. The message passes to the node.
int IpcDoubleDeliver(const char* name, void* message, unsigned long param);
int IpcDoubleTick(const char* name, unsigned long elapsedMs);

}  // extern "C"
