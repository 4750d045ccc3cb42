#pragma once

#include <cstdint>

// The entries of the IPC service library, as the framework binds them.
// Numbers are 32-bit, names NUL-terminated, messages laid out as in
// wire/wire.h.
extern "C" {

using IpcReceiveCallback = int (*)(void* node, void* message, unsigned long param);

using IpcInitApplicationFn = int (*)();
using IpcTermApplicationFn = int (*)();
using IpcAllocateMessageFn = void* (*)(uint32_t totalLength);
using IpcFreeMessageFn = void (*)(void* message);
using IpcEnqueueMessageFn = int (*)(void* message);
using IpcEnqueueMessage2Fn = int (*)(void* message, uint32_t option);
using IpcCreateSvcNodeFn = int (*)(const char* name, void* node, IpcReceiveCallback callback);
using IpcDeleteSvcNodeFn = int (*)(const char* name);
using IpcSvcNodeExistsFn = int (*)(const char* name);
using IpcGetGlobalTimeoutFn = uint32_t (*)(const char* targetName, uint32_t timeoutMs);
using IpcSetGlobalTimeoutFn = void (*)(uint32_t timeoutMs);
using IpcSetLocalSysNameFn = void (*)(const char* name);
using IpcLocalSysNameFn = const char* (*)();
using IpcQueue32LocalMACAddrFn = const uint8_t* (*)();
using IpcQXLocalUniqueIDFn = uint32_t (*)();

// Linked directly as well as looked up, so a block from either path may be
// freed by the other. A block of at least totalLength bytes, not cleared, or
// null.
void* AllocateMessage(uint32_t totalLength);
void FreeMessage(void* message);

// The others are looked up by name. Declared here so that the library's
// definitions, and a table of the entries, are checked against one contract.
int InitApplication();
int TermApplication();
int EnqueueMessage(void* message);
int EnqueueMessage2(void* message, uint32_t option);
int CreateSvcNode(const char* name, void* node, IpcReceiveCallback callback);
int DeleteSvcNode(const char* name);
int SvcNodeExists(const char* name);
uint32_t GetGlobalTimeout(const char* targetName, uint32_t timeoutMs);
void SetGlobalTimeout(uint32_t timeoutMs);
void SetLocalSysName(const char* name);
const char* LocalSysName();
const uint8_t* Queue32LocalMACAddr();
uint32_t QXLocalUniqueID();

}  // extern "C"
