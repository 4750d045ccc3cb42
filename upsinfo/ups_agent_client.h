#pragma once

#include <cstdint>

#include "platform/library.h"
#include "ups_agent/agent_api.h"
#include "upsinfo/ups_info_reply.h"

// The client side of the UPS agent: binds the agent's client library by name
// and runs the one query this program makes of it. The entries, attributes
// and readiness codes are the library's own (ups_agent/agent_api.h).

// The library's file name; the platform maps it to libgcipcomm.so.
constexpr const char* kUpsAgentLibraryName = "gcipcomm.dll";
constexpr const char* kLoopbackHost = "127.0.0.1";

// Size of the process-wide computer-name buffer handed to InitClient.
constexpr uint32_t kComputerNameSize = 75;

// The wait for readiness (UPS_AGENT_ATTR_READINESS reading UPS_AGENT_READY):
// up to kReadinessReads reads, each followed by kReadinessPauseMs.
constexpr int kReadinessReads = 6;
constexpr uint32_t kReadinessPauseMs = 250;

// The attributes read, in the order of the reply's texts.
constexpr int32_t kUpsInfoAttributes[kUpsInfoTexts] = {
    UPS_AGENT_ATTR_MODEL,           UPS_AGENT_ATTR_STATUS,        UPS_AGENT_ATTR_BATTERY_CHARGE,
    UPS_AGENT_ATTR_BATTERY_RUNTIME, UPS_AGENT_ATTR_INPUT_VOLTAGE, UPS_AGENT_ATTR_LOAD};

// The process-wide record of the agent library, all null at start. Filled by
// each LoadUpsAgent and never cleared; written without a lock.
struct UpsAgentFunctions {
  platform::ModuleHandle module = nullptr;  // the handle of the last load
  InitClientFunction InitClient = nullptr;
  PwrGetFunction PwrGet = nullptr;
  PwrSetFunction PwrSet = nullptr;
  PwrRegisterEventCallBackFunction PwrRegisterEventCallBack = nullptr;
  PwrUnRegisterEventCallBackFunction PwrUnRegisterEventCallBack = nullptr;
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
int UpsPwrRegisterEventCallBack(uint32_t event, uint32_t context);
int UpsPwrUnRegisterEventCallBack(uint32_t event, uint32_t context);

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
