#pragma once

#include <string>
#include <string_view>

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

// The same split as views into name, which must outlive them: for the
// paths every message takes, which then copy nothing.
struct NodeAddressView {
  std::string_view node;
  std::string_view system;
  bool hasSystem = false;
};
NodeAddressView SplitNameView(std::string_view name);

}  // namespace wqxipc
