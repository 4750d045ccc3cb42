#pragma once

#include <cstdint>

#include "framework/ipc_interface.h"
#include "platform/library.h"

// One loaded library module with a load count. Owns its path buffer and, when
// it loaded the module itself, the module. Not copied.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* path);               // loads unless path is null
  explicit DynamicLibrary(platform::ModuleHandle adopted); // never loads or frees
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  int Load();         // 1 when loaded, 0 when not
  int IsLoaded() const;
  void* Resolve(const char* name) const;  // null when not loaded or missing
  int Release();      // always 1

  platform::ModuleHandle handle = nullptr;
  char* path = nullptr;
  int32_t owned = 0;
  int32_t loadCount = 0;
};

// The process-wide table of the IPC library's entries, all null while unbound.
struct IpcFunctions {
  IpcInitApplicationFn InitApplication;
  IpcTermApplicationFn TermApplication;
  IpcAllocateMessageFn AllocateMessage;
  IpcFreeMessageFn FreeMessage;
  IpcEnqueueMessageFn EnqueueMessage;
  IpcSvcNodeExistsFn SvcNodeExists;
  IpcCreateSvcNodeFn CreateSvcNode;
  IpcDeleteSvcNodeFn DeleteSvcNode;
  IpcGetGlobalTimeoutFn GetGlobalTimeout;
  IpcSetGlobalTimeoutFn SetGlobalTimeout;
  IpcSetLocalSysNameFn SetLocalSysName;
  IpcLocalSysNameFn LocalSysName;
  IpcEnqueueMessage2Fn EnqueueMessage2;
  IpcQueue32LocalMACAddrFn Queue32LocalMACAddr;
  IpcQXLocalUniqueIDFn QXLocalUniqueID;
  IpcReceiveCallback receiveCallback;
};

extern IpcFunctions ipcFunctions;
extern DynamicLibrary* ipcLibrary;

// 1 when bound (loads, resolves and initialises only the first time), 0 when
// not; a failure is not remembered. Not thread-safe: bind before registering.
int BindIpcLibrary();
int UnbindIpcLibrary();  // always 1; calls no entry
int ShutdownIpc();       // TermApplication when its entry is set, then unbind; always 1

// Guarded calls: each tests only its own entry and gives the fallback when it
// is null. IpcSvcNodeExists binds first.
int IpcEnqueueMessage(void* message);
int IpcSvcNodeExists(const char* name);
void IpcSetGlobalTimeout(uint32_t timeoutMs);
void IpcSetLocalSysName(const char* name);
const char* IpcLocalSysName();
const uint8_t* IpcQueue32LocalMACAddr();  // eight zero bytes when the entry is missing
uint32_t IpcQXLocalUniqueID();

// Plain forwarding through the direct link, with no null check.
void* IpcAllocateMessage(uint32_t totalLength);
void IpcFreeMessage(void* message);
