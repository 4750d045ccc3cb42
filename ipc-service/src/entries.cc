// The entries of the IPC service library other than AllocateMessage and
// FreeMessage (message_block.cc).

#include <atomic>
#include <string>

#include "export.h"
#include "host_identity.h"
#include "local_transport.h"
#include "node_registry.h"
#include "message_check.h"
#include "node_address.h"
#include "settings.h"
#include "system_name.h"
#include "transport.h"
#include "wire/wire.h"
#include "wqxipc/ipc_interface.h"

namespace {

std::atomic<uint32_t> globalTimeoutMs{0};

}  // namespace

// Reads the settings. Always 1.
extern "C" IPC_EXPORT int InitApplication() {
  wqxipc::CurrentSettings();
  return 1;
}

// Sends what still waits on connections (for at most a second) and closes
// them. Registered nodes stay registered. Always 1.
extern "C" IPC_EXPORT int TermApplication() {
  wqxipc::FlushTransports(1000);
  return 1;
}

// 1: the message went to its target (in this process without a copy), or
// was published for another system; the library owns it. 0: no such node
// here, the target is on another system and no server is configured (or the
// connection to it is down, its buffer full, the message over its limit),
// the message is malformed or larger than WQXIPC_MAX_MESSAGE, the connection
// failed, or the receiver's queue is full; the caller keeps the message.
extern "C" IPC_EXPORT int EnqueueMessage(void* message) {
  if (message == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(message);
  uint32_t length = wire::Read32(bytes, wire::kTotalLength);
  if (length > wqxipc::CurrentSettings().maxMessageBytes || !wqxipc::CheckMessage(bytes, length)) {
    return 0;
  }
  std::string_view target = wqxipc::TargetNameView(bytes);
  wqxipc::NodeAddressView view = wqxipc::SplitNameView(target);
  if (view.node.empty()) return 0;
  // This machine's nodes, the usual case, without copying a name.
  if (!view.hasSystem || wqxipc::IsLocalSystemPart(view.system)) {
    return wqxipc::SendOnThisMachine(message, length, view.node);
  }
  wqxipc::NodeAddress address = wqxipc::SplitName(std::string(target));
  wqxipc::Transport* transport = wqxipc::TransportFor(address);
  return transport == nullptr ? 0 : transport->Send(message, length, address);
}

// The option is not needed here: the same as EnqueueMessage.
extern "C" IPC_EXPORT int EnqueueMessage2(void* message, uint32_t) {
  return EnqueueMessage(message);
}

// Registers the node on the calling thread, whose message queue then carries
// its deliveries. A name "Node::SYSTEM" registers "Node" when SYSTEM is this
// machine; with WQXIPC_NATS_URL set it is reachable from other machines as
// well. 1 on success, 0 when the name is taken by a live node (in this
// process or another), empty, on another system, or the folder is unusable;
// also when WQXIPC_NATS_URL is set and the NATS module cannot be loaded.
extern "C" IPC_EXPORT int CreateSvcNode(const char* name, void* node,
                                        IpcReceiveCallback callback) {
  if (name == nullptr || callback == nullptr) return 0;
  wqxipc::NodeAddress address = wqxipc::SplitName(name);
  if (address.node.empty() || !wqxipc::IsLocalSystem(address)) return 0;
  if (wqxipc::RemoteTransportMissing()) return 0;
  return wqxipc::RegisterLocalNode(address.node, node, callback);
}

// Removes the node's endpoint; messages still waiting for it are freed and
// the callback is not called again. 1 when this process had it, else 0.
extern "C" IPC_EXPORT int DeleteSvcNode(const char* name) {
  if (name == nullptr) return 0;
  wqxipc::NodeAddress address = wqxipc::SplitName(name);
  if (!wqxipc::IsLocalSystem(address)) return 0;
  return wqxipc::UnregisterLocalNode(address.node);
}

// 1 when a live node of that name is registered on this machine, or, on
// another system, when its library answers for it within
// WQXIPC_NATS_PROBE_MS.
extern "C" IPC_EXPORT int SvcNodeExists(const char* name) {
  if (name == nullptr) return 0;
  wqxipc::NodeAddress address = wqxipc::SplitName(name);
  if (address.node.empty()) return 0;
  wqxipc::Transport* transport = wqxipc::TransportFor(address);
  return transport != nullptr && transport->Exists(address) ? 1 : 0;
}

// The time-out set with SetGlobalTimeout, else the request's own.
extern "C" IPC_EXPORT uint32_t GetGlobalTimeout(const char*, uint32_t timeoutMs) {
  uint32_t global = globalTimeoutMs.load();
  return global != 0 ? global : timeoutMs;
}

// A time-out for every request of this process; 0 gives each its own again.
extern "C" IPC_EXPORT void SetGlobalTimeout(uint32_t timeoutMs) { globalTimeoutMs = timeoutMs; }

// The name by which this machine is meant in "Node::SYSTEM"; null or empty
// goes back to the kernel's node name.
extern "C" IPC_EXPORT void SetLocalSysName(const char* name) { wqxipc::SetSystemName(name); }
extern "C" IPC_EXPORT const char* LocalSysName() { return wqxipc::CurrentSystemName(); }

extern "C" IPC_EXPORT const uint8_t* Queue32LocalMACAddr() { return wqxipc::MachineAddress(); }
extern "C" IPC_EXPORT uint32_t QXLocalUniqueID() { return wqxipc::MachineNumber(); }
