#pragma once

#include <cstdint>

namespace wqxipc {

// Changes the size of a block from AllocateMessage, keeping its bytes; null,
// with the block untouched, when there is no memory. For a message read a
// piece at a time, which then holds only what has arrived.
void* ResizeMessage(void* message, uint32_t totalLength);

}  // namespace wqxipc
