#include "temp_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool OthersCanReach(const std::string& path, std::string* why) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string folder = path.substr(0, end);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      char mode[8] = "unknown";
      if (stat(folder.c_str(), &st) == 0) {
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      }
      *why = folder + " is closed to other users (mode " + mode +
             "), and the test runs part of itself as another user: set TMPDIR to a folder "
             "that others may pass through (chmod o+x), or leave TMPDIR unset";
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

std::string MakeTempFolder(const std::string& name, size_t socketRoom, std::string* why,
                           bool othersReach) {
  std::string reason;
  std::string pattern = TempBase() + "/" + name + ".XXXXXX";
  if (othersReach && !OthersCanReach(TempBase(), &reason)) {
    // The reason names the folder and says what to do.
  } else if (socketRoom > 0 && pattern.size() + socketRoom >= sizeof(sockaddr_un{}.sun_path)) {
    reason = "the temporary folder " + pattern +
             " leaves no room for the sockets the test puts in it (" +
             std::to_string(pattern.size() + socketRoom) + " bytes; a socket path holds " +
             std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
             "): set TMPDIR to a shorter folder";
  } else if (mkdtemp(pattern.data()) == nullptr) {
    reason = "cannot make a temporary folder " + pattern + ": " + std::strerror(errno) +
             " (set TMPDIR to a folder this user may write)";
  } else {
    return pattern;
  }
  if (why != nullptr) {
    *why = reason;
  } else {
    std::fprintf(stderr, "%s\n", reason.c_str());
  }
  return "";
}

int MakeTempFile(const std::string& name, char* path, size_t size) {
  std::string pattern = TempBase() + "/" + name + ".XXXXXX";
  if (size > 0) path[0] = '\0';
  if (pattern.size() >= size) {
    std::fprintf(stderr,
                 "the temporary file %s is longer than the %zu bytes given for it: set TMPDIR "
                 "to a shorter folder\n",
                 pattern.c_str(), size);
    return -1;
  }
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    std::fprintf(stderr,
                 "cannot make a temporary file %s: %s (set TMPDIR to a folder this user may "
                 "write)\n",
                 pattern.c_str(), std::strerror(errno));
    return -1;
  }
  std::memcpy(path, pattern.c_str(), pattern.size() + 1);
  return fd;
}

bool RemoveTempFolder(const std::string& path) {
  const std::string base = TempBase() + "/";
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
      path.find("/../") != std::string::npos) {
    std::fprintf(stderr, "not removing %s: it is not under %s\n", path.c_str(), base.c_str());
    return false;
  }
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace testsupport
