// What the agent library's entries cost the caller, against a simulated UPS
// (dummy-ups and upsd on 127.0.0.1) that this program starts and stops.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "framework/library_entries.h"
#include "platform/library.h"
#include "simulated_ups.h"
#include "ups_agent/agent_api.h"

namespace {

InitClientFunction initClient;
PwrGetFunction pwrGet;
SimulatedUps* ups;

void BM_InitClientLive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(initClient("127.0.0.1"));
}
BENCHMARK(BM_InitClientLive);

// A host where nothing listens, as the computer name is when upsd listens on
// the loopback only: a fresh attempt on the library's thread every time.
void BM_InitClientRefused(benchmark::State& state) {
  setenv("UPS_AGENT_PORT", "1", 1);
  for (auto _ : state) benchmark::DoNotOptimize(initClient("127.0.0.1"));
  setenv("UPS_AGENT_PORT", ups->port.c_str(), 1);
}
BENCHMARK(BM_InitClientRefused);

void BM_PwrGetReadiness(benchmark::State& state) {
  char buffer[UPS_AGENT_VALUE_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(pwrGet(UPS_AGENT_ATTR_READINESS, buffer));
}
BENCHMARK(BM_PwrGetReadiness);

// The library's part of one query: readiness, then the six attributes.
void BM_QueryReads(benchmark::State& state) {
  char buffer[UPS_AGENT_VALUE_SIZE];
  const int32_t attributes[] = {UPS_AGENT_ATTR_MODEL,           UPS_AGENT_ATTR_STATUS,
                                UPS_AGENT_ATTR_BATTERY_CHARGE,  UPS_AGENT_ATTR_BATTERY_RUNTIME,
                                UPS_AGENT_ATTR_INPUT_VOLTAGE,   UPS_AGENT_ATTR_LOAD};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pwrGet(UPS_AGENT_ATTR_READINESS, buffer));
    for (int32_t a : attributes) benchmark::DoNotOptimize(pwrGet(a, buffer));
  }
}
BENCHMARK(BM_QueryReads);

// upsd frozen: every libupsclient call blocks for 5 s, none of it here.
void BM_PwrGetReadinessUpsdFrozen(benchmark::State& state) {
  ups->Control("freeze");
  char buffer[UPS_AGENT_VALUE_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(pwrGet(UPS_AGENT_ATTR_READINESS, buffer));
  ups->Control("thaw");
}
BENCHMARK(BM_PwrGetReadinessUpsdFrozen);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  platform::ModuleHandle module = platform::LoadModule("gcipcomm.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "libgcipcomm.so not loaded\n");
    return 1;
  }
  const LibraryEntry entries[] = {LIBRARY_ENTRY(initClient, InitClient),
                                  LIBRARY_ENTRY(pwrGet, PwrGet)};
  const char* missing = nullptr;
  if (ResolveEntries(module, entries, kResolveAll, &missing) == 0) {
    std::fprintf(stderr, "libgcipcomm.so has no entry %s\n", missing);
    return 1;
  }
  SimulatedUps simulated;
  if (!simulated.Start()) {
    std::fprintf(stderr, "simulated UPS did not start:\n%s", simulated.Output().c_str());
    return 1;
  }
  ups = &simulated;
  setenv("UPS_AGENT_PORT", simulated.port.c_str(), 1);
  setenv("UPS_AGENT_UPS", simulated.ups.c_str(), 1);
  if (initClient("127.0.0.1") != UPS_AGENT_OK) {
    std::fprintf(stderr, "no connection to the simulated UPS\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
