#pragma once

// The stand-in UPSWatch (stand_in_upswatch.cc) as a process of a test: it
// registers a node under the name given and answers from its script. Used by
// the tests of upswatch-query and of the client library.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_folder.h"

namespace standin {

using testsupport::ReadFile;

class StandInProcess {
 public:
  ~StandInProcess() { Stop(); }

  // Starts program as node name with the script, its output in logPath, and
  // waits until its node is registered (it prints "ready"), at most limitMs.
  // A stand-in already running is stopped first. Failures are test failures.
  void Start(const std::string& program, const std::string& name,
             const std::vector<std::string>& script, const e2e::Environment& env,
             const std::string& logPath, uint32_t limitMs) {
    Stop();
    log = logPath;
    std::vector<std::string> argv = {program, name};
    argv.insert(argv.end(), script.begin(), script.end());
    EXPECT_TRUE(process.Start(argv, env, log));
    const uint64_t start = e2e::NowMs();
    while (ReadFile(log).find("ready\n") == std::string::npos) {
      EXPECT_TRUE(process.Running()) << ReadFile(log);
      EXPECT_LT(e2e::NowMs() - start, limitMs);
      if (!process.Running() || e2e::NowMs() - start >= limitMs) break;
      e2e::SleepMs(20);
    }
  }

  void Stop() {
    if (!process.Running()) return;
    process.Signal(SIGTERM);
    int code = 0, sig = 0;
    if (!process.Wait(10000, &code, &sig)) process.Signal(SIGKILL);
  }

  // What it printed so far: "ready", then a line per request it was sent.
  std::string Log() const { return ReadFile(log); }
  const std::string& LogPath() const { return log; }

 private:
  e2e::Background process;
  std::string log;
};

}  // namespace standin
