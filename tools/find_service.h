#pragma once

#include <stdlib.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/ipc_binding.h"
#include "wqxipc/listing.h"

// How the query tools find the service they ask. A node of this machine is
// looked for in every folder a service may use (WQXIPC_DIR, the user's own
// folder, the system's), and the tool's own node then registers in the
// folder where it is found, so that a login shell reaches the system's
// service without settings. A node of another machine needs NATS.
namespace tools {

struct ServiceSearch {
  std::string folder;              // where the node was found; "" when not, or remote
  std::vector<std::string> tried;  // the folders looked in, in order
  std::string problem;             // why the node cannot be reached at all; "" when it may
};

// Looks for target ("NAME" or "NAME::SYSTEM") before the tool registers its
// node, and points WQXIPC_DIR at the folder where it is found. The result
// says where it looked; problem is set when target names another machine and
// WQXIPC_NATS_URL is not set.
inline ServiceSearch FindService(const std::string& target,
                                 const std::string& systemFolder = wqxipc::kSystemNodeFolder) {
  ServiceSearch search;
  std::string name = target;
  const size_t colons = target.find("::");
  if (colons != std::string::npos) {
    name = target.substr(0, colons);
    const std::string system = target.substr(colons + 2);
    const char* here = BindIpcLibrary() ? IpcLocalSysName() : nullptr;
    const bool local = system.empty() || (here != nullptr && strcasecmp(here, system.c_str()) == 0);
    if (!local) {
      const char* nats = std::getenv("WQXIPC_NATS_URL");
      if (nats == nullptr || nats[0] == '\0') {
        search.problem = target + " is a node of the machine " + system +
                         ", and WQXIPC_NATS_URL is not set: set it (and the other WQXIPC_NATS_* "
                         "settings, docs/settings.md) to the NATS server both machines use";
      }
      return search;
    }
  }
  search.tried = wqxipc::ServiceFolders(systemFolder);
  search.folder = wqxipc::FolderOfNode(name, search.tried);
  if (!search.folder.empty()) setenv("WQXIPC_DIR", search.folder.c_str(), 1);
  return search;
}

// "A, B and C", for a message that names the folders looked in.
inline std::string FoldersText(const std::vector<std::string>& folders) {
  std::string text;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) text += i + 1 == folders.size() ? " and " : ", ";
    text += folders[i];
  }
  return text;
}

}  // namespace tools
