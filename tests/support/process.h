#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Starting and watching the real programs of the end-to-end tests.
namespace e2e {

using Environment = std::map<std::string, std::string>;

// This process's environment without the settings of the two outside
// libraries and the library path, so that each test sets exactly its own.
Environment CleanEnvironment();

struct Outcome {
  int exitCode = -1;       // -1 when ended by a signal or not started
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timedOut = false;   // killed after the safety limit
  std::string out;
  std::string err;
  uint64_t elapsedMs = 0;
};

// Runs argv to its end with env, collecting its output. A program still
// running after limitMs is killed: a safety net, not a measurement.
Outcome Run(const std::vector<std::string>& argv, const Environment& env,
            uint32_t limitMs = 60000);

// A program left running in the background, its output going to a file.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();  // kills it if still running

  bool Start(const std::vector<std::string>& argv, const Environment& env,
             const std::string& logPath);
  pid_t Pid() const { return pid; }
  // False once it has ended (it is then reaped and its status kept).
  bool Running();
  bool Signal(int signal) const;
  // Waits for the end, at most limitMs; false when it did not end in time.
  bool Wait(uint32_t limitMs, int* exitCode, int* signal);

 private:
  pid_t pid = -1;
  int endStatus = -1;
};

uint64_t NowMs();
void SleepMs(uint32_t ms);

}  // namespace e2e
