// ipc-nodes: lists the service nodes registered on this machine, one a line:
// the name (bytes outside printable ASCII as \xHH) and the process id.
//
//   ipc-nodes [--all] [--dir FOLDER]
//   ipc-nodes --system SYSTEM [--wait MS]
//   ipc-nodes --remote NAME::SYSTEM...
//
// --all also lists endpoints left behind by processes that ended (marked
// "stale"); --dir reads FOLDER instead of the folders a service may use
// (WQXIPC_DIR, this user's folder, /run/wqxipc: the first that holds a live
// node, else the first usable one). Exit code 0, or 1 when no folder can be
// used.
//
// Nodes of other machines, over NATS as WQXIPC_NATS_URL and the other
// WQXIPC_NATS_* settings say: --system asks the libraries of SYSTEM for the
// names of their nodes and prints them as NAME::SYSTEM, sorted, waiting MS
// (default 500) for the answers; exit code 1 when no server can be reached.
// --remote asks, for each name given, whether that node answers from here
// (SvcNodeExists through the IPC library), printing the name, a tab, "live"
// or "absent"; exit code 0 when all are live, 1 when one is not.
//
// Exit codes: 0 ok, 1 failed, 2 usage (arguments it does not take).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "find_service.h"
#include "framework/ipc_binding.h"
#include "printable/printable.h"
#include "wqxipc/listing.h"

// The names of another system's nodes as "NAME::SYSTEM", sorted, one a line.
// Exit code 0, 1 when no server can be reached, 3 when built without NATS or its module is not installed.
int ListRemote(const std::string& system, const std::string& here, uint32_t waitMs) {
  std::vector<std::string> names;
  std::string problem;
  int code = wqxipc::ListRemoteNodes(system, here, waitMs, &names, &problem);
  if (code != 0) {
    std::fprintf(stderr, "ipc-nodes: %s\n", problem.c_str());
    return code;
  }
  for (const std::string& name : names) {
    std::printf("%s::%s\n", printable::Escaped(name).c_str(), printable::Escaped(system).c_str());
  }
  return 0;
}

int CheckRemote(int count, char** names) {
  int code = 0;
  for (int i = 0; i < count; ++i) {
    bool live = IpcSvcNodeExists(names[i]) != 0;
    std::printf("%s\t%s\n", printable::Escaped(names[i]).c_str(), live ? "live" : "absent");
    if (!live) code = 1;
  }
  return code;
}

constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: ipc-nodes [--all] [--dir FOLDER]\n"
    "       ipc-nodes --system SYSTEM [--wait MS]\n"
    "       ipc-nodes --remote NAME::SYSTEM...\n"
    "       ipc-nodes --help | --version\n";

const char kHelp[] =
    "ipc-nodes: lists the service nodes registered with the IPC library.\n"
    "\n"
    "  (no option)       the live nodes of this machine, a name and a process id a line,\n"
    "                    from the first folder that holds one of WQXIPC_DIR, this user's\n"
    "                    folder ($XDG_RUNTIME_DIR/wqxipc) and /run/wqxipc\n"
    "  --all             also the endpoints left behind by processes that ended (stale)\n"
    "  --dir FOLDER      list FOLDER instead\n"
    "  --system SYSTEM   the nodes of another machine, over NATS (WQXIPC_NATS_URL),\n"
    "                    waiting --wait MS (default 500) for the answers\n"
    "  --remote NAME::SYSTEM...\n"
    "                    whether each node answers from here: live or absent\n"
    "\n"
    "Exit codes: 0 ok; 1 failed (no usable folder, no NATS server reached, a node absent,\n"
    "built without NATS or its module not installed); 2 usage (arguments it does not take).\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "ipc-nodes: %s\n%s", problem, kUsage);
  return kExitUsage;
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ipc-nodes %s\n", IPC_NODES_VERSION);
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--remote") == 0) return CheckRemote(argc - 2, argv + 2);
  if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--system") == 0) {
    uint32_t waitMs = 500;
    if (argc == 5 && std::strcmp(argv[3], "--wait") == 0) {
      waitMs = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    } else if (argc == 5) {
      return Usage(("unknown argument '" + std::string(argv[3]) + "'").c_str());
    }
    // This machine's name as the library has it: the inbox is this system's.
    const char* here = BindIpcLibrary() ? IpcLocalSysName() : nullptr;
    return ListRemote(argv[2], here != nullptr ? here : "", waitMs);
  }
  bool all = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return Usage(("unknown argument '" + std::string(argv[i]) + "'").c_str());
    }
  }
  std::vector<wqxipc::ListedNode> nodes;
  if (!path.empty()) {
    if (!wqxipc::ListLocalNodes(path, &nodes)) {
      std::fprintf(stderr, "ipc-nodes: %s is missing or not safe to use\n", path.c_str());
      return 1;
    }
  } else {
    // The first folder with a live node; else the first that can be used.
    const std::vector<std::string> folders = wqxipc::ServiceFolders();
    bool listed = false;
    for (const std::string& folder : folders) {
      std::vector<wqxipc::ListedNode> found;
      if (!wqxipc::ListLocalNodes(folder, &found)) continue;
      bool live = false;
      for (const wqxipc::ListedNode& node : found) live = live || node.live;
      if (!listed || live) nodes.swap(found);
      listed = true;
      if (live) break;
    }
    if (!listed) {
      std::fprintf(stderr,
                   "ipc-nodes: no usable socket folder among %s (none is there, or each is "
                   "open to others); set WQXIPC_DIR to the folder of the service, or pass "
                   "--dir\n",
                   tools::FoldersText(folders).c_str());
      return 1;
    }
  }
  for (const wqxipc::ListedNode& node : nodes) {
    if (!node.live && !all) continue;
    std::printf("%s\t%d%s\n", printable::Escaped(node.name).c_str(), static_cast<int>(node.pid),
                node.live ? "" : "\tstale");
  }
  const char* nats = std::getenv("WQXIPC_NATS_URL");
  if (nats != nullptr && nats[0] != '\0') {
    std::fprintf(stderr,
                 "ipc-nodes: nodes of this system only; ipc-nodes --system SYSTEM lists "
                 "another's\n");
  }
  return 0;
}
