#include "access.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "settings.h"

namespace wqxipc {

std::shared_ptr<EndpointFolder> CurrentFolder() {
  const Settings& settings = CurrentSettings();
  auto folder = std::make_shared<EndpointFolder>();
  if (!folder->Open(FolderPathFromEnvironment(), true, settings.groupAllowed, settings.group)) {
    return nullptr;
  }
  return folder;
}

namespace {

bool PeerCredentials(int fd, ucred* peer) {
  socklen_t size = sizeof *peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 && size == sizeof *peer;
}

}  // namespace

bool PeerAllowed(int fd, ucred* credentials) {
  ucred peer = {};
  if (!PeerCredentials(fd, &peer)) return false;
  if (credentials != nullptr) *credentials = peer;
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  const Settings& settings = CurrentSettings();
  if (!settings.groupAllowed) return false;
  if (peer.gid == settings.group) return true;
  // The peer's supplementary groups, as they were when it connected.
  std::vector<gid_t> groups(64);
  socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0) {
    if (errno != ERANGE) return false;
    groups.resize(bytes / sizeof(gid_t) + 1);
    bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) != 0) return false;
  }
  for (size_t i = 0; i < bytes / sizeof(gid_t); ++i) {
    if (groups[i] == settings.group) return true;
  }
  return false;
}

bool PeerHoldsName(pid_t pid, uid_t uid, const EndpointFolder& folder, const std::string& node) {
  if (uid == geteuid() || uid == 0) return true;
  if (node.empty()) return false;
  int lockFd = openat(folder.Fd(), LockFile(node).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd < 0) return false;
  struct stat st;
  char record[256];
  ssize_t got = -1;
  bool owned = fstat(lockFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (owned) got = pread(lockFd, record, sizeof record, 0);
  bool held = owned && got > 0 && LockHeld(lockFd) == 1;
  close(lockFd);
  if (!held) return false;
  // The record is the pid and the name; only the pid is needed here, and the
  // file's name already stands for the node's.
  pid_t holder = 0;
  std::string name;
  return ParseLockRecord(std::string(record, static_cast<size_t>(got)), &holder, &name) &&
         holder == pid;
}

bool ListenerHoldsName(int fd, const EndpointFolder& folder, const std::string& node) {
  ucred peer = {};
  return PeerCredentials(fd, &peer) && PeerHoldsName(peer.pid, peer.uid, folder, node);
}

}  // namespace wqxipc
