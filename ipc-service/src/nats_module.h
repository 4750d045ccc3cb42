#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node_address.h"
#include "settings.h"
#include "transport.h"

// The seam between the library and its NATS module, a shared library of its
// own (libnats and OpenSSL come with it) that the library loads from its own
// folder only when the settings name a NATS server, and that the listing tools
// load when they ask another system. Both sides are built from one tree: the
// module is refused when its interface number differs.
namespace wqxipc {

class LocalNode;

// The module's file (the build names it: libwqxipc32-nats.so, or the file its
// soname names); the library looks for it in the folder it was loaded from,
// where both are installed side by side.
inline constexpr const char* kNatsModuleFile = WQXIPC_NATS_MODULE_FILE;
// Raised with every change to NatsHost or to the entries' types.
inline constexpr uint32_t kNatsModuleInterface = 1;

// What the library lends the module: its settings, its state and its nodes.
// Everything here lives as long as the process.
struct NatsHost {
  const Settings* settings = nullptr;
  const char* (*systemName)() = nullptr;  // the system name current now
  bool (*isLocalSystem)(const NodeAddress& address) = nullptr;
  std::vector<std::string> (*registeredNames)() = nullptr;  // of this process's nodes
  // LocalNode::PushRemote: 1 taken, 0 refused (the caller keeps message).
  int (*pushRemote)(LocalNode& node, void* message) = nullptr;
  void* (*allocateMessage)(uint32_t bytes) = nullptr;
  void (*freeMessage)(void* message) = nullptr;
};

// The transport to other machines over one NATS connection, made (or
// connecting in the background) for the host, which must stay valid for the
// life of the process; the transport is never freed. Null when interface is
// not the module's or the settings cannot be applied (said on standard error).
inline constexpr const char* kNatsTransportEntry = "WqxipcNatsTransport";
using NatsTransportEntry = RemoteTransport* (*)(uint32_t interface, const NatsHost* host);

// wqxipc::ListRemoteNodes (wqxipc/listing.h) over NATS, with these settings;
// 3 with *problem set when interface is not the module's.
inline constexpr const char* kNatsListEntry = "WqxipcNatsListRemote";
using NatsListEntry = int (*)(uint32_t interface, const Settings* settings,
                              const std::string& system, const std::string& here,
                              uint32_t waitMs, std::vector<std::string>* names,
                              std::string* problem);

}  // namespace wqxipc
