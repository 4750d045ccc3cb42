#pragma once

#include <cstdint>
#include <string>

// What the library itself reads of a message: its length and its names.
namespace wqxipc {

// 1 when the length bytes of message hold a message that may be read: the
// header fits, totalLength equals length, both names and the size table lie
// inside with each name's NUL inside its region, and the items add up within
// the message. A message without items may carry 0 in sizeTableOffset and
// dataOffset. Reads nothing past length.
bool CheckMessage(const uint8_t* message, uint32_t length);

// The target name of a checked message, up to its NUL.
std::string TargetName(const uint8_t* message);

// A name split at its first "::": the node part and the system part (empty
// when the name has none).
struct NodeAddress {
  std::string node;
  std::string system;
  bool hasSystem = false;
};
NodeAddress SplitName(const std::string& name);

}  // namespace wqxipc
