#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wqxipc/ipc_interface.h"

// The names this process has registered, and the lock files by which every
// process of the machine tells a live node from one left behind.
namespace wqxipc {

class LocalNode;

// Registers node (the part of a name before any "::") on the calling thread,
// with an endpoint in the current folder. 1 on success; 0 when the name is
// registered already (here or by a live process), the folder is unusable or
// a resource is missing.
int RegisterLocalNode(const std::string& node, void* context, IpcReceiveCallback callback);
// Closes the node (see LocalNode::Close). 1 when this process had it
// registered, else 0.
int UnregisterLocalNode(const std::string& node);

// The node of that name registered by this process, or null.
std::shared_ptr<LocalNode> FindLocalNode(std::string_view node);

// Hashes and compares names as strings or as views of them, so that a look-up
// by a view copies nothing.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The names of the nodes this process has registered, in no order.
std::vector<std::string> RegisteredNames();

// Whether a process of this machine holds the node's endpoint.
bool EndpointLive(const std::string& node);

}  // namespace wqxipc
