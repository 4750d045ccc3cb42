#pragma once

#include <cstdint>
#include <string>

#include "platform/export.h"

// Loading shared libraries by name. Nothing here prints: a library that is
// missing or broken is reported only as a null handle.
namespace platform {

using ModuleHandle = void*;

// The file name the dynamic linker is asked for. A Windows-style name such as
// "WQXIPC32.DLL" becomes "libwqxipc32.so" (lower case, "lib" prefix, ".so");
// a name holding a '/' or not ending in ".dll" (any case) is used as given.
PLATFORM_API std::string LinuxLibraryName(const char* name);

// Loads the library (mapped as above), searched for the usual way
// (LD_LIBRARY_PATH, run path, system folders). Each successful call raises
// the module's load count. Null on failure or with a null name.
PLATFORM_API ModuleHandle LoadModule(const char* name);

// A module already loaded into the process under that (mapped) name, without
// loading it or raising its count; null when it is not loaded. Answered by
// HostOverrides::findLoadedModule instead when that is set (see host.h).
PLATFORM_API ModuleHandle FindLoadedModule(const char* name);

// Address of the named entry, null when the handle or the entry is missing.
PLATFORM_API void* FindSymbol(ModuleHandle module, const char* name);

// Lowers the load count once; non-zero on success, 0 for a null handle or one
// the loader refuses. The handle must come from LoadModule or FindLoadedModule.
PLATFORM_API int FreeModule(ModuleHandle module);

// Writes the module's file path, NUL-terminated and cut to fit, into buffer.
// Returns the number of characters written before the NUL, 0 on failure
// (the buffer then holds the empty text when size > 0).
PLATFORM_API uint32_t ModuleFilePath(ModuleHandle module, char* buffer, uint32_t size);

// The process's error mode, kept for callers that save and restore it around
// a load. It has no effect on Linux, where loading never shows a dialog.
PLATFORM_API uint32_t SetErrorMode(uint32_t mode);

}  // namespace platform
