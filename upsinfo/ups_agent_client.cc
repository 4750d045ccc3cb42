#include "ups_agent_client.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/host_utilities.h"
#include "framework/library_entries.h"
#include "platform/host.h"

UpsAgentFunctions upsAgentFunctions;
char upsAgentComputerName[kComputerNameSize];

namespace {

// The value buffer of a query starts as this text, so a first read that
// fails without writing leaves it in the output.
constexpr char kUnknownValue[] = "UNKNOWN";

// Copies the agent's text into one output of the query: at most up to its
// NUL or the end of the agent's buffer, cut to fit the output with its NUL.
void CopyAgentText(char* output, const char* text) {
  size_t length = strnlen(text, UPS_AGENT_VALUE_SIZE);
  if (length > kUpsInfoTextSize - 1) length = kUpsInfoTextSize - 1;
  memcpy(output, text, length);
  output[length] = '\0';
}

// The connect of a query. 1 when connected, or when the computer name cannot
// be read (the agent is then asked without a connect of its own); the last
// result of the agent in *result.
int ConnectToAgent(int* result) {
  *result = UPS_AGENT_OK;
  if (GetLocalComputerName(upsAgentComputerName, kComputerNameSize) != 0) return 1;
  *result = UpsInitClient(upsAgentComputerName);
  if (*result != 0) *result = UpsInitClient(kLoopbackHost);
  return *result == 0 ? 1 : 0;
}

// Reads the readiness attribute up to kReadinessReads times, pausing after
// each read. 1 when a read succeeded with the ready code; the last code read
// in *readiness (0 when none was).
int WaitForAgent(char* status, long* readiness) {
  *readiness = 0;
  for (int read = 0; read < kReadinessReads; ++read) {
    int result = UpsPwrGet(UPS_AGENT_ATTR_READINESS, status);
    platform::Sleep(kReadinessPauseMs);
    if (result == UPS_AGENT_OK) *readiness = LeadingNumber(status, UPS_AGENT_VALUE_SIZE);
    if (result == UPS_AGENT_OK && *readiness == UPS_AGENT_READY) return 1;
  }
  return 0;
}

std::string Setting(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// Tells on stderr why the answer is FALSE, or that it is TRUE again, when
// that differs from what the previous query told. Queries run on the node's
// thread only.
void TellAnswer(const std::string& reason) {
  static std::string told;
  if (reason == told) return;
  if (reason.empty()) {
    std::fprintf(stderr, "upsinfo: answers TRUE again\n");
  } else {
    std::fprintf(stderr, "upsinfo: answers FALSE: %s\n", reason.c_str());
  }
  std::fflush(stderr);
  told = reason;
}

std::string Upsd() {
  return "upsd on " + std::string(upsAgentComputerName) + " or " + kLoopbackHost + " port " +
         Setting("UPS_AGENT_PORT", "3493");
}

std::string ConnectReason(int result) {
  switch (result) {
    case UPS_AGENT_ERR_ARGUMENT:
      return "UPS_AGENT_PORT=" + Setting("UPS_AGENT_PORT", "") +
             " is not a port number (set it to 1-65535, or unset it for 3493)";
    case UPS_AGENT_ERR_UNKNOWN_UPS:
      return Upsd() + " does not serve the UPS " +
             Setting("UPS_AGENT_UPS", "(none: it lists no UPS)") +
             " (check UPS_AGENT_UPS against what upsd lists)";
    default:
      return Upsd() + " was not reached (check that upsd runs and listens there, and "
                      "UPS_AGENT_PORT)";
  }
}

std::string ReadinessReason(long readiness) {
  if (readiness == UPS_AGENT_DRIVER_NOT_CONNECTED) {
    return "the driver of the UPS is not connected to " + Upsd() + " (readiness 301: is the "
           "UPS's driver running?)";
  }
  return "no fresh data from " + Upsd() + " (readiness " + std::to_string(readiness) +
         ": the data is stale, or upsd stopped answering)";
}

}  // namespace

int LoadUpsAgent() {
  UpsAgentFunctions& f = upsAgentFunctions;
  f.module = platform::LoadModule(kUpsAgentLibraryName);
  if (f.module == nullptr) return 0;
  const LibraryEntry entries[] = {
      LIBRARY_ENTRY(f.InitClient, InitClient),
      LIBRARY_ENTRY(f.PwrGet, PwrGet),
      LIBRARY_ENTRY(f.PwrSet, PwrSet),
      LIBRARY_ENTRY(f.PwrRegisterEventCallBack, PwrRegisterEventCallBack),
      LIBRARY_ENTRY(f.PwrUnRegisterEventCallBack, PwrUnRegisterEventCallBack),
  };
  return ResolveEntries(f.module, entries, kStopAtMissing);
}

int UnloadUpsAgent() { return platform::FreeModule(upsAgentFunctions.module); }

int UpsInitClient(const char* host) { return upsAgentFunctions.InitClient(host); }

int UpsPwrGet(int32_t attribute, char* buffer) {
  return upsAgentFunctions.PwrGet(attribute, buffer);
}

int UpsPwrSet(uint32_t attribute, uint32_t value) {
  return upsAgentFunctions.PwrSet(attribute, value);
}

int UpsPwrRegisterEventCallBack(uint32_t event, uint32_t context) {
  return upsAgentFunctions.PwrRegisterEventCallBack(event, context);
}

int UpsPwrUnRegisterEventCallBack(uint32_t event, uint32_t context) {
  return upsAgentFunctions.PwrUnRegisterEventCallBack(event, context);
}

long LeadingNumber(const char* text, uint32_t size) {
  uint32_t i = 0;
  while (i < size && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so LONG_MIN fits; saturates as strtol.
  long value = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value < (LONG_MIN + digit) / 10) {
      value = LONG_MIN;
    } else {
      value = value * 10 - digit;
    }
  }
  if (negative) return value;
  return value == LONG_MIN ? LONG_MAX : -value;
}

void QueryUpsInfo(char* output1, char* output2, char* output3, char* output4, char* output5,
                  char* output6, char* availability) {
  memcpy(availability, kUpsAgentUnavailable, sizeof(kUpsAgentUnavailable));
  char status[UPS_AGENT_VALUE_SIZE] = {};
  char value[UPS_AGENT_VALUE_SIZE] = {};
  memcpy(value, kUnknownValue, sizeof(kUnknownValue));

  if (LoadUpsAgent() == 0) {
    TellAnswer("the UPS agent library libgcipcomm.so cannot be loaded, or lacks an entry "
               "(install it, or point LD_LIBRARY_PATH at it)");
    return;
  }
  int result = UPS_AGENT_OK;
  if (ConnectToAgent(&result) == 0) {
    TellAnswer(ConnectReason(result));
    return;
  }
  long readiness = 0;
  if (WaitForAgent(status, &readiness) == 0) {
    TellAnswer(ReadinessReason(readiness));
    return;
  }
  TellAnswer("");

  memcpy(availability, kUpsAgentAvailable, sizeof(kUpsAgentAvailable));
  char* outputs[kUpsInfoTexts] = {output1, output2, output3, output4, output5, output6};
  for (uint32_t i = 0; i < kUpsInfoTexts; ++i) {
    // A failed read leaves the buffer as it was: the earlier text stands.
    UpsPwrGet(kUpsInfoAttributes[i], value);
    CopyAgentText(outputs[i], value);
  }
}
