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
    if (std::shared_ptr<LocalNode> node = FindLocalNode(target.node)) {
      return node->Push(message);
    }
    return sockets.Send(message, length, target.node);
  }
  bool Exists(const NodeAddress& target) override { return EndpointLive(target.node); }
  void Flush(uint32_t waitMs) override { sockets.Flush(waitMs); }

 private:
  PeerConnections sockets;
};

}  // namespace

Transport* TransportFor(const NodeAddress& address) {
  static LocalTransport* local = new LocalTransport;
  if (IsLocalSystem(address)) return local;
  return RemoteTransportIfConfigured();
}

void FlushTransports(uint32_t waitMs) {
  NodeAddress here;
  TransportFor(here)->Flush(waitMs);
  if (RemoteTransport* remote = RemoteTransportIfMade()) remote->Flush(waitMs);
}

}  // namespace wqxipc
