#include "message_check.h"

namespace wqxipc {

std::string TargetName(const uint8_t* message) {
  const char* name =
      reinterpret_cast<const char*>(message + wire::Read16(message, wire::kTargetOffset));
  return std::string(name);
}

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
