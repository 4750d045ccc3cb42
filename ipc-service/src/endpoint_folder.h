#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Where the endpoints of the nodes of one machine live, and how a node's name
// becomes file names there. Shared by the library and the ipc-nodes tool.
namespace wqxipc {

// The folder as chosen by the environment: WQXIPC_DIR when set and not empty,
// else $XDG_RUNTIME_DIR/wqxipc, else /run/wqxipc for root (effective uid 0)
// and /tmp/wqxipc-<uid> for everyone else.
std::string FolderPathFromEnvironment();

// The folder of this user without WQXIPC_DIR: $XDG_RUNTIME_DIR/wqxipc, else
// /run/wqxipc for root and /tmp/wqxipc-<uid> for everyone else.
std::string UserFolderPath();

// Whether the environment still names the folder whose path (as an open
// EndpointFolder holds it) is path; with WQXIPC_DIR set, without building a
// string, as a sender asks for every message.
bool EnvironmentNamesFolder(const std::string& path);

// The group named by WQXIPC_GROUP (a name or a number); false when none is
// set or it names no group.
bool AllowedGroupFromEnvironment(gid_t* group);

// An endpoint folder that was found usable: a real directory (not a symbolic
// link) that no one else can write, owned by this user; or, when a group is
// allowed, one of that group, setgid and sticky (kSharedFolderMode), that its
// members may write. Owns dirFd.
class EndpointFolder {
 public:
  EndpointFolder() = default;
  EndpointFolder(const EndpointFolder&) = delete;
  EndpointFolder& operator=(const EndpointFolder&) = delete;
  ~EndpointFolder();

  // Makes the folder when missing (0700, or kSharedFolderMode with the
  // allowed group as its group) and checks it; a folder of this user's with
  // the allowed group is given that mode. False, with the object unusable, when it cannot be made or
  // fails a check. create false only checks an existing folder.
  bool Open(const std::string& path, bool create, bool groupAllowed, gid_t group);

  bool IsOpen() const { return dirFd >= 0; }
  const std::string& Path() const { return path; }
  int Fd() const { return dirFd; }
  dev_t Device() const { return device; }
  ino_t Inode() const { return inode; }

  // A path for a socket named file in the folder that fits sun_path: the
  // folder's own path when short enough, else one through /proc/self/fd.
  std::string SocketPath(const std::string& file) const;

 private:
  std::string path;
  int dirFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// The mode of a folder shared with a group: setgid, so that its files belong
// to the group; sticky, so that members cannot remove each other's files.
constexpr mode_t kSharedFolderMode = S_ISGID | S_ISVTX | 0770;

// Gives a file of this user's in the folder to group, with mode, never
// through a symbolic link. False when the file is not of type (S_IFSOCK,
// S_IFREG...), is not this user's, or cannot be changed.
bool ShareWithGroup(int dirFd, const std::string& file, mode_t type, mode_t mode, gid_t group);

// The file-name stem of a node name: up to 24 bytes of the name with every
// byte outside [A-Za-z0-9_-] turned into '_', a '.', and 32 hex digits of a
// SHA-256 digest of the whole name. Holds no '/', never starts with '.', and
// stays short for any name.
std::string FileStem(const std::string& nodeName);
inline std::string SocketFile(const std::string& nodeName) { return FileStem(nodeName) + ".sock"; }
inline std::string LockFile(const std::string& nodeName) { return FileStem(nodeName) + ".lock"; }

// The lock file of a node holds "<pid>\n" then the name's bytes. A node is
// live while a process holds the write lock (an open-file-description lock
// over the whole file) on it.
std::string LockRecord(pid_t pid, const std::string& nodeName);
bool ParseLockRecord(const std::string& record, pid_t* pid, std::string* nodeName);

// 1: a process holds the lock of the open file fd; 0: no one; -1: error.
int LockHeld(int fd);

// A node registered in the folder, as read from its lock file.
struct RegisteredNode {
  std::string name;
  pid_t pid = 0;
  bool live = false;
};

// Every lock file of the folder, live or left behind, sorted by name.
std::vector<RegisteredNode> ListNodes(const EndpointFolder& folder);

}  // namespace wqxipc
