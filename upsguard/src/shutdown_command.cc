#include "shutdown_command.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/thread_queue.h"

namespace upsguard {

namespace {

// What of st may let someone other than trustedUid change the file or
// folder; empty when nothing.
std::string Weakness(const struct stat& st, bool folder, uid_t trustedUid) {
  if (st.st_uid != 0 && st.st_uid != trustedUid) {
    return "belongs to uid " + std::to_string(st.st_uid) + ", not root";
  }
  const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
    return "is writable by its group or by others";
  }
  return std::string();
}

}  // namespace

bool CheckCommandFile(const std::string& path, std::string* problem, uid_t trustedUid) {
  if (path.empty() || path[0] != '/') {
    *problem = "the shutdown command '" + path + "' is not an absolute path: name it in full";
    return false;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *problem = "the shutdown command " + path + " cannot be found (" + strerror(errno) + ")";
    return false;
  }
  std::string at = resolved;
  struct stat st {};
  if (stat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(at.c_str(), X_OK) != 0) {
    *problem = "the shutdown command " + path + " is not an executable file";
    return false;
  }
  bool folder = false;
  while (true) {
    if (stat(at.c_str(), &st) != 0) {
      *problem = "cannot check " + at + " (" + strerror(errno) + ")";
      return false;
    }
    const std::string weak = Weakness(st, folder, trustedUid);
    if (!weak.empty()) {
      *problem = std::string(folder ? "the folder " : "the shutdown command ") + at + " " + weak +
                 ": the command runs as root, so only root may be able to change it " +
                 "(chown root, chmod go-w" + (at != path && !folder ? "; it is where " + path +
                                                                          " leads" : "") +
                 ")";
      return false;
    }
    if (at == "/") return true;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    folder = true;
  }
}

CommandRun::~CommandRun() { Close(); }

void CommandRun::Close() {
  if (outWatch != 0) platform::UnwatchDescriptor(outWatch);
  if (pidWatch != 0) platform::UnwatchDescriptor(pidWatch);
  outWatch = pidWatch = 0;
  if (outFd >= 0) close(outFd);
  if (pidFd >= 0) close(pidFd);
  outFd = pidFd = -1;
}

bool CommandRun::Start(const std::vector<std::string>& argv, LogFn logFn, EndFn endFn,
                       std::string* error) {
  if (argv.empty() || Running()) {
    *error = argv.empty() ? "no command" : "the command runs already";
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("no pipe for the command's output: ") + strerror(errno);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execv(args[0], args.data());
    static const char failed[] = "cannot execute the command\n";
    (void)!write(2, failed, sizeof failed - 1);
    _exit(127);
  }
  close(fds[1]);
  pid = child;
  outFd = fds[0];
  fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
  log = std::move(logFn);
  end = std::move(endFn);
  pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  outWatch = platform::WatchDescriptor(outFd, platform::kWatchReadable, Readable, this);
  if (pidFd >= 0) pidWatch = platform::WatchDescriptor(pidFd, platform::kWatchReadable, Ended, this);
  return true;
}

void CommandRun::Drain(bool flushAll) {
  char chunk[4096];
  while (outFd >= 0) {
    const ssize_t n = read(outFd, chunk, sizeof chunk);
    if (n > 0) {
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && outWatch != 0) {
      platform::UnwatchDescriptor(outWatch);
      outWatch = 0;
    }
    break;
  }
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    if (log) log(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  if (flushAll && !pending.empty()) {
    if (log) log(pending);
    pending.clear();
  }
}

void CommandRun::Readable(void* context, uint32_t) { static_cast<CommandRun*>(context)->Drain(false); }

void CommandRun::Ended(void* context, uint32_t) {
  auto* run = static_cast<CommandRun*>(context);
  int status = 0;
  if (waitpid(run->pid, &status, WNOHANG) != run->pid) return;
  run->Drain(true);
  run->pid = -1;
  run->Close();
  EndFn end = std::move(run->end);
  if (end) end(WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace upsguard
