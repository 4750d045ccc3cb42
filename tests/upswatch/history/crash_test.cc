// kill -9 of a process that records: nothing it was told is durable is
// lost, and the file always opens as it is.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "upswatch_history/event_store.h"
#include "upswatch_history/history.h"

namespace upswatch_history {
namespace {

// The helper program with its stdout on a pipe.
class Helper {
 public:
  Helper(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string program = HISTORY_CRASH_HELPER;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    Kill();
    if (out >= 0) close(out);
  }

  // The next line of its output, waiting at most limitMs; false at its end
  // or when the time ran out.
  bool Line(std::string* line, int limitMs) {
    while (true) {
      const size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        *line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return true;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, limitMs) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  bool Started() const { return pid > 0 && out >= 0; }

 private:
  pid_t pid = -1;
  int out = -1;
  std::string buffer;
};

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t DurableSeq(const std::string& line) {
  return line.rfind("durable ", 0) == 0 ? std::stoull(line.substr(8)) : 0;
}

TEST(CrashTest, AnOnBatteryEventSurvivesKillRightAfterItIsRecorded) {
  TempDir dir;
  uint64_t seq = 0;
  {
    Helper helper({"once", dir.Path()});
    ASSERT_TRUE(helper.Started());
    std::string line;
    ASSERT_TRUE(helper.Line(&line, 30000));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(helper.Line(&line, 30000));
    seq = DurableSeq(line);
    ASSERT_NE(seq, 0u) << line;
    helper.Kill();
  }
  EXPECT_EQ(QuickCheck(dir.File("history.db")), "ok");
  History history;
  std::string message;
  ASSERT_TRUE(history.Open(dir.Path(), HistorySettings(), &message)) << message;
  EXPECT_EQ(message, "");
  const std::vector<Event> events = history.EventsSince(seq - 1, 10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].seq, seq);
  EXPECT_EQ(events[0].kind, EventKind::OnBattery);
  EXPECT_EQ(events[0].detail, "blackout");
  const Counters c = history.CountersOf("ups@h:3493");
  EXPECT_EQ(c.transfersToBattery, 1u);
  EXPECT_EQ(c.onBatterySinceMs, 2000);
  EXPECT_EQ(c.lastTransferMs, 2000);
  EXPECT_EQ(c.lastSeq, seq);
}

TEST(CrashTest, KillAtRandomMomentsNeverLeavesAFileThatCannotBeOpened) {
  TempDir dir;
  std::mt19937 random(20261220);
  // The folder's file is reopened after every kill, so each kill meets what
  // the ones before left; every fifth round starts in a folder of its own,
  // where the kill may come while the file is being made.
  std::map<std::string, std::set<uint64_t>> durable;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = dir.File(round % 5 == 0 ? "new" + std::to_string(round) : "kept");
    std::filesystem::create_directories(folder);
    std::set<uint64_t>& told = durable[folder];
    {
      Helper helper({"loop", folder, std::to_string(round)});
      ASSERT_TRUE(helper.Started());
      // From the start of the program, so that some kills come while it opens.
      const uint64_t until = NowMs() + random() % 80;
      std::string line;
      while (NowMs() < until) {
        if (!helper.Line(&line, 1)) continue;
        if (const uint64_t seq = DurableSeq(line)) told.insert(seq);
        else EXPECT_EQ(line, "ready") << "opening what the kill before left needs no repair";
      }
      helper.Kill();
      // Lines written before it died were written after their commit.
      while (helper.Line(&line, 0)) {
        if (const uint64_t seq = DurableSeq(line)) told.insert(seq);
      }
    }
    const std::string path = folder + "/history.db";
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(told.empty());
      continue;  // killed before the file was in place
    }
    ASSERT_EQ(QuickCheck(path), "ok");
    EventStore store;
    std::string notice;
    StoreSettings settings;
    settings.path = path;
    ASSERT_EQ(store.Open(settings, &notice), kStoreOk);
    EXPECT_EQ(notice, "");
    std::set<uint64_t> stored;
    for (const Event& e : store.EventsSince(0, 1000000)) stored.insert(e.seq);
    for (uint64_t seq : told) EXPECT_EQ(stored.count(seq), 1u) << "lost seq " << seq;
  }
  EXPECT_FALSE(durable[dir.File("kept")].empty());
}

}  // namespace
}  // namespace upswatch_history
