// Loaded by name by the loader tests.
extern "C" __attribute__((visibility("default"))) int PlatformProbeValue() { return 42; }
