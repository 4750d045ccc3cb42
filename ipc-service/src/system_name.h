#pragma once

#include "node_address.h"

// The name this machine goes by among the systems a message can address.
namespace wqxipc {

// Whether a system part names this machine: absent, empty, or equal (ASCII
// case ignored) to the local system name.
bool IsLocalSystem(const NodeAddress& address);
// The same for a name's system part, when the name has one.
bool IsLocalSystemPart(std::string_view system);

// The local system name, as SetLocalSysName left it (WQXIPC_SYSTEM_NAME, else
// the kernel's node name, by default). The text stays valid for the life of
// the process.
const char* CurrentSystemName();
void SetSystemName(const char* name);

}  // namespace wqxipc
