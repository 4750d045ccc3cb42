#pragma once

#include <cstdint>
#include <string>

#include "wire/wire.h"

// What the library itself reads of a message: whether it may be read at all,
// and its target name.
namespace wqxipc {

// The readers' own check: a message the library takes goes to its node as it
// is, so the library refuses exactly the messages a node could not read.
using wire::CheckMessage;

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
