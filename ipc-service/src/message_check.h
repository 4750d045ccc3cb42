#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/wire.h"

// What the library itself reads of a message: whether it may be read at all,
// and its target name.
namespace wqxipc {

// The readers' own check: a message the library takes goes to its node as it
// is, so the library refuses exactly the messages a node could not read.
using wire::CheckMessage;

// The target name of a checked message, up to its NUL; the view lies in
// the message.
std::string TargetName(const uint8_t* message);
std::string_view TargetNameView(const uint8_t* message);

}  // namespace wqxipc
