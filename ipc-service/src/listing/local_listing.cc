#include <algorithm>
#include <cstdlib>

#include "endpoint_folder.h"
#include "wqxipc/listing.h"

namespace wqxipc {

std::string DefaultNodeFolder() { return FolderPathFromEnvironment(); }

std::vector<std::string> ServiceFolders(const std::string& systemFolder) {
  std::vector<std::string> folders;
  const auto add = [&folders](const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!trimmed.empty() && std::find(folders.begin(), folders.end(), trimmed) == folders.end()) {
      folders.push_back(trimmed);
    }
  };
  const char* dir = std::getenv("WQXIPC_DIR");
  if (dir != nullptr && dir[0] != '\0') add(dir);
  add(UserFolderPath());
  add(systemFolder);
  return folders;
}

std::string FolderOfNode(const std::string& name, const std::vector<std::string>& folders) {
  std::vector<ListedNode> nodes;
  for (const std::string& folder : folders) {
    if (!ListLocalNodes(folder, &nodes)) continue;
    for (const ListedNode& node : nodes) {
      if (node.live && node.name == name) return folder;
    }
  }
  return std::string();
}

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
