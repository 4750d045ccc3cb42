// ipc-nodes: lists the service nodes registered on this machine, one a line:
// the name (bytes outside printable ASCII as \xHH) and the process id.
//
//   ipc-nodes [--all] [--dir FOLDER]
//
// --all also lists endpoints left behind by processes that ended (marked
// "stale"); --dir reads FOLDER instead of the library's folder (WQXIPC_DIR,
// $XDG_RUNTIME_DIR/wqxipc or /tmp/wqxipc-<uid>). Exit code 0, or 1 when the
// folder cannot be used.

#include <cstdio>
#include <cstring>
#include <string>

#include "endpoint_folder.h"

namespace {

std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  std::string path = wqxipc::FolderPathFromEnvironment();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ipc-nodes [--all] [--dir FOLDER]\n");
      return 64;
    }
  }
  gid_t group = 0;
  bool groupAllowed = wqxipc::AllowedGroupFromEnvironment(&group);
  wqxipc::EndpointFolder folder;
  if (!folder.Open(path, false, groupAllowed, group)) {
    std::fprintf(stderr, "ipc-nodes: %s is missing or not safe to use\n", path.c_str());
    return 1;
  }
  for (const wqxipc::RegisteredNode& node : wqxipc::ListNodes(folder)) {
    if (!node.live && !all) continue;
    std::printf("%s\t%d%s\n", Printable(node.name).c_str(), static_cast<int>(node.pid),
                node.live ? "" : "\tstale");
  }
  return 0;
}
