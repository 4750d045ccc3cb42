// Stands in for the system module that carries the service registration
// entry, so a test can see that the entry is called, with what, and how often.
#include <cstdint>

namespace {
int calls = 0;
uint32_t lastProcess = 0xFFFFFFFF;
uint32_t lastType = 0xFFFFFFFF;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t RegisterServiceProcess(uint32_t process,
                                                                        uint32_t type) {
  ++calls;
  lastProcess = process;
  lastType = type;
  return 1;
}

__attribute__((visibility("default"))) int ServiceProbeCalls() { return calls; }
__attribute__((visibility("default"))) uint32_t ServiceProbeLastProcess() { return lastProcess; }
__attribute__((visibility("default"))) uint32_t ServiceProbeLastType() { return lastType; }

}  // extern "C"
