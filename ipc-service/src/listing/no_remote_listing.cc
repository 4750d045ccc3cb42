// Built when libnats is not found.
#include "wqxipc/listing.h"

namespace wqxipc {

int ListRemoteNodes(const std::string&, const std::string&, uint32_t,
                    std::vector<std::string>* names, std::string* problem) {
  names->clear();
  *problem = "built without NATS: nodes of other systems cannot be asked";
  return 3;
}

}  // namespace wqxipc
