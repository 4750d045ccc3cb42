#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The nodes registered with the IPC library, as a tool lists them without
// loading the library: those of this machine from its endpoint folder, those
// of another system by asking its libraries over NATS. The static library
// wqxipc_listing; it reads the same WQXIPC_* settings as the IPC library.
namespace wqxipc {

// A node as its lock file in the endpoint folder tells it.
struct ListedNode {
  std::string name;
  pid_t pid = 0;      // the process that registered it
  bool live = false;  // that process still holds the lock; false: left behind
};

// The endpoint folder the library uses: WQXIPC_DIR, else
// $XDG_RUNTIME_DIR/wqxipc, else /run/wqxipc for root and /tmp/wqxipc-<uid>
// for anyone else.
std::string DefaultNodeFolder();

// Where the system's services register: the folder of root without
// XDG_RUNTIME_DIR, as a system unit runs.
inline constexpr const char* kSystemNodeFolder = "/run/wqxipc";

// The folders a tool looks in for a service of this machine, in this order
// and each once: WQXIPC_DIR when set, this user's folder
// ($XDG_RUNTIME_DIR/wqxipc, else /run/wqxipc for root and /tmp/wqxipc-<uid>),
// then systemFolder.
std::vector<std::string> ServiceFolders(const std::string& systemFolder = kSystemNodeFolder);

// The first of folders in which a live process has registered the node
// name; "" when none has (a folder that is missing or not safe counts as
// holding nothing).
std::string FolderOfNode(const std::string& name, const std::vector<std::string>& folders);

// Every node registered in folder, live or left behind, sorted by name, into
// *nodes (cleared first). True when listed; false when the folder is missing
// or not safe to use (the library's own checks, with the group that
// WQXIPC_GROUP allows), *nodes then empty.
bool ListLocalNodes(const std::string& folder, std::vector<ListedNode>* nodes);

// Asks the libraries of system, over NATS as the WQXIPC_NATS_* settings say,
// for the names of their nodes, waiting waitMs for the answers (every
// process with nodes answers for itself); here is this machine's system name,
// whose inbox the answers come to. *names (cleared first) gets them sorted,
// each once. The NATS client is loaded (as a module installed beside the
// library) only here, and only when WQXIPC_NATS_URL is set. 0: asked (no
// answer gives an empty list); 1: WQXIPC_NATS_URL is not set, the settings
// are wrong or no server can be reached, *problem says which; 3: the NATS
// module is missing (or the build had no libnats), *problem says so.
int ListRemoteNodes(const std::string& system, const std::string& here, uint32_t waitMs,
                    std::vector<std::string>* names, std::string* problem);

}  // namespace wqxipc
