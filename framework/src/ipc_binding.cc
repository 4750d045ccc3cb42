#include "framework/ipc_binding.h"

#include <cstring>
#include <new>

#include "framework/library_entries.h"
#include "framework/service_node.h"

namespace {

// The file path of an adopted module is read into a buffer of this size.
constexpr uint32_t kAdoptedPathSize = 256;

// No box for a critical error, none for a file that cannot be opened.
constexpr uint32_t kQuietErrorMode = 0x8001;

// What IpcQueue32LocalMACAddr gives while its entry is missing: one block,
// never written, so every caller sees the same eight zero bytes.
constexpr uint8_t kNoMacAddress[8] = {};

// The fifteen entries in the order they are looked up, each slot checked
// against the library's own declaration of its entry.
constexpr LibraryEntry kIpcEntries[] = {
    LIBRARY_ENTRY(ipcFunctions.InitApplication, InitApplication),
    LIBRARY_ENTRY(ipcFunctions.TermApplication, TermApplication),
    LIBRARY_ENTRY(ipcFunctions.AllocateMessage, AllocateMessage),
    LIBRARY_ENTRY(ipcFunctions.FreeMessage, FreeMessage),
    LIBRARY_ENTRY(ipcFunctions.EnqueueMessage, EnqueueMessage),
    LIBRARY_ENTRY(ipcFunctions.SvcNodeExists, SvcNodeExists),
    LIBRARY_ENTRY(ipcFunctions.CreateSvcNode, CreateSvcNode),
    LIBRARY_ENTRY(ipcFunctions.DeleteSvcNode, DeleteSvcNode),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.GetGlobalTimeout, GetGlobalTimeout),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.SetGlobalTimeout, SetGlobalTimeout),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.SetLocalSysName, SetLocalSysName),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.LocalSysName, LocalSysName),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.EnqueueMessage2, EnqueueMessage2),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.Queue32LocalMACAddr, Queue32LocalMACAddr),
    OPTIONAL_LIBRARY_ENTRY(ipcFunctions.QXLocalUniqueID, QXLocalUniqueID),
};

}  // namespace

IpcFunctions ipcFunctions{};
DynamicLibrary* ipcLibrary = nullptr;

DynamicLibrary::DynamicLibrary(const char* libraryPath) {
  if (libraryPath == nullptr) return;
  size_t size = std::strlen(libraryPath) + 1;
  path = new (std::nothrow) char[size];
  if (path != nullptr) std::memcpy(path, libraryPath, size);
  Load();
}

DynamicLibrary::DynamicLibrary(platform::ModuleHandle adopted) : handle(adopted) {
  path = new (std::nothrow) char[kAdoptedPathSize];
  if (path != nullptr) platform::ModuleFilePath(handle, path, kAdoptedPathSize);
}

DynamicLibrary::~DynamicLibrary() {
  delete[] path;
  if (handle != nullptr && owned) platform::FreeModule(handle);
}

int DynamicLibrary::Load() {
  if (handle != nullptr) {
    ++loadCount;
    return 1;
  }
  uint32_t previousMode = platform::SetErrorMode(kQuietErrorMode);
  handle = platform::LoadModule(path);
  platform::SetErrorMode(previousMode);
  if (handle == nullptr) {
    loadCount = 0;
    owned = 0;
    return 0;
  }
  owned = 1;
  loadCount = 1;
  return 1;
}

int DynamicLibrary::IsLoaded() const { return handle != nullptr ? 1 : 0; }

void* DynamicLibrary::Resolve(const char* name) const {
  if (handle == nullptr) return nullptr;
  return platform::FindSymbol(handle, name);
}

int DynamicLibrary::Release() {
  if (handle == nullptr) return 1;
  // An adopted module starts at 0 and goes below it here: only a count that
  // Load raised comes back to exactly 0 and frees the module.
  if (--loadCount == 0) {
    platform::FreeModule(handle);
    handle = nullptr;
  }
  return 1;
}

int BindIpcLibrary() {
  if (ipcLibrary != nullptr) return ipcLibrary->IsLoaded();

  ipcLibrary = new (std::nothrow) DynamicLibrary("WQXIPC32.DLL");
  if (ipcLibrary == nullptr) return 0;

  const DynamicLibrary& library = *ipcLibrary;
  IpcFunctions& f = ipcFunctions;
  if (library.IsLoaded() && ResolveEntries(library.handle, kIpcEntries, kResolveAll) != 0) {
    // Recorded before InitApplication, so a callback that comes at once finds it.
    f.receiveCallback = SvcReceive;
    f.InitApplication();
    return 1;
  }

  // The entries resolved above stay: the direct link keeps the library in the
  // process, so they remain callable. The next call tries again.
  delete ipcLibrary;
  ipcLibrary = nullptr;
  return 0;
}

int UnbindIpcLibrary() {
  if (ipcLibrary != nullptr) {
    delete ipcLibrary;
    ipcLibrary = nullptr;
  }
  ipcFunctions = IpcFunctions{};
  return 1;
}

int ShutdownIpc() {
  if (ipcFunctions.TermApplication != nullptr) ipcFunctions.TermApplication();
  return UnbindIpcLibrary();
}

int IpcEnqueueMessage(void* message) {
  if (ipcFunctions.EnqueueMessage == nullptr) return 0;
  return ipcFunctions.EnqueueMessage(message);
}

int IpcSvcNodeExists(const char* name) {
  if (!BindIpcLibrary()) return 0;
  if (ipcFunctions.SvcNodeExists == nullptr) return 0;
  return ipcFunctions.SvcNodeExists(name);
}

void IpcSetGlobalTimeout(uint32_t timeoutMs) {
  if (ipcFunctions.SetGlobalTimeout != nullptr) ipcFunctions.SetGlobalTimeout(timeoutMs);
}

void IpcSetLocalSysName(const char* name) {
  if (ipcFunctions.SetLocalSysName != nullptr) ipcFunctions.SetLocalSysName(name);
}

const char* IpcLocalSysName() {
  if (ipcFunctions.LocalSysName == nullptr) return nullptr;
  return ipcFunctions.LocalSysName();
}

const uint8_t* IpcQueue32LocalMACAddr() {
  if (ipcFunctions.Queue32LocalMACAddr == nullptr) return kNoMacAddress;
  return ipcFunctions.Queue32LocalMACAddr();
}

uint32_t IpcQXLocalUniqueID() {
  if (ipcFunctions.QXLocalUniqueID == nullptr) return 0;
  return ipcFunctions.QXLocalUniqueID();
}

void* IpcAllocateMessage(uint32_t totalLength) { return AllocateMessage(totalLength); }

void IpcFreeMessage(void* message) { FreeMessage(message); }
