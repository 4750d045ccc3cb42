#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Where tests put what they make: $TMPDIR when set and not empty, else /tmp.
std::string TempBase();

// What a socket of the IPC library adds to its folder's path: a "/" and the
// longest file name it gives a node (a 24-byte stem, "." and 32 hex digits,
// ".sock"). The library itself reaches a socket under a longer path through
// its folder's descriptor; a test that connects to the path needs the room.
constexpr size_t kIpcSocketRoom = 63;

// Makes a fresh folder TempBase()/name.XXXXXX, mode 0700, and returns its
// path; the caller removes it (RemoveTempFolder). socketRoom is what the
// longest socket path under the folder adds to the folder's path; when the
// two do not fit a socket address (sun_path, 108 bytes with its NUL) no
// folder is made. othersReach: a test that runs part of itself as another
// user needs every folder above this one open to others (search
// permission); when one is not (a TMPDIR of mode 0700) no folder is made.
// On failure returns "" and puts the reason, with what to do, in *why (or on
// stderr when why is null).
std::string MakeTempFolder(const std::string& name, size_t socketRoom = 0,
                           std::string* why = nullptr, bool othersReach = false);

// Whether other users may pass through every folder from / down to path
// (search permission on each). False, with the folder and what to do in
// *why, otherwise.
bool OthersCanReach(const std::string& path, std::string* why);

// Makes and opens a fresh file TempBase()/name.XXXXXX, mode 0600, its path
// in path (size bytes, NUL included); the caller closes and removes it. The
// descriptor, or -1 with the reason on stderr (path then "").
int MakeTempFile(const std::string& name, char* path, size_t size);

// All that the file at path holds; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Removes path and all below it; true when nothing is left. Refuses (false)
// a path outside TempBase(), so that a test's mistake never removes more.
bool RemoveTempFolder(const std::string& path);

// A folder made by MakeTempFolder for the life of the object, removed with
// it. Path() is "" when none could be made; Why() then says why.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name = "test", size_t socketRoom = 0)
      : path(MakeTempFolder(name, socketRoom, &why)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!path.empty()) RemoveTempFolder(path);
  }

  const std::string& Path() const { return path; }
  const std::string& Why() const { return why; }
  // The path of name in the folder.
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string why;
  std::string path;
};

}  // namespace testsupport
