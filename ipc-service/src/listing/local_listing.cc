#include "endpoint_folder.h"
#include "wqxipc/listing.h"

namespace wqxipc {

std::string DefaultNodeFolder() { return FolderPathFromEnvironment(); }

bool ListLocalNodes(const std::string& path, std::vector<ListedNode>* nodes) {
  nodes->clear();
  gid_t group = 0;
  bool groupAllowed = AllowedGroupFromEnvironment(&group);
  EndpointFolder folder;
  if (!folder.Open(path, false, groupAllowed, group)) return false;
  for (const RegisteredNode& node : ListNodes(folder)) {
    nodes->push_back(ListedNode{node.name, node.pid, node.live});
  }
  return true;
}

}  // namespace wqxipc
