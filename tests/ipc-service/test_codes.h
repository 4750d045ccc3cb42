#pragma once

#include <cstdint>

namespace ipctest {

// Codes the test node program answers.
constexpr uint32_t kEcho = 0x100;     // replies with the request's items
constexpr uint32_t kSilent = 0x101;   // never replies
constexpr uint32_t kNested = 0x102;   // item 0: a node name; asks it kEcho with item 1, replies with its answer
constexpr uint32_t kSlow = 0x103;     // prints "busy", waits item 0 ms, then echoes
constexpr uint32_t kQuit = 0x104;     // replies, then the node's loop ends

}  // namespace ipctest
