#pragma once

#include <cstdint>
#include <string_view>

// The nodes of this machine, reached without building an address: the path
// of every message whose target names no other system.
namespace wqxipc {

// message holds length checked bytes for the node of that name on this
// machine (in this process, or another's). 1: taken, the library owns it;
// 0: refused, the caller keeps it. The local transport's Send.
int SendOnThisMachine(void* message, uint32_t length, std::string_view node);

}  // namespace wqxipc
