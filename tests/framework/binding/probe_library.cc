// A small library that the DynamicLibrary tests load and free by name, to see
// from outside whether it is still in the process.
#include "probe_library.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int BindingProbeAnswer() { return 42; }
PROBE_EXPORT int BindingProbeTwice(int value) { return 2 * value; }
