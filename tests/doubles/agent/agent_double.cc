// A scripted stand-in for the UPS agent's client library.
#include "agent_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Plays the client library from a script kept in one function-local static. The control functions
// fill it with results per host and queues of answers per attribute; InitClient and PwrGet log
// each call first and then look up what to give back. A read of an attribute that has no scripted
// answer falls back to the environment, and gives 1 when that has nothing either. The script has
// no lock, so calls from different threads must not overlap.
#define AGENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kBufferSize = 256;

struct Answer {
  int result = 1;
  // Kept apart from bytes because an empty answer is not the same as none: the text "" still
  // writes its NUL, while false leaves the caller's buffer untouched.
  bool writes = false;
  std::string bytes;  // written as is, without a NUL of its own
};

struct Script {
  std::map<std::string, int> initResults;
  bool hasDefaultInit = false;
  int defaultInit = 0;
  std::vector<std::string> initHosts;
  std::map<int32_t, std::vector<Answer>> answers;
  std::map<int32_t, size_t> answersUsed;
  std::vector<int32_t> getLog;
};

// Destroyed with the library when it is unloaded.
Script& State() {
  static Script script;
  return script;
}

void Append(int32_t attribute, int result, const char* bytes, size_t size, bool writes) {
  Answer answer;
  answer.result = result;
  answer.writes = writes;
  // Caps what PwrGet later copies, so a buffer of 256 bytes is enough: a size of 300 stores 256.
  // When writes is false, bytes may be null and is not read.
  if (writes) answer.bytes.assign(bytes, size < kBufferSize ? size : kBufferSize);
  State().answers[attribute].push_back(answer);
}

// The answer that the environment gives for attribute; false when none. The
// name is formatted by hand: std::to_string would bring a unique symbol with
// it, and a library holding one can never be unloaded.
bool AnswerFromEnvironment(int32_t attribute, char* buffer) {
  // Room for the longest name: 18 characters of prefix, 11 for -2147483648 and the NUL make 30.
  char name[40];
  snprintf(name, sizeof name, "AGENT_DOUBLE_TEXT_%d", static_cast<int>(attribute));
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  size_t length = strnlen(text, kBufferSize - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return true;
}

}  // namespace

AGENT_EXPORT void AgentDoubleReset() {
  State() = Script{};
}

AGENT_EXPORT void AgentDoubleSetInitResult(const char* host, int result) {
  if (host == nullptr) {
    State().hasDefaultInit = true;
    State().defaultInit = result;
  } else {
    State().initResults[host] = result;
  }
}

AGENT_EXPORT int AgentDoubleInitCount() { return static_cast<int>(State().initHosts.size()); }

AGENT_EXPORT const char* AgentDoubleInitHost(int index) {
  if (index < 0 || index >= AgentDoubleInitCount()) return nullptr;
  // Points into the log, so use it before the next InitClient or AgentDoubleReset, which may move
  // or destroy the string.
  return State().initHosts[static_cast<size_t>(index)].c_str();
}

AGENT_EXPORT void AgentDoubleScriptGet(int32_t attribute, int result, const char* text) {
  Append(attribute, result, text, text != nullptr ? strlen(text) + 1 : 0, text != nullptr);
}

AGENT_EXPORT void AgentDoubleScriptGetBytes(int32_t attribute, int result, const void* bytes,
                                            uint32_t size) {
  Append(attribute, result, static_cast<const char*>(bytes), size, true);
}

AGENT_EXPORT int AgentDoubleGetCount() { return static_cast<int>(State().getLog.size()); }

AGENT_EXPORT int32_t AgentDoubleGetAttribute(int index) {
  if (index < 0 || index >= AgentDoubleGetCount()) return -1;
  return State().getLog[static_cast<size_t>(index)];
}

// The agent library's entries.

AGENT_EXPORT int InitClient(const char* host) {
  Script& script = State();
  script.initHosts.push_back(host != nullptr ? host : "");
  auto found = script.initResults.find(host != nullptr ? host : "");
  if (found != script.initResults.end()) return found->second;
  return script.hasDefaultInit ? script.defaultInit : 0;
}

AGENT_EXPORT int PwrGet(int32_t attribute, char* buffer) {
  Script& script = State();
  script.getLog.push_back(attribute);
  auto found = script.answers.find(attribute);
  if (found == script.answers.end() || found->second.empty()) {
    return AnswerFromEnvironment(attribute, buffer) ? 0 : 1;
  }
  size_t& used = script.answersUsed[attribute];
  // The count keeps rising past the end while the index stops at the last answer: with two
  // answers, reads one to four take index 0, 1, 1, 1.
  const Answer& answer = found->second[used < found->second.size() ? used : found->second.size() - 1];
  ++used;
  if (answer.writes) memcpy(buffer, answer.bytes.data(), answer.bytes.size());
  return answer.result;
}

AGENT_EXPORT int PwrSet(uint32_t, uint32_t) { return 1; }
AGENT_EXPORT int PwrRegisterEventCallBack(uint32_t, uint32_t) { return 1; }
#ifndef AGENT_DOUBLE_WITHOUT_UNREGISTER
AGENT_EXPORT int PwrUnRegisterEventCallBack(uint32_t, uint32_t) { return 1; }
#endif
