#include "node_address.h"

namespace wqxipc {

NodeAddressView SplitNameView(std::string_view name) {
  NodeAddressView address;
  size_t colons = name.find("::");
  if (colons == std::string_view::npos) {
    address.node = name;
  } else {
    address.node = name.substr(0, colons);
    address.system = name.substr(colons + 2);
    address.hasSystem = true;
  }
  return address;
}

NodeAddress SplitName(const std::string& name) {
  NodeAddressView view = SplitNameView(name);
  NodeAddress address;
  address.node = view.node;
  address.system = view.system;
  address.hasSystem = view.hasSystem;
  return address;
}

}  // namespace wqxipc
