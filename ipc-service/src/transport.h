#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "node_address.h"

// How a message reaches the node named as its target. The local transport
// serves the nodes of this machine (in this process or in another one); the
// remote transport, when the library has one and it is configured, serves
// the nodes of other machines.
namespace wqxipc {

class LocalNode;

class Transport {
 public:
  virtual ~Transport() = default;
  // message holds length checked bytes for target. 1: taken, the transport
  // owns the message from now on; 0: refused, the caller keeps it. Never
  // waits for the receiver.
  virtual int Send(void* message, uint32_t length, const NodeAddress& target) = 0;
  // Whether a node of that name is registered where this transport reaches.
  // May wait for an answer, briefly.
  virtual bool Exists(const NodeAddress& target) = 0;
  // Sends what is still queued (waiting at most waitMs) and drops the cached
  // connections.
  virtual void Flush(uint32_t waitMs) = 0;
};

// The transport to other machines. Nodes registered here are reachable from
// there while they are registered: the registry tells it of each one.
class RemoteTransport : public Transport {
 public:
  // After a node has been registered on this machine, and before it is
  // closed. Failures are the transport's own: the node stays registered,
  // reachable from this machine only.
  virtual void NodeAdded(const std::shared_ptr<LocalNode>& node) = 0;
  virtual void NodeRemoved(const std::string& node) = 0;
};

// The transport that reaches the system of address, or null when none does.
Transport* TransportFor(const NodeAddress& address);

// The transport to other machines, or null when the settings name no server,
// cannot be applied, or the NATS module that carries it is missing. Loaded
// and made on first use, then the same for the life of the process.
RemoteTransport* RemoteTransportIfConfigured();
// True when the settings name a NATS server and the module cannot be had
// (said on standard error once): the process would be out of reach of other
// machines it was set up to reach, so CreateSvcNode refuses.
bool RemoteTransportMissing();
// The same once it has been made, else null: for callers that have nothing
// to do with a connection not made yet.
RemoteTransport* RemoteTransportIfMade();

// Flush of every transport, as TermApplication does it.
void FlushTransports(uint32_t waitMs);

}  // namespace wqxipc
