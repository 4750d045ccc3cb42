// ipc-nodes: lists the service nodes registered on this machine, one a line:
// the name (bytes outside printable ASCII as \xHH) and the process id.
//
//   ipc-nodes [--all] [--dir FOLDER]
//   ipc-nodes --system SYSTEM [--wait MS]
//   ipc-nodes --remote NAME::SYSTEM...
//
// --all also lists endpoints left behind by processes that ended (marked
// "stale"); --dir reads FOLDER instead of the library's folder (WQXIPC_DIR,
// $XDG_RUNTIME_DIR/wqxipc or /tmp/wqxipc-<uid>). Exit code 0, or 1 when the
// folder cannot be used.
//
// Nodes of other machines, over NATS as WQXIPC_NATS_URL and the other
// WQXIPC_NATS_* settings say: --system asks the libraries of SYSTEM for the
// names of their nodes and prints them as NAME::SYSTEM, sorted, waiting MS
// (default 500) for the answers; exit code 1 when no server can be reached.
// --remote asks, for each name given, whether that node answers from here
// (SvcNodeExists through the IPC library), printing the name, a tab, "live"
// or "absent"; exit code 0 when all are live, 2 when one is not.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/ipc_binding.h"
#include "printable/printable.h"
#include "wqxipc/listing.h"

// The names of another system's nodes as "NAME::SYSTEM", sorted, one a line.
// Exit code 0, 1 when no server can be reached, 3 when built without NATS.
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
    if (!live) code = 2;
  }
  return code;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--remote") == 0) return CheckRemote(argc - 2, argv + 2);
  if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--system") == 0) {
    uint32_t waitMs = 500;
    if (argc == 5 && std::strcmp(argv[3], "--wait") == 0) {
      waitMs = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    } else if (argc == 5) {
      std::fprintf(stderr, "usage: ipc-nodes --system SYSTEM [--wait MS]\n");
      return 64;
    }
    // This machine's name as the library has it: the inbox is this system's.
    const char* here = BindIpcLibrary() ? IpcLocalSysName() : nullptr;
    return ListRemote(argv[2], here != nullptr ? here : "", waitMs);
  }
  bool all = false;
  std::string path = wqxipc::DefaultNodeFolder();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: ipc-nodes [--all] [--dir FOLDER]\n"
                   "       ipc-nodes --system SYSTEM [--wait MS]\n"
                   "       ipc-nodes --remote NAME::SYSTEM...\n");
      return 64;
    }
  }
  std::vector<wqxipc::ListedNode> nodes;
  if (!wqxipc::ListLocalNodes(path, &nodes)) {
    std::fprintf(stderr, "ipc-nodes: %s is missing or not safe to use\n", path.c_str());
    return 1;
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
