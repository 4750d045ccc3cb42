#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wqxipc/ipc_interface.h"

// The nodes registered by this process. Each node lives on the thread that
// registered it: its listening socket, the connections it accepted, its
// wake-up descriptors and its tick timer are watched by that thread's queue,
// and the node's callback runs only there.
namespace wqxipc {

class LocalNode;

// Registers node (the part of a name before any "::") with an endpoint in the
// current folder. 1 on success; 0 when the name is registered already (here
// or by a live process), the folder is unusable or a resource is missing.
int RegisterLocalNode(const std::string& node, void* context, IpcReceiveCallback callback);
// Removes the node's endpoint and frees the messages still waiting for it.
// 1 when this process had it registered, else 0.
int UnregisterLocalNode(const std::string& node);

// The node of that name registered by this process, or null.
std::shared_ptr<LocalNode> FindLocalNode(const std::string& node);

// Hands message (length bytes, checked, with node as its target) to a node of
// this process without a copy. 1: taken; 0: the node is gone or its queue is
// full, and the caller keeps the message.
int HandToLocalNode(LocalNode& target, void* message);

// Whether a process of this machine holds the node's endpoint.
bool EndpointLive(const std::string& node);

// A request read from a connection is handed to its node still under the
// watch that delivered it, which the queue does not deliver again until the
// handler returns. Called when the handler may be about to wait for more from
// that connection (it sends something other than a reply, or it pumps and
// another of this library's deliveries comes in): the connection gets a watch
// of its own again. Cheap when there is nothing to do.
void ReleaseHeldDelivery();

}  // namespace wqxipc
