#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent_double.h"
#include "framework/library_entries.h"
#include "platform/host.h"
#include "platform/library.h"
#include "ups_agent_client.h"

// The double's controls, found by name.
struct AgentControls {
  decltype(&AgentDoubleReset) Reset = nullptr;
  decltype(&AgentDoubleSetInitResult) SetInitResult = nullptr;
  decltype(&AgentDoubleInitCount) InitCount = nullptr;
  decltype(&AgentDoubleInitHost) InitHost = nullptr;
  decltype(&AgentDoubleScriptGet) ScriptGet = nullptr;
  decltype(&AgentDoubleScriptGetBytes) ScriptGetBytes = nullptr;
  decltype(&AgentDoubleGetCount) GetCount = nullptr;
  decltype(&AgentDoubleGetAttribute) GetAttribute = nullptr;
};

// Loads the agent double by name, as the product does, and reaches its
// controls by name. Pauses and the computer name go through the platform's
// seam, so no test sleeps.
class AgentFixture : public ::testing::Test {
 public:
  static constexpr const char* kComputerName = "upsbox";

 protected:
  void SetUp() override {
    pauses.clear();
    readsAtPause.clear();
    computerNameFails = false;
    overrides.sleep = &CountPause;
    overrides.getComputerName = &FakeComputerName;
    platform::SetHostOverridesForTesting(&overrides);
    module = platform::LoadModule(kUpsAgentLibraryName);
    ASSERT_NE(module, nullptr) << "the agent double is not on the library path";
    const LibraryEntry controls[] = {
        LIBRARY_ENTRY(agent.Reset, AgentDoubleReset),
        LIBRARY_ENTRY(agent.SetInitResult, AgentDoubleSetInitResult),
        LIBRARY_ENTRY(agent.InitCount, AgentDoubleInitCount),
        LIBRARY_ENTRY(agent.InitHost, AgentDoubleInitHost),
        LIBRARY_ENTRY(agent.ScriptGet, AgentDoubleScriptGet),
        LIBRARY_ENTRY(agent.ScriptGetBytes, AgentDoubleScriptGetBytes),
        LIBRARY_ENTRY(agent.GetCount, AgentDoubleGetCount),
        LIBRARY_ENTRY(agent.GetAttribute, AgentDoubleGetAttribute),
    };
    const char* missing = nullptr;
    ASSERT_EQ(ResolveEntries(module, controls, kResolveAll, &missing), 1) << missing;
    agent.Reset();
  }

  void TearDown() override {
    UnloadCompletely();
    platform::SetHostOverridesForTesting(nullptr);
  }

  // Frees the double until the process no longer has it; the number of frees
  // that took, which is the number of loads still standing.
  static int UnloadCompletely() {
    int frees = 0;
    while (frees < 1000 && platform::FindLoadedModule(kUpsAgentLibraryName) != nullptr) {
      if (platform::FreeModule(platform::FindLoadedModule(kUpsAgentLibraryName)) == 0) break;
      ++frees;
    }
    return frees;
  }

  // An agent that is ready at once and has a text for each attribute.
  void ScriptReadyAgent() {
    agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "302");
    for (size_t i = 0; i < 6; ++i) agent.ScriptGet(kUpsInfoAttributes[i], 0, kTexts[i]);
  }

  std::vector<int32_t> GetLog() const {
    std::vector<int32_t> log;
    for (int i = 0; i < agent.GetCount(); ++i) log.push_back(agent.GetAttribute(i));
    return log;
  }

  static constexpr const char* kTexts[6] = {"Smart 1500", "OL", "100", "3600", "230.0", "17"};

  static inline std::vector<uint32_t> pauses;
  static inline std::vector<int> readsAtPause;  // PwrGet calls made before each pause
  static inline bool computerNameFails = false;
  static inline AgentControls agent;

 private:
  static void CountPause(uint32_t ms) {
    pauses.push_back(ms);
    readsAtPause.push_back(agent.GetCount != nullptr ? agent.GetCount() : -1);
  }

  static bool FakeComputerName(char* buffer, uint32_t* size) {
    uint32_t length = static_cast<uint32_t>(strlen(kComputerName));
    if (computerNameFails || *size < length + 1) {
      *size = length + 1;
      return false;
    }
    memcpy(buffer, kComputerName, length + 1);
    *size = length;
    return true;
  }

  platform::HostOverrides overrides;
  platform::ModuleHandle module = nullptr;
};

// The six outputs and the availability of one query, each followed by guard
// bytes so that a write past an output shows.
struct QueryOutputs {
  static constexpr uint32_t kGuard = 16;
  static constexpr char kFill = 'Z';

  QueryOutputs() { memset(this, kFill, sizeof(*this)); }

  void Run() {
    QueryUpsInfo(text[0], text[1], text[2], text[3], text[4], text[5], availability);
  }

  std::string Text(int i) const { return std::string(text[i], strnlen(text[i], kUpsInfoTextSize)); }
  std::string Availability() const {
    return std::string(availability, strnlen(availability, kAvailabilitySize));
  }
  bool Untouched(int i) const {
    for (uint32_t b = 0; b < kUpsInfoTextSize; ++b) {
      if (text[i][b] != kFill) return false;
    }
    return true;
  }
  bool GuardsIntact() const {
    for (int i = 0; i < 6; ++i) {
      for (uint32_t b = kUpsInfoTextSize; b < kUpsInfoTextSize + kGuard; ++b) {
        if (text[i][b] != kFill) return false;
      }
    }
    for (uint32_t b = kAvailabilitySize; b < kAvailabilitySize + kGuard; ++b) {
      if (availability[b] != kFill) return false;
    }
    return true;
  }

  char text[6][kUpsInfoTextSize + kGuard];
  char availability[kAvailabilitySize + kGuard];
};
