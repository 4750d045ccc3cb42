#include <cstdlib>

#include "export.h"
#include "wqxipc/ipc_interface.h"

// Messages are plain heap blocks, so a block handed to a node in this process
// changes owner without a copy, and either side may free it.
extern "C" IPC_EXPORT void* AllocateMessage(uint32_t totalLength) {
  return std::malloc(totalLength == 0 ? 1 : totalLength);
}

extern "C" IPC_EXPORT void FreeMessage(void* message) { std::free(message); }

namespace wqxipc {

void* ResizeMessage(void* message, uint32_t totalLength) {
  return std::realloc(message, totalLength == 0 ? 1 : totalLength);
}

}  // namespace wqxipc
