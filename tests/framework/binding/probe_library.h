#pragma once

// The entries of the tests' own library, libbindprobe.so. The tests never
// link it: they load it by name and look these up.
extern "C" {
int BindingProbeAnswer();          // 42
int BindingProbeTwice(int value);  // 2 * value
}
