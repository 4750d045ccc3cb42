#include "endpoint_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sha256.h"

namespace wqxipc {

std::string FolderPathFromEnvironment() {
  const char* dir = std::getenv("WQXIPC_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return UserFolderPath();
}

std::string UserFolderPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/wqxipc";
  // Anyone can make /tmp/wqxipc-0 before root does and so keep a system
  // service from registering; only root can make entries in /run.
  uid_t user = geteuid();
  if (user == 0) return "/run/wqxipc";
  return "/tmp/wqxipc-" + std::to_string(user);
}

namespace {

// A folder's path as it is used: without trailing slashes (but "/" itself).
size_t TrimmedLength(const char* path, size_t length) {
  while (length > 1 && path[length - 1] == '/') --length;
  return length;
}

}  // namespace

bool EnvironmentNamesFolder(const std::string& path) {
  const char* dir = std::getenv("WQXIPC_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    std::string named = FolderPathFromEnvironment();
    return path.compare(0, std::string::npos, named, 0, TrimmedLength(named.data(), named.size())) == 0;
  }
  // Open keeps its path trimmed, so the variable is trimmed the same way: /run/q// still names a
  // folder held as /run/q.
  size_t length = TrimmedLength(dir, std::strlen(dir));
  return path.size() == length && path.compare(0, length, dir, length) == 0;
}

bool AllowedGroupFromEnvironment(gid_t* group) {
  const char* text = std::getenv("WQXIPC_GROUP");
  if (text == nullptr || text[0] == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(text, &end, 10);
  // A number is used as it stands; other text is looked up in the group database.
  if (errno == 0 && end != text && *end == '\0') {
    *group = static_cast<gid_t>(number);
    return true;
  }
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  *group = found->gr_gid;
  return true;
}

namespace {

// Gives the folder behind the path descriptor fd (its stat in st) to group
// with the shared mode, through a descriptor that can change it, checked to
// be the same folder.
bool ShareFolder(int fd, const struct stat& st, gid_t group) {
  // fchown and fchmod fail on an O_PATH descriptor, so the folder is opened again, relative to fd
  // rather than by its path.
  int changer = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (changer < 0) return false;
  struct stat same;
  // The group changes before the mode. The other way round, the old group would have write access
  // for a moment.
  bool ok = fstat(changer, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino &&
            fchown(changer, static_cast<uid_t>(-1), group) == 0 &&
            fchmod(changer, kSharedFolderMode) == 0;
  close(changer);
  return ok;
}

}  // namespace

EndpointFolder::~EndpointFolder() {
  if (dirFd >= 0) close(dirFd);
}

bool EndpointFolder::Open(const std::string& folderPath, bool create, bool groupAllowed,
                          gid_t group) {
  // The object is reset before the first check, so a failed Open leaves it closed even if it held
  // a folder before.
  if (dirFd >= 0) close(dirFd);
  dirFd = -1;
  path = folderPath;
  if (path.empty()) return false;
  // With a trailing slash the kernel would follow a symbolic link at the end of the path in spite
  // of O_NOFOLLOW.
  path.resize(TrimmedLength(path.data(), path.size()));
  bool made = false;
  if (create) {
    if (mkdir(path.c_str(), 0700) == 0) {
      // Only a folder made by this call may be removed again on failure. One that was already
      // there is left in place and has to pass the checks below.
      made = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // A path descriptor: the folder need not be readable, only searchable.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The checks look at the open descriptor, not the path, so they hold for the very folder that is
  // kept in dirFd.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0) {
    close(fd);
    return false;
  }
  bool ownedHere = st.st_uid == geteuid();
  // A folder shared with the group is setgid, so that every file made in it
  // belongs to the group, and sticky, so that no member can remove or rename
  // another's files. One made here, or owned here, is given those bits.
  if (groupAllowed && ownedHere && (made || st.st_gid == group) &&
      (st.st_gid != group || (st.st_mode & 07777) != kSharedFolderMode)) {
    // The second fstat refreshes st, because the tests below must see the new group and mode.
    if (!ShareFolder(fd, st, group) || fstat(fd, &st) != 0) {
      if (made) rmdir(path.c_str());
      close(fd);
      return false;
    }
  }
  bool sharedWithGroup = groupAllowed && st.st_gid == group &&
                         (st.st_mode & (S_ISVTX | S_ISGID)) == (S_ISVTX | S_ISGID);
  bool groupWritable = (st.st_mode & S_IWGRP) != 0;
  // There are two ways to pass: owned here and not group-writable, such as 0700, or of the allowed
  // group with setgid and sticky bits, such as 03770, whoever owns it. This user's folder with
  // mode 0775 and some other group fails both.
  if (!(ownedHere && !groupWritable) && !sharedWithGroup) {
    close(fd);
    return false;
  }
  dirFd = fd;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

std::string EndpointFolder::SocketPath(const std::string& file) const {
  std::string direct = path + "/" + file;
  // sun_path has 108 bytes on Linux, so with the NUL a path of up to 107 characters is used
  // directly. The other form works only in this process and while dirFd is open.
  if (direct.size() < sizeof(sockaddr_un{}.sun_path)) return direct;
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
}

std::string FileStem(const std::string& nodeName) {
  std::string stem;
  for (size_t i = 0; i < nodeName.size() && i < 24; ++i) {
    unsigned char c = static_cast<unsigned char>(nodeName[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    stem.push_back(plain ? static_cast<char>(c) : '_');
  }
  uint8_t digest[32];
  // The digest covers the unaltered name. "a/b" and "a b" both begin as "a_b" but still get
  // different files, as do long names that differ only after byte 24.
  Sha256(nodeName.data(), nodeName.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  stem.push_back('.');
  // Half the digest is used, so the longest stem is 24 + 1 + 32 = 57 characters.
  for (int i = 0; i < 16; ++i) {
    stem.push_back(kHex[digest[i] >> 4]);
    stem.push_back(kHex[digest[i] & 15]);
  }
  return stem;
}

std::string LockRecord(pid_t pid, const std::string& nodeName) {
  return std::to_string(pid) + "\n" + nodeName;
}

bool ParseLockRecord(const std::string& record, pid_t* pid, std::string* nodeName) {
  // The first newline ends the pid, so the name may itself contain newlines. The outputs are
  // written only on success.
  size_t newline = record.find('\n');
  if (newline == std::string::npos || newline == 0) return false;
  long value = 0;
  for (size_t i = 0; i < newline; ++i) {
    if (record[i] < '0' || record[i] > '9' || value > 1000000000L) return false;
    value = value * 10 + (record[i] - '0');
  }
  *pid = static_cast<pid_t>(value);
  *nodeName = record.substr(newline + 1);
  return true;
}

int LockHeld(int fd) {
  // The kernel requires l_pid to be 0 for this query, which the empty initialiser provides.
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  // This takes no lock; it asks whether a write lock on the whole file would conflict. Locks held
  // through fd's own open file description do not conflict, so the holder asking on its own
  // descriptor would get 0. Callers open the file afresh.
  if (fcntl(fd, F_OFD_GETLK, &query) != 0) return -1;
  return query.l_type == F_UNLCK ? 0 : 1;
}

std::vector<RegisteredNode> ListNodes(const EndpointFolder& folder) {
  std::vector<RegisteredNode> nodes;
  if (!folder.IsOpen()) return nodes;
  // The folder's own descriptor is O_PATH and cannot be read, so a readable one is opened. Once
  // fdopendir succeeds, dir owns it and closedir closes it.
  int listFd = openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return nodes;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return nodes;
  }
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    // The size test comes first because size() - 5 would wrap around for a shorter name and make
    // compare throw.
    if (file.size() < 5 || file.compare(file.size() - 5, 5, ".lock") != 0) continue;
    int fd = openat(folder.Fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::string record;
    char buffer[4096];
    ssize_t n;
    // Reading stops once the record has reached 1 MiB, so an oversized file cannot fill memory.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && record.size() < (1u << 20)) {
      record.append(buffer, static_cast<size_t>(n));
    }
    RegisteredNode node;
    // A lock file that was renamed or copied, or whose name is incomplete, no longer matches its
    // record and is left out.
    if (ParseLockRecord(record, &node.pid, &node.name) && file == LockFile(node.name)) {
      node.live = LockHeld(fd) == 1;
      nodes.push_back(node);
    }
    close(fd);
  }
  closedir(dir);
  std::sort(nodes.begin(), nodes.end(),
            [](const RegisteredNode& a, const RegisteredNode& b) { return a.name < b.name; });
  return nodes;
}

bool ShareWithGroup(int dirFd, const std::string& file, mode_t type, mode_t mode, gid_t group) {
  struct stat st;
  if (fstatat(dirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // S_IFMT keeps only the type bits, so type must be passed without permission bits, as S_IFSOCK
  // or S_IFREG.
  if ((st.st_mode & S_IFMT) != type || st.st_uid != geteuid()) return false;
  // Neither call follows a symbolic link put in the file's place meanwhile:
  // the change lands on the link or fails, never on what it points to.
  return fchownat(dirFd, file.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) == 0 &&
         fchmodat(dirFd, file.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace wqxipc
