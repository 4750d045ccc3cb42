#include "message_check.h"

namespace wqxipc {

std::string TargetName(const uint8_t* message) {
  const char* name =
      reinterpret_cast<const char*>(message + wire::Read16(message, wire::kTargetOffset));
  return std::string(name);
}

}  // namespace wqxipc
