#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Opens path for reading and checks it; the descriptor, or -1 with *problem
// set.
int OpenChecked(const std::string& path, const char* what, std::string* problem) {
  const std::string named = std::string(what) + " " + path;
  // O_NOFOLLOW refuses a link in the last part; O_NONBLOCK keeps a FIFO from
  // holding the open until a writer comes.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) {
      *problem = named + " is a symbolic link; name the file itself";
    } else {
      *problem = "cannot open " + named + ": " + std::strerror(error);
    }
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *problem = "cannot look at " + named + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = named + " is not a regular file; name a file that holds only the secret";
  } else if ((info.st_mode & S_IRWXO) != 0) {
    *problem = named +
               " can be used by other users; allow its owner (and group) only, e.g. chmod o-rwx " +
               path;
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

bool ReadSecretFile(const std::string& path, const char* what, size_t maxBytes,
                    std::string* content, std::string* problem) {
  content->clear();
  int fd = OpenChecked(path, what, problem);
  if (fd < 0) return false;
  // A regular file never blocks; reads go on as usual.
  bool ok = true;
  char buffer[512];
  while (content->size() <= maxBytes) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
      ok = false;
    }
    break;
  }
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  if (ok && content->size() > maxBytes) {
    *problem = std::string(what) + " " + path + " is larger than " + std::to_string(maxBytes) +
               " bytes; is it the right file?";
    ok = false;
  }
  if (!ok) WipeSecret(content);
  return ok;
}

bool ReadSecretLine(const std::string& path, const char* what, size_t maxBytes,
                    std::string* line, std::string* problem) {
  line->clear();
  int fd = OpenChecked(path, what, problem);
  if (fd < 0) return false;
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  // Only the first line counts; a longer file is not read to its end.
  while (text.find('\n') == std::string::npos && text.size() <= maxBytes) {
    n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int readError = n < 0 ? errno : 0;
  explicit_bzero(buffer, sizeof buffer);
  close(fd);
  const std::string named = std::string(what) + " " + path;
  size_t newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  bool control = false;
  for (char c : text) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  if (readError != 0) {
    *problem = "cannot read " + named + ": " + std::strerror(readError);
  } else if (text.size() > maxBytes) {
    *problem = "the first line of " + named + " is longer than " + std::to_string(maxBytes) +
               " bytes";
  } else if (text.empty()) {
    *problem = "the first line of " + named + " is empty; put the password there";
  } else if (control) {
    *problem = "the first line of " + named + " holds a control character";
  } else {
    *line = std::move(text);
    return true;
  }
  WipeSecret(&text);
  return false;
}

bool CheckSecretFile(const std::string& path, const char* what, std::string* problem) {
  int fd = OpenChecked(path, what, problem);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void WipeSecret(std::string* secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace platform
