#include "message_check.h"

namespace wqxipc {

std::string_view TargetNameView(const uint8_t* message) {
  return reinterpret_cast<const char*>(message + wire::Read16(message, wire::kTargetOffset));
}

std::string TargetName(const uint8_t* message) { return std::string(TargetNameView(message)); }

}  // namespace wqxipc
