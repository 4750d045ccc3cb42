#include "node_address.h"

namespace wqxipc {

NodeAddress SplitName(const std::string& name) {
  NodeAddress address;
  size_t colons = name.find("::");
  if (colons == std::string::npos) {
    address.node = name;
  } else {
    address.node = name.substr(0, colons);
    address.system = name.substr(colons + 2);
    address.hasSystem = true;
  }
  return address;
}

}  // namespace wqxipc
