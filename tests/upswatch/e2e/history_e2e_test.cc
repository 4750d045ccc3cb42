// The power-event history through the real program: events kept across a
// kill -9 and a restart, an outage that began while upswatch was down, a
// damaged file, events over the node and to subscribers, and /metrics.
// Each test has a rig of its own, since most stop or kill the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <algorithm>

#include "prometheus_server.h"
#include "temp_folder.h"
#include "watch_test.h"

namespace watchtest {
namespace {

using upswatch::kWatchBadRequest;
using upswatch::kWatchOk;
using upswatch::WatchEventsCommand;
using upswatch::WatchListCommand;
using upswatch::WatchSubscribeCommand;
using upswatch::WatchUnsubscribeCommand;

// The events of key in the history (all when key is empty), oldest first.
std::vector<EventRecord> EventsOf(WatchRig& rig, const std::string& key) {
  std::vector<std::string> items = {"max=1000"};
  if (!key.empty()) items.push_back("ups=" + key);
  const Reply reply = rig.Probe().Ask(WatchEventsCommand, items);
  EXPECT_EQ(reply.status, kWatchOk);
  return reply.Read().events;
}

std::vector<std::string> Kinds(const std::vector<EventRecord>& events) {
  std::vector<std::string> kinds;
  for (const EventRecord& event : events) kinds.push_back(event.Get("kind"));
  return kinds;
}

// The list record of key; empty when missing.
Record Listed(WatchRig& rig, const std::string& key) {
  const Reply list = rig.Probe().Ask(WatchListCommand);
  const Message message = list.Read();
  const Record* record = message.Find(key);
  return record != nullptr ? *record : Record{};
}

bool WaitListed(WatchRig& rig, const std::string& key, const std::string& name,
                const std::string& value) {
  const uint64_t start = e2e::NowMs();
  do {
    if (Listed(rig, key).Get(name) == value) return true;
    e2e::SleepMs(50);
  } while (e2e::NowMs() - start < kChangeLimitMs);
  return false;
}

// The first event of that kind and UPS in the client's notifications.
bool WaitNotifiedEvent(WatchClient& client, const std::string& key, const std::string& kind,
                       EventRecord* found) {
  return client.WaitFor(
      [&](const std::vector<Notification>& got) {
        for (const Notification& notification : got) {
          for (const EventRecord& event : notification.body.events) {
            if (event.Get("ups") == key && event.Get("kind") == kind) {
              *found = event;
              return true;
            }
          }
        }
        return false;
      },
      kChangeLimitMs);
}

class HistoryE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "upswatch's output:\n" << rig.ProgramLog();
  }
  WatchRig rig;
};

TEST_F(HistoryE2E, AnOutageEventSurvivesAKillAndARestartWithItsCounters) {
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200"})) << rig.Why();
  EventRecord notified;
  {
    WatchClient subscriber(UniqueName("events"));
    ASSERT_TRUE(subscriber.Registered());
    ASSERT_EQ(subscriber.Ask(WatchSubscribeCommand, {"ups=" + rig.Key(0)}).status, kWatchOk);
    ASSERT_TRUE(subscriber.WaitForCount(1, kChangeLimitMs));
    ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
    // The subscriber hears of it as it happens, beside the state that shows it.
    ASSERT_TRUE(WaitNotifiedEvent(subscriber, rig.Key(0), "on_battery", &notified))
        << Describe(subscriber.Notifications());
    for (const Notification& notification : subscriber.Notifications()) {
      for (const EventRecord& event : notification.body.events) {
        EXPECT_EQ(event.Get("ups"), rig.Key(0)) << "an event of a UPS outside its filter";
      }
      if (notification.body.events.empty()) continue;
      const Record* record = notification.body.Find(rig.Key(0));
      ASSERT_NE(record, nullptr) << Describe(notification);
      EXPECT_EQ(record->Variable("ups.status"), "OB");
    }
    EXPECT_NE(notified.seq, 0u);
    EXPECT_EQ(notified.Get("durable"), "1");
    // Killed the moment it was told: it was on disk before that.
    ASSERT_TRUE(rig.KillProgram());
  }
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();

  const std::vector<EventRecord> events = EventsOf(rig, rig.Key(0));
  bool kept = false;
  for (const EventRecord& event : events) {
    if (event.seq == notified.seq) {
      kept = true;
      EXPECT_EQ(event.Get("kind"), "on_battery");
      EXPECT_EQ(event.Get("time_ms"), notified.Get("time_ms"));
    }
  }
  EXPECT_TRUE(kept) << "event " << notified.seq << " is gone";
  // Still on battery at the restart: the same outage goes on.
  ASSERT_TRUE(WaitListed(rig, rig.Key(0), "transfers_to_battery", "1"))
      << "kinds: " << testing::PrintToString(Kinds(events));
  const Record record = Listed(rig, rig.Key(0));
  EXPECT_EQ(record.Get("on_battery_since_ms"), notified.Get("time_ms"));
  EXPECT_EQ(record.Get("last_transfer_ms"), notified.Get("time_ms"));
  EXPECT_EQ(Listed(rig, rig.Key(1)).Get("transfers_to_battery"), "0");
  ASSERT_TRUE(rig.Control(0, "set ups.status OL"));
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "on_battery_since_ms", ""));
  EXPECT_NE(Listed(rig, rig.Key(0)).Get("last_outage_s"), "");
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, AnOutageThatBeganWhileItWasDownIsRecordedAtStart) {
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200"})) << rig.Why();
  ASSERT_EQ(rig.StopProgram(), 0);
  ASSERT_TRUE(rig.Control(1, "set ups.status OB"));
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();

  ASSERT_TRUE(WaitListed(rig, rig.Key(1), "transfers_to_battery", "1"));
  EXPECT_NE(Listed(rig, rig.Key(1)).Get("on_battery_since_ms"), "");
  EXPECT_EQ(Listed(rig, rig.Key(0)).Get("transfers_to_battery"), "0");
  const std::vector<EventRecord> events = EventsOf(rig, rig.Key(1));
  const std::vector<std::string> kinds = Kinds(events);
  ASSERT_GE(kinds.size(), 4u) << testing::PrintToString(kinds);
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(events.front().Get("detail"), "OL");
  const std::vector<std::string> last(kinds.end() - 3, kinds.end());
  EXPECT_EQ(last, (std::vector<std::string>{"stop", "start", "on_battery_at_start"}))
      << testing::PrintToString(kinds);
  EXPECT_EQ(events[events.size() - 2].Get("detail"), "OB");
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].seq, events[i - 1].seq);
  ASSERT_TRUE(rig.Control(1, "set ups.status OL"));
  EXPECT_TRUE(WaitListed(rig, rig.Key(1), "on_battery_since_ms", ""));
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, ADamagedFileIsSetAsideAndTheProgramServes) {
  ASSERT_TRUE(rig.Start({})) << rig.Why();
  ASSERT_EQ(rig.StopProgram(), 0);
  const std::string file = rig.StateDir() + "/history.db";
  {
    std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(db.is_open());
    const std::string garbage(8192, 'x');
    db.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();
  const std::string log = rig.ProgramLog();
  EXPECT_NE(log.find("history.db.corrupt-"), std::string::npos) << log;
  EXPECT_NE(log.find("a new history is started"), std::string::npos) << log;

  std::vector<std::string> names;
  if (DIR* dir = opendir(rig.StateDir().c_str())) {
    while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
  }
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.rfind("history.db.corrupt-", 0) == 0;
  })) << testing::PrintToString(names);
  // The new history records from here on.
  ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "transfers_to_battery", "1"));
  const std::vector<std::string> kinds = Kinds(EventsOf(rig, rig.Key(0)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "on_battery"}));
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, WithoutAUsableFolderItServesAndCountsInMemory) {
  ASSERT_TRUE(rig.Start({})) << rig.Why();
  ASSERT_EQ(rig.StopProgram(), 0);
  // The state folder is a plain file now: nothing can be made in it.
  ASSERT_EQ(e2e::Run({"/bin/rm", "-rf", rig.StateDir()}, e2e::CleanEnvironment()).exitCode, 0);
  { std::ofstream(rig.StateDir()) << "not a folder\n"; }
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();
  EXPECT_NE(rig.ProgramLog().find("no power-event history in " + rig.StateDir()),
            std::string::npos)
      << rig.ProgramLog();
  ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "transfers_to_battery", "1"));
  const Reply events = rig.Probe().Ask(WatchEventsCommand);
  ASSERT_EQ(events.status, kWatchOk);
  EXPECT_TRUE(events.Read().events.empty());
  EXPECT_EQ(events.Read().Head("next"), "0");
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, EventsOverTheNodeBySequenceCountAndUps) {
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200"})) << rig.Why();
  for (const char* status : {"OB", "OL"}) {
    ASSERT_TRUE(rig.Control(0, std::string("set ups.status ") + status));
    ASSERT_TRUE(rig.WaitSnapshot(
        0, [&](const Record& r) { return r.Variable("ups.status") == status; }, kChangeLimitMs));
  }
  ASSERT_TRUE(WaitListed(rig, rig.Key(0), "on_battery_since_ms", ""));
  WatchClient& probe = rig.Probe();

  const Reply all = probe.Ask(WatchEventsCommand);
  ASSERT_EQ(all.status, kWatchOk);
  const Message everything = all.Read();
  EXPECT_TRUE(everything.wellFormed);
  ASSERT_GE(everything.events.size(), 4u);  // two starts, on battery, mains back
  for (const EventRecord& event : everything.events) {
    EXPECT_EQ(event.fields.size(), 5u);
    EXPECT_NE(event.Get("time_ms"), "");
  }
  const uint64_t last = everything.events.back().seq;
  EXPECT_EQ(everything.Head("next"), std::to_string(last));

  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::vector<uint64_t> seqs;
  };
  std::vector<uint64_t> ofFirst;
  for (const EventRecord& event : everything.events) {
    if (event.Get("ups") == rig.Key(0)) ofFirst.push_back(event.seq);
  }
  const Case cases[] = {
      {"from the end", {"since=" + std::to_string(last)}, {}},
      {"the last one", {"since=" + std::to_string(last - 1)}, {last}},
      {"the first two", {"max=2"}, {everything.events[0].seq, everything.events[1].seq}},
      {"one UPS by its key", {"ups=ups@127.0.0.1:" + rig.Port(0)}, ofFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = probe.Ask(WatchEventsCommand, c.items);
    ASSERT_EQ(reply.status, kWatchOk);
    std::vector<uint64_t> seqs;
    for (const EventRecord& event : reply.Read().events) seqs.push_back(event.seq);
    EXPECT_EQ(seqs, c.seqs);
  }

  const std::vector<std::string> refused[] = {
      {"since=abc"}, {"max=0"}, {"max=5000"}, {"colour=red"}, {"since=1", "since=2"},
  };
  for (const auto& items : refused) {
    SCOPED_TRACE(items[0]);
    const Reply reply = probe.Ask(WatchEventsCommand, items);
    EXPECT_EQ(reply.status, kWatchBadRequest);
    EXPECT_TRUE(reply.items.empty());
  }
  EXPECT_EQ(probe.Ask(WatchListCommand).status, kWatchOk) << "the node no longer serves";
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, ASecondProgramOnTheSameStateFolderEndsAtOnceNamingTheFirst) {
  ASSERT_TRUE(rig.Start({})) << rig.Why();
  // Another node name, so that only the state folder is shared.
  const e2e::Outcome second =
      e2e::Run({UPSWATCH_PROGRAM, "--state-dir", rig.StateDir(), "--node", UniqueName("second"),
                rig.Key(0)},
               rig.Env(), kStartLimitMs);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_NE(second.err.find("the state folder " + rig.StateDir() +
                            " is in use by another upswatch (process " +
                            std::to_string(rig.ProgramPid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(rig.Probe().Ask(WatchListCommand).status, kWatchOk) << "the first serves on";
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, AStateFolderWritableByOthersIsRefusedAndTheProgramRunsInMemory) {
  ASSERT_TRUE(rig.Start({})) << rig.Why();
  ASSERT_EQ(rig.StopProgram(), 0);
  ASSERT_EQ(chmod(rig.StateDir().c_str(), 0777), 0);
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();
  EXPECT_NE(rig.ProgramLog().find("no power-event history in " + rig.StateDir() +
                                  ": the state folder " + rig.StateDir() +
                                  " can be written by everyone; allow its owner only"),
            std::string::npos)
      << rig.ProgramLog();
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "history_degraded", "1"));
  EXPECT_EQ(rig.StopProgram(), 0);
}

// The value of an unlabelled sample on a /metrics page; "" when absent.
std::string Unlabelled(const std::string& page, const std::string& name) {
  const size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const size_t begin = at + 1 + name.size() + 1;
  return page.substr(begin, page.find('\n', begin) - begin);
}

bool WaitForFile(const std::string& path) {
  const uint64_t start = e2e::NowMs();
  while (access(path.c_str(), F_OK) != 0) {
    if (e2e::NowMs() - start > kChangeLimitMs) return false;
    e2e::SleepMs(20);
  }
  return true;
}

// What the file goes through while a power event comes: another process
// that holds its write lock, or writes of upswatch that fail as on a
// read-only or full file system (a file size limit of 0 on the running
// program, set and lifted with prlimit).
struct FileFault {
  const char* what;
  bool lock;
};
void PrintTo(const FileFault& fault, std::ostream* out) { *out << fault.what; }

class HistoryFaultE2E : public HistoryE2E, public ::testing::WithParamInterface<FileFault> {};

TEST_P(HistoryFaultE2E, APowerEventIsToldAsNotKeptThenKeptOnceTheFileTakesIt) {
  const FileFault fault = GetParam();
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200", "--metrics-listen", "127.0.0.1:0"}))
      << rig.Why();
  const uint16_t port = rig.MetricsPort();
  ASSERT_NE(port, 0) << rig.ProgramLog();
  WatchClient subscriber(UniqueName("faults"));
  ASSERT_TRUE(subscriber.Registered());
  ASSERT_EQ(subscriber.Ask(WatchSubscribeCommand, {"ups=" + rig.Key(0)}).status, kWatchOk);
  ASSERT_TRUE(subscriber.WaitForCount(1, kChangeLimitMs));
  EXPECT_EQ(Listed(rig, rig.Key(0)).Get("history_degraded"), "0");

  const std::string db = rig.StateDir() + "/history.db";
  const std::string held = rig.Root() + "/held", release = rig.Root() + "/release";
  e2e::Background holder;
  const std::string pid = std::to_string(rig.ProgramPid());
  if (fault.lock) {
    // The lock stays while the shell command of the sqlite3 program runs.
    ASSERT_TRUE(holder.Start({"/usr/bin/sqlite3", db, "BEGIN IMMEDIATE;",
                              ".shell touch " + held + "; while [ ! -e " + release +
                                  " ]; do sleep 0.02; done"},
                             e2e::CleanEnvironment(), rig.Root() + "/holder.log"));
    ASSERT_TRUE(WaitForFile(held));
  } else {
    ASSERT_EQ(e2e::Run({"/usr/bin/prlimit", "--pid", pid, "--fsize=0:unlimited"},
                       e2e::CleanEnvironment())
                  .exitCode,
              0);
  }
  ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
  // The node answers while the commit waits and fails.
  EXPECT_EQ(rig.Probe().Ask(WatchListCommand).status, kWatchOk);
  EventRecord notified;
  ASSERT_TRUE(WaitNotifiedEvent(subscriber, rig.Key(0), "on_battery", &notified))
      << Describe(subscriber.Notifications());
  EXPECT_EQ(notified.Get("durable"), "0");
  EXPECT_NE(notified.seq, 0u);
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "history_degraded", "1"));
  EXPECT_EQ(Listed(rig, rig.Key(0)).Get("transfers_to_battery"), "1") << "counted all the same";
  int status = 0;
  std::string page = promtest::HttpGet(port, "/metrics", &status);
  EXPECT_EQ(Unlabelled(page, "upswatch_history_degraded"), "1") << page;
  const std::string notKept = Unlabelled(page, "upswatch_history_events_not_kept_total");
  EXPECT_TRUE(notKept != "" && notKept != "0") << page;
  bool shown = false;
  for (const EventRecord& event : EventsOf(rig, rig.Key(0))) {
    if (event.seq == notified.seq) shown = event.Get("durable") == "0";
  }
  EXPECT_TRUE(shown) << "the event is listed, as not kept";
  if (fault.lock) {
    // (The limit holds for the program's log file too: its line is lost there.)
    EXPECT_NE(rig.ProgramLog().find("cannot be written"), std::string::npos) << rig.ProgramLog();
  }

  if (fault.lock) {
    { std::ofstream(release) << "\n"; }
    int code = -1, signal = 0;
    EXPECT_TRUE(holder.Wait(kChangeLimitMs, &code, &signal));
  } else {
    ASSERT_EQ(e2e::Run({"/usr/bin/prlimit", "--pid", pid, "--fsize=unlimited:unlimited"},
                       e2e::CleanEnvironment())
                  .exitCode,
              0);
  }
  EXPECT_TRUE(WaitListed(rig, rig.Key(0), "history_degraded", "0"));
  EXPECT_NE(rig.ProgramLog().find("is written again"), std::string::npos) << rig.ProgramLog();
  // Kept now: it survives a kill -9.
  ASSERT_TRUE(rig.KillProgram());
  ASSERT_TRUE(rig.RestartProgram()) << rig.Why();
  bool kept = false;
  for (const EventRecord& event : EventsOf(rig, rig.Key(0))) {
    if (event.seq != notified.seq) continue;
    kept = event.Get("kind") == "on_battery" && event.Get("durable") == "1";
  }
  EXPECT_TRUE(kept) << "event " << notified.seq << " is not in the file";
  EXPECT_EQ(rig.StopProgram(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, HistoryFaultE2E,
                         ::testing::Values(FileFault{"lock", true}, FileFault{"unwritable", false}),
                         [](const ::testing::TestParamInfo<FileFault>& info) {
                           return std::string(info.param.what);
                         });

// ----------------------------------------------------------------------------
// /metrics through the real program.

// The value of the sample of that name whose only label is ups=key; "" when absent.
std::string Sample(const std::string& page, const std::string& name, const std::string& key) {
  const std::string prefix = name + "{ups=\"" + key + "\"} ";
  const size_t at = page.find("\n" + prefix);
  if (at == std::string::npos) return "";
  const size_t begin = at + 1 + prefix.size();
  return page.substr(begin, page.find('\n', begin) - begin);
}

int Promtool(const std::string& page, std::string* output) {
  char path[4096];
  const int fd = testsupport::MakeTempFile("upswatch-page", path, sizeof path);
  if (fd < 0) return -1;
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  close(fd);
  int status = -1;
  if (written) {
    const e2e::Outcome outcome =
        e2e::Run({"/bin/sh", "-c", std::string("/usr/bin/promtool check metrics < ") + path},
                 e2e::CleanEnvironment());
    *output = outcome.out + outcome.err;
    status = outcome.exitCode;
  }
  unlink(path);
  return status;
}

TEST_F(HistoryE2E, MetricsServesBothUpsesAndTheTransferCounter) {
  ASSERT_TRUE(rig.Start({"--read-period-ms", "200", "--metrics-listen", "127.0.0.1:0"}))
      << rig.Why();
  const uint16_t port = rig.MetricsPort();
  ASSERT_NE(port, 0) << rig.ProgramLog();

  int status = 0;
  std::string page = promtest::HttpGet(port, "/metrics", &status);
  ASSERT_EQ(status, 200);
  for (int ups = 0; ups < 2; ++ups) {
    EXPECT_EQ(Sample(page, "upswatch_ups_up", rig.Key(ups)), "1") << page;
    EXPECT_EQ(Sample(page, "upswatch_ups_transfers_to_battery_total", rig.Key(ups)), "0")
        << page;
  }
  if (access("/usr/bin/promtool", X_OK) == 0) {
    std::string output;
    EXPECT_EQ(Promtool(page, &output), 0) << output << "\n" << page;
  }

  ASSERT_TRUE(rig.Control(0, "set ups.status OB"));
  const uint64_t start = e2e::NowMs();
  while (Sample(page, "upswatch_ups_transfers_to_battery_total", rig.Key(0)) != "1" &&
         e2e::NowMs() - start < kChangeLimitMs) {
    e2e::SleepMs(100);
    page = promtest::HttpGet(port, "/metrics", &status);
  }
  EXPECT_EQ(Sample(page, "upswatch_ups_transfers_to_battery_total", rig.Key(0)), "1") << page;
  EXPECT_EQ(Sample(page, "upswatch_ups_transfers_to_battery_total", rig.Key(1)), "0") << page;
  promtest::HttpGet(port, "/elsewhere", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(rig.Probe().Ask(WatchListCommand).status, kWatchOk);
  EXPECT_EQ(rig.StopProgram(), 0);
}

TEST_F(HistoryE2E, AMetricsAddressThatCannotBeUsedEndsTheStart) {
  // Another process holds the port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_FALSE(rig.Start({"--metrics-listen", taken}));
  int code = -1;
  const uint64_t begin = e2e::NowMs();
  while (rig.ProgramRunning() && e2e::NowMs() - begin < kStartLimitMs) e2e::SleepMs(50);
  EXPECT_FALSE(rig.ProgramRunning());
  code = rig.StopProgram();
  EXPECT_EQ(code, 1);
  EXPECT_NE(rig.ProgramLog().find("cannot serve /metrics"), std::string::npos)
      << rig.ProgramLog();
  close(fd);
}

}  // namespace
}  // namespace watchtest
