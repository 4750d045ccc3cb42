#pragma once

// Symbols of the platform shared library that callers outside it may use.
#define PLATFORM_API __attribute__((visibility("default")))
