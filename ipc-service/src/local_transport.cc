#include "local_transport.h"

#include "local_node.h"
#include "node_registry.h"
#include "peer_connections.h"
#include "system_name.h"
#include "transport.h"

namespace wqxipc {
namespace {

// The nodes of this machine: a node of this process gets the block itself,
// a node of another process gets it over a socket.
class LocalTransport : public Transport {
 public:
  int Send(void* message, uint32_t length, const NodeAddress& target) override {
    return SendTo(message, length, target.node);
  }
  int SendTo(void* message, uint32_t length, std::string_view target) {
    if (std::shared_ptr<LocalNode> node = FindLocalNode(target)) return node->Push(message);
    return sockets.Send(message, length, target);
  }
  bool Exists(const NodeAddress& target) override { return EndpointLive(target.node); }
  void Flush(uint32_t waitMs) override { sockets.Flush(waitMs); }

 private:
  PeerConnections sockets;
};

LocalTransport* TheLocalTransport() {
  static LocalTransport* local = new LocalTransport;
  return local;
}

}  // namespace

int SendOnThisMachine(void* message, uint32_t length, std::string_view node) {
  return TheLocalTransport()->SendTo(message, length, node);
}

Transport* TransportFor(const NodeAddress& address) {
  if (IsLocalSystem(address)) return TheLocalTransport();
  return RemoteTransportIfConfigured();
}

void FlushTransports(uint32_t waitMs) {
  NodeAddress here;
  TransportFor(here)->Flush(waitMs);
  if (RemoteTransport* remote = RemoteTransportIfMade()) remote->Flush(waitMs);
}

}  // namespace wqxipc
