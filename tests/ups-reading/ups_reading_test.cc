// What the reading library adds to the agent's connection: the change
// signal, connecting without being asked, the upsd login, and one connection
// and thread for all the UPSes of one upsd.

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "simulated_ups.h"
#include "stand_in_upsd.h"
#include "ups_reading/readiness.h"
#include "ups_reading/ups_connection.h"

namespace {

using ups_reading::ChangeSignal;
using ups_reading::ConnectionSettings;
using ups_reading::Reading;
using ups_reading::UpsConnection;

constexpr int kCapMs = 20000;  // safety net of every wait below

bool Raised(const ChangeSignal& signal, int waitMs) {
  pollfd entry{signal.Descriptor(), POLLIN, 0};
  return poll(&entry, 1, waitMs) == 1;
}

// Waits for changes until the snapshot satisfies done, at most kCapMs.
template <typename Done>
bool WaitFor(UpsConnection& connection, ChangeSignal& signal, Reading* reading, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCapMs);
  for (;;) {
    connection.Snapshot(reading);
    if (done(*reading)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    if (Raised(signal, 200)) signal.Drain();
  }
}

std::string Variable(const Reading& reading, const std::string& name) {
  for (const auto& [n, v] : reading.variables) {
    if (n == name) return v;
  }
  return "(none)";
}

// A connection and the signal it raises. Connections are never destroyed
// (their threads may sit in a blocking call), and they raise their signal as
// long as they run, so each test leaks both, as the programs keep theirs.
struct Watched {
  ChangeSignal& signal;
  UpsConnection& connection;
};

Watched Watch(ConnectionSettings settings) {
  settings.keepConnecting = true;
  auto* signal = new ChangeSignal;
  EXPECT_TRUE(signal->IsValid());
  auto* connection = new UpsConnection(std::move(settings), signal);
  EXPECT_TRUE(connection->Start());
  return {*signal, *connection};
}

// Entries of a /proc folder of this process (threads, descriptors).
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

size_t Threads() { return Entries("/proc/self/task").size(); }

// This process's established TCP connections to the loopback port.
size_t ConnectionsTo(uint16_t port) {
  std::set<std::string> sockets;  // inodes of this process's sockets
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[64] = {};
    const std::string path = "/proc/self/fd/" + fd;
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string link = target;
    if (link.rfind("socket:[", 0) == 0) sockets.insert(link.substr(8, link.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeouts >> inode;
    if (state != "01" || remote.find(':') == std::string::npos) continue;  // established only
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    count += remotePort == port && sockets.count(inode) > 0;
  }
  return count;
}

// Connections with the same settings but the name share a link. Tests leave
// theirs running on ports that a later server may be given, so each test
// that uses this reads at a period no other test uses.
ConnectionSettings ServerSettings(uint16_t port, const std::string& ups, uint32_t periodMs) {
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.upsName = ups;
  settings.readPeriodMs = periodMs;
  return settings;
}

TEST(UpsReading, ChangesOfWhatUpsdAnswersRaiseTheSignalAndNothingElseDoes) {
  SimulatedUps ups;
  ASSERT_TRUE(ups.Start()) << ups.Output();
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<uint16_t>(std::stoi(ups.port));
  settings.readPeriodMs = 200;
  auto [signal, connection] = Watch(settings);

  Reading reading;
  ASSERT_TRUE(WaitFor(connection, signal, &reading,
                      [](const Reading& r) { return r.readiness == ups_reading::kReady; }));
  EXPECT_EQ(reading.upsName, ups.ups);
  EXPECT_TRUE(reading.problem.empty());
  EXPECT_GT(reading.variables.size(), 6u) << "every variable is kept, not only the six";
  EXPECT_GE(reading.ageMs, 0);

  // Five more readings of the same values: no change to tell.
  signal.Drain();
  const uint64_t version = connection.Version();
  EXPECT_FALSE(Raised(signal, 1000));
  EXPECT_EQ(connection.Version(), version);

  ASSERT_TRUE(ups.Control("set ups.load 55"));
  ASSERT_TRUE(WaitFor(connection, signal, &reading,
                      [](const Reading& r) { return Variable(r, "ups.load") == "55"; }));
  EXPECT_GT(reading.version, version);

  ASSERT_TRUE(ups.Control("stop-driver"));
  ASSERT_TRUE(WaitFor(connection, signal, &reading, [](const Reading& r) {
    return r.readiness == ups_reading::kDriverNotConnected;
  }));
  EXPECT_EQ(reading.problem, "the driver is not connected to upsd (is the UPS's driver running?)");
}

TEST(UpsReading, KeepConnectingReachesAUpsdThatComesLater) {
  // A port that is free now, taken by the stand-in only after the first
  // attempts have failed.
  uint16_t port = 0;
  {
    StandInUpsd probe;
    ASSERT_TRUE(probe.Start({}));
    port = probe.Port();
  }
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.readPeriodMs = 200;
  auto [signal, connection] = Watch(settings);

  Reading reading;
  // Told from the start, before the first attempt has ended.
  connection.Snapshot(&reading);
  EXPECT_FALSE(reading.problem.empty());
  ASSERT_TRUE(WaitFor(connection, signal, &reading, [](const Reading& r) {
    return !r.problem.empty() && r.problem != ups_reading::kNoAnswerYet;
  }));
  EXPECT_EQ(reading.problem,
            "upsd was not reached: Connection refused (check that upsd runs and listens on this "
            "host and port)");
  EXPECT_EQ(reading.ageMs, -1);

  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"}};
  ASSERT_TRUE(upsd.Start(lists, port));
  ASSERT_TRUE(WaitFor(connection, signal, &reading,
                      [](const Reading& r) { return r.readiness == ups_reading::kReady; }));
  EXPECT_EQ(reading.description, "stand-in");
  EXPECT_TRUE(reading.problem.empty());
}

// The age of a reading goes by the platform's clock, which a test may step;
// the thread still reads at its period of real time, which a stepped clock
// would never let pass.
TEST(UpsReading, AReadingAgesByTheSteppedClockAndTheThreadReadsOnInRealTime) {
  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"}};
  ASSERT_TRUE(upsd.Start(lists));
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = upsd.Port();
  settings.readPeriodMs = 60000;  // no second reading within the test: fresh for 180 s
  auto [slowSignal, slow] = Watch(settings);
  settings.readPeriodMs = 100;  // fresh for 3 s
  auto [quickSignal, quick] = Watch(settings);
  Reading reading;
  auto fresh = [](const Reading& r) {
    return r.readiness == ups_reading::kReady && r.ageMs < 3000;
  };
  ASSERT_TRUE(WaitFor(slow, slowSignal, &reading, fresh));
  ASSERT_TRUE(WaitFor(quick, quickSignal, &reading, fresh));

  struct RealClockAgain {
    ~RealClockAgain() { platform::UseRealClock(); }
  } guard;
  platform::UseTestClock(platform::MonotonicNs());
  platform::AdvanceTestClock(181000ull * 1000000ull);
  slow.Snapshot(&reading);
  EXPECT_EQ(reading.readiness, ups_reading::kNoData) << "upsd's answer is 181 s old by the clock";
  EXPECT_GE(reading.ageMs, 181000);
  EXPECT_EQ(slow.Readiness(), ups_reading::kNoData);
  // The quick one reads again while the stepped clock stands still, and is
  // fresh by it once more.
  EXPECT_TRUE(WaitFor(quick, quickSignal, &reading, fresh)) << reading.ageMs;
  EXPECT_EQ(reading.ageMs, 0);
}

TEST(UpsReading, AVariableListedTwiceKeepsItsFirstValueAndSaysSo) {
  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"},
                     {"battery.charge", "100"},
                     {"ups.status", "OB LB"},
                     {"battery.charge", "5"},
                     {"ups.load", "20"}};
  ASSERT_TRUE(upsd.Start(lists));
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = upsd.Port();
  settings.readPeriodMs = 100;
  auto [signal, connection] = Watch(settings);

  Reading reading;
  ASSERT_TRUE(WaitFor(connection, signal, &reading,
                      [](const Reading& r) { return r.readiness == ups_reading::kReady; }));
  using Variables = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reading.variables,
            (Variables{{"ups.status", "OL"}, {"battery.charge", "100"}, {"ups.load", "20"}}));
  // Only the first name listed again is named.
  EXPECT_EQ(reading.problem, "upsd listed ups.status twice; the first value is kept");
  char value[16];
  const char* names[] = {"battery.charge"};
  ASSERT_EQ(connection.Value(names, 1, value, sizeof value), ups_reading::kOk);
  EXPECT_STREQ(value, "100");

  // Once upsd lists each name once, the problem goes with nothing else changed.
  lists.variables = {{"ups.status", "OL"}, {"battery.charge", "100"}, {"ups.load", "20"}};
  upsd.Serve(lists);
  const uint64_t version = reading.version;
  ASSERT_TRUE(WaitFor(connection, signal, &reading,
                      [](const Reading& r) { return r.problem.empty(); }));
  EXPECT_GT(reading.version, version);
  EXPECT_EQ(reading.variables.size(), 3u);
  EXPECT_EQ(reading.readiness, ups_reading::kReady);
}

// Each reading is the list as upsd sent it, however it differs from the one
// before (the reading is copied only from the first difference on), with
// upsd's quotes and backslash escapes undone.
TEST(UpsReading, EachReadingIsTheListAsSentWithItsEscapesUndone) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"}, {"ups.load", "10"}, {"battery.charge", "90"}};
  ASSERT_TRUE(upsd.Start(lists));
  auto [signal, connection] = Watch(ServerSettings(upsd.Port(), "", 150));
  const struct {
    const char* what;
    Variables sent;      // as the stand-in writes them, between quotes
    Variables expected;  // the reading
  } rows[] = {
      {"the first", lists.variables, lists.variables},
      {"one variable fewer at the end", {{"ups.status", "OL"}, {"ups.load", "10"}},
       {{"ups.status", "OL"}, {"ups.load", "10"}}},
      {"a value changed inside",
       {{"ups.status", "OB"}, {"ups.load", "10"}},
       {{"ups.status", "OB"}, {"ups.load", "10"}}},
      {"a variable more", {{"ups.status", "OB"}, {"ups.load", "10"}, {"ups.alarm", "x"}},
       {{"ups.status", "OB"}, {"ups.load", "10"}, {"ups.alarm", "x"}}},
      {"the order changed", {{"ups.load", "10"}, {"ups.status", "OB"}, {"ups.alarm", "x"}},
       {{"ups.load", "10"}, {"ups.status", "OB"}, {"ups.alarm", "x"}}},
      {"quotes, backslashes and blanks in a value",
       {{"ups.load", "10"}, {"device.model", R"(a \"b\" \\ c  d)"}},
       {{"ups.load", "10"}, {"device.model", R"(a "b" \ c  d)"}}},
      {"an empty value", {{"ups.load", ""}}, {{"ups.load", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lists.variables = row.sent;
    upsd.Serve(lists);
    Reading reading;
    EXPECT_TRUE(WaitFor(connection, signal, &reading,
                        [&](const Reading& r) { return r.variables == row.expected; }))
        << (reading.variables.empty() ? "(none)" : reading.variables.back().second);
    EXPECT_EQ(reading.readiness, ups_reading::kReady);
    EXPECT_TRUE(reading.problem.empty()) << reading.problem;
  }
}

TEST(UpsReading, LoginIsSentQuotedAndARefusalIsTold) {
  struct Case {
    const char* what;
    std::string password;      // what the connection sends
    bool ready;                // upsd lets it read
    size_t valuesSent;         // login values upsd received
    const char* problem;
  };
  const std::string served = "pa\"ss\\ word";
  const char* const kLoginRefused = "upsd refused the login (check the user and the password)";
  const Case cases[] = {
      {"the right password, quotes and backslashes intact", served, true, 2, ""},
      {"a wrong password", "guess", false, 2, kLoginRefused},
      // A line break would end the command and start another: never sent.
      {"a password with a line break", "x\nLIST UPS", false, 1, kLoginRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInUpsd upsd;
    StandInUpsd::Lists lists;
    lists.variables = {{"ups.status", "OL"}};
    lists.password = served;
    ASSERT_TRUE(upsd.Start(lists));
    ConnectionSettings settings;
    settings.host = "127.0.0.1";
    settings.port = upsd.Port();
    settings.user = "monitor";
    settings.password = c.password;
    auto [signal, connection] = Watch(settings);
    Reading reading;
    ASSERT_TRUE(WaitFor(connection, signal, &reading, [&](const Reading& r) {
      return c.ready ? r.readiness == ups_reading::kReady
                     : !r.problem.empty() && r.problem != ups_reading::kNoAnswerYet;
    }));
    EXPECT_EQ(reading.problem, c.problem);
    const std::vector<std::string> values = upsd.LoginValues();
    ASSERT_GE(values.size(), c.valuesSent);
    EXPECT_EQ(values[0], "monitor");
    if (c.valuesSent == 2) {
      EXPECT_EQ(values[1], c.password);
    }
    for (const std::string& value : values) EXPECT_EQ(value.find('\n'), std::string::npos);
  }
}

// The UPSes of one upsd are read over one connection by one thread, and
// each keeps its own state: a UPS upsd does not know, a driver gone or
// stale, is that UPS's problem alone while the others read on.
TEST(UpsReadingServer, TheUpsesOfOneUpsdShareAConnectionAndKeepTheirOwnState) {
  SimulatedUps ups;
  ASSERT_TRUE(ups.Start("--name ups --count 3")) << ups.Output();
  const uint16_t port = static_cast<uint16_t>(std::stoi(ups.port));
  constexpr uint32_t kPeriodMs = 250;
  const size_t threadsBefore = Threads();
  auto [firstSignal, first] = Watch(ServerSettings(port, "ups", kPeriodMs));
  auto [secondSignal, second] = Watch(ServerSettings(port, "ups-2", kPeriodMs));
  auto [thirdSignal, third] = Watch(ServerSettings(port, "ups-3", kPeriodMs));
  auto [unknownSignal, unknown] = Watch(ServerSettings(port, "nope", kPeriodMs));
  auto ready = [](const Reading& r) { return r.readiness == ups_reading::kReady; };
  Reading reading;
  ASSERT_TRUE(WaitFor(first, firstSignal, &reading, ready));
  ASSERT_TRUE(WaitFor(second, secondSignal, &reading, ready));
  ASSERT_TRUE(WaitFor(third, thirdSignal, &reading, ready));
  EXPECT_EQ(reading.upsName, "ups-3");
  EXPECT_TRUE(reading.problem.empty());
  ASSERT_TRUE(WaitFor(unknown, unknownSignal, &reading, [](const Reading& r) {
    return r.problem != ups_reading::kNoAnswerYet;
  }));
  EXPECT_EQ(reading.problem,
            "upsd does not serve a UPS named nope; it serves ups, ups-2, ups-3 (check the UPS "
            "name)");
  EXPECT_EQ(reading.readiness, ups_reading::kNoData);
  EXPECT_EQ(Threads(), threadsBefore + 1) << "one thread for the four UPSes of one upsd";
  EXPECT_EQ(ConnectionsTo(port), 1u) << "one connection for the four UPSes of one upsd";

  // A driver that goes is its own UPS's problem.
  ASSERT_TRUE(ups.Control("--ups ups-2 stop-driver")) << ups.Output();
  ASSERT_TRUE(WaitFor(second, secondSignal, &reading, [](const Reading& r) {
    return r.readiness == ups_reading::kDriverNotConnected;
  }));
  EXPECT_EQ(reading.problem, "the driver is not connected to upsd (is the UPS's driver running?)");
  // A driver that stops talking too: upsd answers for its UPS at once, from
  // the data it holds, then as stale; the other UPSes read on meanwhile.
  ASSERT_TRUE(ups.Control("--ups ups freeze-driver")) << ups.Output();
  ASSERT_TRUE(WaitFor(first, firstSignal, &reading, [](const Reading& r) {
    return r.readiness == ups_reading::kNoData;
  }));
  EXPECT_EQ(reading.problem,
            "upsd reports the data as stale (the driver gets no answer from the UPS)");
  ASSERT_TRUE(ups.Control("--ups ups-3 set ups.load 61")) << ups.Output();
  ASSERT_TRUE(WaitFor(third, thirdSignal, &reading,
                      [](const Reading& r) { return Variable(r, "ups.load") == "61"; }));
  EXPECT_EQ(reading.readiness, ups_reading::kReady);
  EXPECT_TRUE(reading.problem.empty());
  second.Snapshot(&reading);
  EXPECT_EQ(reading.readiness, ups_reading::kDriverNotConnected) << "each keeps its own";
  EXPECT_EQ(ConnectionsTo(port), 1u);
  ASSERT_TRUE(ups.Control("--ups ups thaw-driver")) << ups.Output();
  EXPECT_TRUE(WaitFor(first, firstSignal, &reading, ready));
}

// A server that can hold one UPS's list back, as no upsd does: the others
// wait for that one list at most, and the UPS is read apart from then on.
TEST(UpsReadingServer, AUpsWhoseListTricklesIsReadApartAndTheOthersReadOn) {
  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.ups = "slow";
  lists.others = {"good"};
  lists.variables = {{"ups.status", "OL"}, {"ups.load", "10"}};
  lists.endless = StandInUpsd::Lists::Endless::Variables;  // for "slow" alone
  lists.trickleMs = 100;  // a line each 100 ms: the list runs into its 5 s bound
  ASSERT_TRUE(upsd.Start(lists));
  constexpr uint32_t kPeriodMs = 300;
  // The slow one first, so that the first round holds the good one.
  auto [slowSignal, slow] = Watch(ServerSettings(upsd.Port(), "slow", kPeriodMs));
  auto [goodSignal, good] = Watch(ServerSettings(upsd.Port(), "good", kPeriodMs));
  Reading reading;
  ASSERT_TRUE(WaitFor(good, goodSignal, &reading,
                      [](const Reading& r) { return r.readiness == ups_reading::kReady; }));

  // From its first reading on the good one is read every period, never
  // waiting for the slow list again: fresh (3 s) at every look while the
  // slow one's next list runs its 5 s and is dropped.
  const int dropped = upsd.HangUps();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCapMs);
  while (upsd.HangUps() == dropped && std::chrono::steady_clock::now() < end) {
    good.Snapshot(&reading);
    ASSERT_EQ(reading.readiness, ups_reading::kReady) << reading.problem;
    if (Raised(goodSignal, 100)) goodSignal.Drain();
  }
  EXPECT_GT(upsd.HangUps(), dropped) << "the slow list was not asked for again";
  for (const char* load : {"21", "22", "23"}) {
    SCOPED_TRACE(load);
    lists.variables[1].second = load;
    upsd.Serve(lists);
    ASSERT_TRUE(WaitFor(good, goodSignal, &reading, [&](const Reading& r) {
      EXPECT_EQ(r.readiness, ups_reading::kReady) << r.problem;
      return Variable(r, "ups.load") == load || r.readiness != ups_reading::kReady;
    }));
    ASSERT_EQ(reading.readiness, ups_reading::kReady);
  }
  slow.Snapshot(&reading);
  EXPECT_EQ(reading.readiness, ups_reading::kNoData);
  EXPECT_EQ(reading.problem, "upsd did not answer the first reading; connecting again");

  // A UPS that upsd no longer serves is told so, as at a connect.
  lists.others = {"other"};
  upsd.Serve(lists);
  ASSERT_TRUE(WaitFor(good, goodSignal, &reading, [](const Reading& r) {
    return r.problem.rfind("upsd does not serve", 0) == 0;
  }));
  EXPECT_EQ(reading.problem,
            "upsd does not serve a UPS named good; it serves slow, other (check the UPS name)");
}

// The thread sleeps until most of what the answers came to the round before
// is in. Answers far shorter or longer than those of the round before are
// read all the same, on the same connection, and the UPSes stay ready.
TEST(UpsReadingServer, AnswersThatShrinkOrGrowAreReadOnTheSameConnection) {
  auto list = [](size_t fillers, const std::string& load) {
    std::vector<std::pair<std::string, std::string>> variables{{"ups.status", "OL"}};
    for (size_t i = 0; i < fillers; ++i) {
      variables.emplace_back("filler." + std::to_string(i), std::string(20, 'f'));
    }
    variables.emplace_back("ups.load", load);
    return variables;
  };
  StandInUpsd upsd;
  StandInUpsd::Lists lists;
  lists.ups = "one";
  lists.others = {"two"};
  lists.variables = list(400, "10");
  ASSERT_TRUE(upsd.Start(lists));
  constexpr uint32_t kPeriodMs = 200;
  Watched one = Watch(ServerSettings(upsd.Port(), "one", kPeriodMs));
  Watched two = Watch(ServerSettings(upsd.Port(), "two", kPeriodMs));
  Reading reading;
  for (Watched* ups : {&one, &two}) {
    ASSERT_TRUE(WaitFor(ups->connection, ups->signal, &reading,
                        [](const Reading& r) { return Variable(r, "ups.load") == "10"; }));
  }
  const struct {
    const char* what;
    size_t fillers;
    const char* load;
  } rows[] = {
      {"far shorter", 0, "11"},
      {"far longer", 400, "12"},
      {"a little shorter", 380, "13"},
      {"the same again", 380, "14"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lists.variables = list(row.fillers, row.load);
    upsd.Serve(lists);
    for (Watched* ups : {&one, &two}) {
      ASSERT_TRUE(WaitFor(ups->connection, ups->signal, &reading, [&](const Reading& r) {
        EXPECT_EQ(r.readiness, ups_reading::kReady) << r.problem;
        return Variable(r, "ups.load") == row.load || r.readiness != ups_reading::kReady;
      }));
      EXPECT_EQ(reading.variables.size(), row.fillers + 2);
    }
  }
  EXPECT_EQ(upsd.HangUps(), 0);
  EXPECT_EQ(ConnectionsTo(upsd.Port()), 1u);
}

}  // namespace
