#include "message_check.h"

#include <cstring>

#include "framework/wire.h"

namespace wqxipc {
namespace {

// A name region [offset, offset + length) inside the message, holding a NUL.
bool NameInside(const uint8_t* message, uint32_t total, uint32_t offset, uint32_t length) {
  if (length == 0 || offset < wire::kHeaderSize) return false;
  if (static_cast<uint64_t>(offset) + length > total) return false;
  return std::memchr(message + offset, 0, length) != nullptr;
}

}  // namespace

bool CheckMessage(const uint8_t* message, uint32_t length) {
  if (length < wire::kHeaderSize) return false;
  uint32_t total = wire::Read32(message, wire::kTotalLength);
  if (total != length) return false;
  if (!NameInside(message, total, wire::Read16(message, wire::kSourceOffset),
                  wire::Read16(message, wire::kSourceLength)) ||
      !NameInside(message, total, wire::Read16(message, wire::kTargetOffset),
                  wire::Read16(message, wire::kTargetLength))) {
    return false;
  }
  uint32_t count = wire::Read16(message, wire::kItemCount);
  uint32_t table = wire::Read16(message, wire::kSizeTableOffset);
  uint32_t data = wire::Read16(message, wire::kDataOffset);
  if (count == 0 && table == 0 && data == 0) return true;
  if (table < wire::kHeaderSize || data < table) return false;
  if (static_cast<uint64_t>(table) + 4ull * count > data || data > total) return false;
  uint64_t items = 0;
  for (uint32_t i = 0; i < count; ++i) items += wire::Read32(message, table + 4 * i);
  return items <= total - data;
}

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
