// A small library that the DynamicLibrary tests load and free by name, to see
// from outside whether it is still in the process.
extern "C" __attribute__((visibility("default"))) int BindingProbeAnswer() { return 42; }
