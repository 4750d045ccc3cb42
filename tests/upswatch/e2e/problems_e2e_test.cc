// End to end: what upswatch tells the operator about each UPS that is not
// readable, against a real upsd with dummy-ups and against servers that are
// not one: a line at start and one whenever the problem changes, and the
// same problem in the list from the first moment.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "process.h"
#include "simulated_ups.h"
#include "temp_folder.h"
#include "upswatch/protocol.h"
#include "watch_client.h"
#include "watch_rig.h"

namespace watchtest {
namespace {

constexpr uint32_t kLimitMs = 20000;  // safety net of each wait

// A TCP server on the loopback that answers every line as a web server does.
class NotAUpsd {
 public:
  NotAUpsd() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    thread = std::thread([this] { Serve(); });
  }
  ~NotAUpsd() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) close(listener);
  }
  uint16_t port = 0;

 private:
  void Serve() {
    while (!stop) {
      pollfd entry{listener, POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char line[256];
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 2000) == 1 && read(fd, line, sizeof line) > 0) {
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(fd, answer, sizeof answer - 1);
      }
      close(fd);
    }
  }
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

using testsupport::ReadFile;

// Reads the log until it holds the nth line with every one of parts, at
// most kLimitMs; the line, or "" when none came.
std::string WaitLine(const std::string& log, const std::vector<std::string>& parts,
                     size_t nth = 1) {
  const uint64_t end = e2e::NowMs() + kLimitMs;
  do {
    std::istringstream lines(ReadFile(log));
    size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all && ++seen == nth) return line;
    }
    e2e::SleepMs(50);  // a poll of the file, not a guess at the time
  } while (e2e::NowMs() < end);
  return std::string();
}

size_t CountLines(const std::string& log, const std::string& part) {
  std::istringstream lines(ReadFile(log));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

TEST(UpsWatchProblems, EachUnreadableUpsIsToldWithWhatToDoAndListedWithItsProblem) {
  std::string why;
  const std::string root = testsupport::MakeTempFolder("problems", testsupport::kIpcSocketRoom,
                                                       &why);
  ASSERT_FALSE(root.empty()) << why;
  SimulatedUps ups;
  ASSERT_TRUE(ups.Start("--name ups")) << ups.Output();
  // The driver is gone before upswatch first reads the UPS.
  ASSERT_TRUE(ups.Control("stop-driver"));
  NotAUpsd web;
  ASSERT_NE(web.port, 0);
  const uint16_t nobody = testsupport::FreePort();
  ASSERT_NE(nobody, 0);

  const std::string driverless = "ups@127.0.0.1:" + ups.port;
  const std::string unknown = "nope@127.0.0.1:" + ups.port;
  const std::string refused = "ups@127.0.0.1:" + std::to_string(nobody);
  const std::string notUpsd = "ups@127.0.0.1:" + std::to_string(web.port);
  e2e::Environment env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = root + "/ipc";
  ASSERT_EQ(e2e::Run({"/bin/mkdir", "-m", "0700", root + "/ipc"}, env).exitCode, 0);
  const std::string log = root + "/upswatch.log";
  e2e::Background program;
  ASSERT_TRUE(program.Start({UPSWATCH_PROGRAM, "--state-dir", root + "/state",
                             "--read-period-ms", "200", driverless, unknown, refused, notUpsd},
                            env, log));

  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"driver never connected", driverless,
       {"(301): the driver is not connected to upsd", "is the UPS's driver running?"}},
      {"unknown UPS", unknown,
       {"(303): upsd does not serve a UPS named nope; it serves ups", "check the UPS name"}},
      {"upsd never reached", refused,
       {"(303): upsd was not reached: Connection refused", "check that upsd runs"}},
      {"not a upsd", notUpsd,
       {"(303): what answers on this port is not a upsd: it said \"HTTP/1.1 400 Bad Request\"",
        "check the port"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts = c.told;
    parts.insert(parts.begin(), "upswatch: " + c.key + " (");
    EXPECT_NE(WaitLine(log, parts), "") << c.what << "; the log:\n" << ReadFile(log);
  }

  // Every one of them is listed with its problem, none with an empty one.
  setenv("WQXIPC_DIR", (root + "/ipc").c_str(), 1);
  {
    WatchClient client(UniqueName("problems"));
    ASSERT_TRUE(client.Registered());
    const Message list = client.Ask(upswatch::WatchListCommand).Read();
    for (const Case& c : cases) {
      const Record* record = list.Find(c.key);
      ASSERT_NE(record, nullptr) << c.key;
      EXPECT_NE(record->Get("readiness"), "302") << c.what;
      EXPECT_NE(record->Get("problem"), "") << c.what;
    }
  }

  // The driver comes: the problem goes, and that is told once.
  ASSERT_TRUE(ups.Control("start-driver"));
  EXPECT_NE(WaitLine(log, {"upswatch: " + driverless + " (302): readable again"}), "")
      << ReadFile(log);
  // A frozen upsd is told from the first moment it is late, not once the
  // connection gives up.
  ASSERT_TRUE(ups.Control("freeze"));
  EXPECT_NE(WaitLine(log, {"upswatch: " + driverless + " (303): upsd has not answered for 3 s"}),
            "")
      << ReadFile(log);
  ASSERT_TRUE(ups.Control("thaw"));
  EXPECT_NE(WaitLine(log, {"upswatch: " + driverless + " (302): readable again"}, 2), "")
      << ReadFile(log);
  // The same problem again and again is told once.
  EXPECT_EQ(CountLines(log, refused + " (303): upsd was not reached"), 1u) << ReadFile(log);

  EXPECT_TRUE(program.Signal(SIGTERM));
  int code = -1, signal = 0;
  EXPECT_TRUE(program.Wait(kLimitMs, &code, &signal));
  EXPECT_EQ(code, 0);
  unsetenv("WQXIPC_DIR");
  testsupport::RemoveTempFolder(root);
}

// A /metrics port that another program holds: the reason, and exit code 1.
TEST(UpsWatchProblems, AMetricsPortInUseIsToldWithItsReason) {
  std::string why;
  const std::string root = testsupport::MakeTempFolder("metrics-busy", testsupport::kIpcSocketRoom,
                                                       &why);
  ASSERT_FALSE(root.empty()) << why;
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  e2e::Environment env = e2e::CleanEnvironment();
  env["WQXIPC_DIR"] = root + "/ipc";
  ASSERT_EQ(e2e::Run({"/bin/mkdir", "-m", "0700", root + "/ipc"}, env).exitCode, 0);
  const e2e::Outcome run = e2e::Run({UPSWATCH_PROGRAM, "--state-dir", root + "/state",
                                     "--metrics-listen", port, "ups@127.0.0.1:1"},
                                    env, kLimitMs);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("cannot listen for metrics on " + port + ": Address already in use"),
            std::string::npos)
      << run.err;
  close(holder);
  testsupport::RemoveTempFolder(root);
}

}  // namespace
}  // namespace watchtest
