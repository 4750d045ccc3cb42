#pragma once

#include <string>

// How a name addresses a node: the node's own name, and the system it is on
// when the name says so.
namespace wqxipc {

// A name split at its first "::": the node part and the system part (empty
// when the name has none).
struct NodeAddress {
  std::string node;
  std::string system;
  bool hasSystem = false;
};
NodeAddress SplitName(const std::string& name);

}  // namespace wqxipc
