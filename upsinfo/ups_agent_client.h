#pragma once

#include <cstdint>

#include "platform/library.h"

// The client side of the UPS agent: binds the agent's client library by name
// and runs the one query this program makes of it.

// Entries of the agent's client library. Texts are NUL-terminated; PwrGet
// fills a buffer of kUpsAgentTextSize bytes.
extern "C" {
using UpsInitClientFn = int (*)(const char* host);
using UpsPwrGetFn = int (*)(int32_t attribute, char* buffer);
using UpsPwrSetFn = int (*)(uint32_t attribute, uint32_t value);
using UpsPwrRegisterEventCallBackFn = int (*)(uint32_t first, uint32_t second);
using UpsPwrUnRegisterEventCallBackFn = int (*)(uint32_t first, uint32_t second);
}

// The library's file name; the platform maps it to libgcipcomm.so.
constexpr const char* kUpsAgentLibraryName = "gcipcomm.dll";
constexpr const char* kLoopbackHost = "127.0.0.1";

// Size of the agent's text buffers.
constexpr uint32_t kUpsAgentTextSize = 256;
// Size of the process-wide computer-name buffer handed to InitClient.
constexpr uint32_t kComputerNameSize = 75;

// Output sizes of QueryUpsInfo: each of the six outputs holds kUpsInfoTextSize
// bytes, the availability output at least kAvailabilitySize.
constexpr uint32_t kUpsInfoTextSize = 64;
constexpr uint32_t kAvailabilitySize = 10;

// The readiness attribute, the code it gives when the agent is ready, and the
// wait: up to kReadinessReads reads, each followed by kReadinessPauseMs.
constexpr int32_t kAttributeReadiness = 207;
constexpr long kAgentReady = 302;
constexpr int kReadinessReads = 6;
constexpr uint32_t kReadinessPauseMs = 250;

// The six attributes read, in the order of the outputs.
constexpr int32_t kAttributeModel = 78;
constexpr int32_t kAttributeStatus = 4;
constexpr int32_t kAttributeBatteryCharge = 22;
constexpr int32_t kAttributeBatteryRuntime = 23;
constexpr int32_t kAttributeInputVoltage = 21;
constexpr int32_t kAttributeLoad = 24;
constexpr int32_t kUpsInfoAttributes[6] = {kAttributeModel,          kAttributeStatus,
                                           kAttributeBatteryCharge,  kAttributeBatteryRuntime,
                                           kAttributeInputVoltage,   kAttributeLoad};

// The process-wide record of the agent library, all null at start. Filled by
// each LoadUpsAgent and never cleared; written without a lock.
struct UpsAgentFunctions {
  platform::ModuleHandle module = nullptr;  // the handle of the last load
  UpsInitClientFn InitClient = nullptr;
  UpsPwrGetFn PwrGet = nullptr;
  UpsPwrSetFn PwrSet = nullptr;
  UpsPwrRegisterEventCallBackFn PwrRegisterEventCallBack = nullptr;
  UpsPwrUnRegisterEventCallBackFn PwrUnRegisterEventCallBack = nullptr;
};

extern UpsAgentFunctions upsAgentFunctions;
// Filled by each query with the local computer name, handed to InitClient.
extern char upsAgentComputerName[kComputerNameSize];

// Loads the library again (each call raises its load count; nothing frees
// it) and looks up the five entries in order. 1 when all five are bound; 0
// when the load fails or at the first missing entry, the ones found before
// it staying in the record.
int LoadUpsAgent();

// Frees the module of the last load once: the platform's result.
int UnloadUpsAgent();

// Plain forwarding to the bound entries; they do not test the record, so
// call them only after LoadUpsAgent gave 1.
int UpsInitClient(const char* host);
int UpsPwrGet(int32_t attribute, char* buffer);
int UpsPwrSet(uint32_t attribute, uint32_t value);
int UpsPwrRegisterEventCallBack(uint32_t first, uint32_t second);
int UpsPwrUnRegisterEventCallBack(uint32_t first, uint32_t second);

// The leading decimal number of a text, read as atol does (leading blanks and
// a sign allowed, digits up to the first other character), but never past
// size bytes, so a text without its NUL is safe. 0 when there is no number.
long LeadingNumber(const char* text, uint32_t size);

// Writes "FALSE" to availability, loads and connects (the computer name,
// then the loopback address), waits for readiness and, when the agent is
// ready, writes "TRUE" and the texts of the six attributes into outputs 1 to
// 6 in the order of kUpsInfoAttributes. Each output is kUpsInfoTextSize bytes:
// a longer text is cut at kUpsInfoTextSize - 1 bytes and ends with its NUL;
// nothing is written past an output. availability must hold
// kAvailabilitySize bytes. An early return leaves the six outputs untouched.
// Blocks the calling thread for the readiness pauses.
void QueryUpsInfo(char* output1, char* output2, char* output3, char* output4, char* output5,
                  char* output6, char* availability);
