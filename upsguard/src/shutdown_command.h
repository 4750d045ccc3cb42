#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The shutdown command: checked once at start, run without a shell, its
// output and exit code logged line by line from the node's thread queue.
namespace upsguard {

// Whether the command at path may run as this guard's command: an absolute
// path whose file (the target of any link) and every folder above it belong
// to root and are writable by no one else (group and others have no write
// right; a folder with the sticky bit, as /tmp, may be writable by all,
// since no one else may replace what root put there). True when it passes;
// false with *problem naming the file or folder and what to change.
// trustedUid may own them besides root: root (0) but for tests that run as
// another user.
bool CheckCommandFile(const std::string& path, std::string* problem, uid_t trustedUid = 0);

// One run of the command. Start forks and execs argv (argv[0] the path),
// stdin from /dev/null, stdout and stderr into one pipe watched on the
// calling thread's queue; each line of output goes to log, and the exit
// code (or the signal) once the process has ended. The process is not
// waited for elsewhere: the object reaps it.
class CommandRun {
 public:
  using LogFn = std::function<void(const std::string& line)>;
  using EndFn = std::function<void(int exitCode, int signal)>;
  CommandRun() = default;
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;
  // Stops watching; a process still running is left to run (it is the
  // machine's shutdown) and is not killed.
  ~CommandRun();

  // True when the process was started; false with *error saying why.
  bool Start(const std::vector<std::string>& argv, LogFn log, EndFn end, std::string* error);
  bool Running() const { return pid > 0; }
  pid_t Pid() const { return pid; }

 private:
  static void Readable(void* context, uint32_t events);
  static void Ended(void* context, uint32_t events);
  void Drain(bool flushAll);
  void Close();

  pid_t pid = -1;
  int outFd = -1;
  int pidFd = -1;
  uint64_t outWatch = 0;
  uint64_t pidWatch = 0;
  std::string pending;
  LogFn log;
  EndFn end;
};

}  // namespace upsguard
