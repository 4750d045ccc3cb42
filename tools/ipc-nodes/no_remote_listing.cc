// Built when libnats is not found.
#include <cstdio>

#include "remote_listing.h"

int ListRemote(const std::string&, const std::string&, uint32_t) {
  std::fprintf(stderr, "ipc-nodes: built without NATS: nodes of other systems cannot be asked\n");
  return 3;
}
