// libgcipcomm.so against a real upsd and dummy-ups on 127.0.0.1, loaded by
// name the way the program loads it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "simulated_ups.h"
#include "stand_in_upsd.h"
#include "temp_folder.h"
#include "ups_agent/agent_api.h"

namespace {

constexpr int64_t kCapMs = 30000;  // safety net of every wait below

// The library's bounds and timings, as docs/ups-agent.md gives them.
constexpr size_t kMaxListEntries = 4096;
constexpr size_t kMaxListBytes = 1 << 20;
constexpr int64_t kListDeadlineMs = 5000;
constexpr int64_t kFreshMs = 3000;
constexpr int64_t kReadPeriodMs = 1000;
constexpr int64_t kConnectBoundMs = 1000;
constexpr int64_t kUpsclientWaitMs = 5000;  // libupsclient's wait for each read
// MAXAGE of the simulated UPS's upsd, and how much later upsd may notice
// that a driver has passed it (it looks from time to time, to the second).
constexpr int64_t kSimulatedMaxAgeMs = 5000;
constexpr int64_t kUpsdCheckMs = 2000;
// Scheduling slack on top of a bound; the bounds above are what is tested.
constexpr int64_t kMarginMs = 500;

struct Agent {
  InitClientFunction initClient = nullptr;
  PwrGetFunction pwrGet = nullptr;
  PwrSetFunction pwrSet = nullptr;
  PwrRegisterEventCallBackFunction registerEvent = nullptr;
  PwrUnRegisterEventCallBackFunction unregisterEvent = nullptr;
  bool loaded = false;
};

template <typename F>
F Entry(platform::ModuleHandle module, const char* name) {
  return reinterpret_cast<F>(platform::FindSymbol(module, name));
}

const Agent& TheAgent() {
  static const Agent agent = [] {
    Agent a;
    platform::ModuleHandle module = platform::LoadModule("gcipcomm.dll");
    if (module == nullptr) return a;
    a.initClient = Entry<InitClientFunction>(module, "InitClient");
    a.pwrGet = Entry<PwrGetFunction>(module, "PwrGet");
    a.pwrSet = Entry<PwrSetFunction>(module, "PwrSet");
    a.registerEvent = Entry<PwrRegisterEventCallBackFunction>(module, "PwrRegisterEventCallBack");
    a.unregisterEvent =
        Entry<PwrUnRegisterEventCallBackFunction>(module, "PwrUnRegisterEventCallBack");
    a.loaded = a.initClient && a.pwrGet && a.pwrSet && a.registerEvent && a.unregisterEvent;
    return a;
  }();
  return agent;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Predicate>
bool PollUntil(Predicate done, int64_t capMs = kCapMs) {
  const int64_t start = NowMs();
  while (!done()) {
    if (NowMs() - start > capMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

constexpr char kFill = 0x5a;

struct Reading {
  int result;
  std::string text;
  bool untouched;  // the buffer still holds only the fill
};

Reading Get(int32_t attribute) {
  char buffer[UPS_AGENT_VALUE_SIZE];
  std::memset(buffer, kFill, sizeof buffer);
  Reading r{TheAgent().pwrGet(attribute, buffer), {}, true};
  for (char c : buffer) r.untouched = r.untouched && c == kFill;
  if (r.result == 0) r.text.assign(buffer, strnlen(buffer, sizeof buffer));
  return r;
}

std::string Readiness() { return Get(UPS_AGENT_ATTR_READINESS).text; }

// Local ports of the established connections to 127.0.0.1:port, from the
// kernel's table (one per client socket).
std::vector<int> ClientPortsTo(const std::string& port) {
  std::vector<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01") continue;  // established
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remotePort == std::stoi(port)) {
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A loopback port on which nothing listens.
std::string ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// A loopback port that takes no more connections and refuses none: its
// listener's queue is full, so a new connect's SYN is dropped and only the
// connecting side's own bound ends the wait. No traffic leaves the machine.
class SilentPort {
 public:
  SilentPort() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = std::to_string(ntohs(address.sin_port));
    // One connection, never accepted, fills a queue of length 0.
    filler = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~SilentPort() {
    close(filler);
    close(listener);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string port;

 private:
  int listener = -1, filler = -1;
};

// The variables of the shipped device file.
std::map<std::string, std::string> DeviceFile() {
  std::map<std::string, std::string> variables;
  std::ifstream file(SIMULATED_UPS_DEVICE);
  for (std::string line; std::getline(file, line);) {
    const size_t colon = line.find(": ");
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    variables[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return variables;
}

void UseSettings(const std::string& port, const std::string& ups) {
  setenv("UPS_AGENT_PORT", port.c_str(), 1);
  setenv("UPS_AGENT_UPS", ups.c_str(), 1);
}

// The process's resident memory in KiB (0 when unknown). Read without the
// heap, so that asking often does not add to what it measures.
int64_t ResidentKiB() {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "VmRSS:");
  return line == nullptr ? 0 : std::atoll(line + 6);
}

using Variables = std::vector<std::pair<std::string, std::string>>;

// What an honest stand-in lists: ups.load reads 10.
StandInUpsd::Lists SmallLists() {
  StandInUpsd::Lists lists;
  lists.variables = {{"ups.status", "OL"}, {"device.model", "Stand-in"}, {"ups.load", "10"}};
  return lists;
}

// A list of `count` variables whose names and values come to exactly
// `bytes` bytes, ups.load last at 42: once that value is read, so was the
// whole list.
Variables ListOf(size_t count, size_t bytes) {
  Variables list{{"ups.status", "OL"}};
  const size_t fillers = count - 2;
  const size_t nameSize = 7;  // "v.00000"
  size_t valueBytes = bytes - 22 - fillers * nameSize;  // ups.status OL, ups.load 42
  for (size_t i = 0; i < fillers; ++i) {
    const size_t size = valueBytes / (fillers - i);
    std::string name = std::to_string(i);
    name = "v." + std::string(5 - name.size(), '0') + name;
    list.emplace_back(name, std::string(size, 'x'));
    valueBytes -= size;
  }
  list.emplace_back("ups.load", "42");
  return list;
}

class UpsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TheAgent().loaded) << "libgcipcomm.so not loaded"; }

  // Starts the simulated UPS, points the library's settings at it and
  // connects.
  void Connect(const std::string& startOptions = "") {
    ASSERT_TRUE(ups.Start(startOptions)) << ups.Output();
    UseSettings(ups.port, ups.ups);
    ASSERT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
  }

  void Control(const std::string& action) { ASSERT_TRUE(ups.Control(action)) << ups.Output(); }

  // Starts the stand-in with `lists` on a free port and connects to it.
  void ConnectToStandIn(const StandInUpsd::Lists& lists) {
    ASSERT_TRUE(standIn.Start(lists));
    UseSettings(std::to_string(standIn.Port()), lists.ups);
    ASSERT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
  }

  SimulatedUps ups;
  StandInUpsd standIn;
};

// The cases that only read share one simulated UPS, started once for the
// suite: a start takes seconds. A case that changes, stops or freezes the
// UPS starts its own (UpsAgentTest).
class UpsAgentReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new SimulatedUps;
    sharedStarted = shared->Start();
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
    sharedStarted = false;
  }

  // Points the library's settings at the shared UPS and connects.
  void SetUp() override {
    ASSERT_TRUE(TheAgent().loaded) << "libgcipcomm.so not loaded";
    ASSERT_TRUE(sharedStarted) << shared->Output();
    UseSettings(shared->port, shared->ups);
    ASSERT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
  }

  static inline SimulatedUps* shared = nullptr;
  static inline bool sharedStarted = false;
};

TEST(UpsAgentEntries, RefuseWhatTheyDoNotSupportAndBadArguments) {
  ASSERT_TRUE(TheAgent().loaded);
  EXPECT_EQ(TheAgent().pwrSet(1, 2), UPS_AGENT_ERR_NOT_SUPPORTED);
  EXPECT_EQ(TheAgent().registerEvent(1, 2), UPS_AGENT_ERR_NOT_SUPPORTED);
  EXPECT_EQ(TheAgent().unregisterEvent(1, 2), UPS_AGENT_ERR_NOT_SUPPORTED);
  EXPECT_EQ(TheAgent().initClient(nullptr), UPS_AGENT_ERR_ARGUMENT);
  EXPECT_EQ(TheAgent().pwrGet(UPS_AGENT_ATTR_READINESS, nullptr), UPS_AGENT_ERR_ARGUMENT);
}

// Tests that run at once may be handed the same free port. The simulated UPS
// whose upsd could not listen there must fail to start, not borrow the
// other's upsd (same UPS name), whose device another test then changes.
TEST(SimulatedUpsStart, APortHeldByAnotherUpsdIsNotTakenForItsOwn) {
  SimulatedUps first;
  ASSERT_TRUE(first.Start("--name ups")) << first.Output();
  SimulatedUps second;
  EXPECT_FALSE(second.Start("--name ups --port " + first.port));
  EXPECT_NE(second.Output().find("cannot listen on 127.0.0.1:" + first.port), std::string::npos)
      << second.Output();
}

// The state letter of a process in /proc (T: stopped); '?' when it is gone.
char ProcessState(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// A SIGCONT to the process group of whoever started the simulated UPS (job
// control, a run paused and resumed, the kernel's SIGCONT to a group left
// orphaned with a stopped member) must not thaw what the test froze: it made
// the frozen cases read fresh data from a upsd that went on answering.
TEST(SimulatedUpsStart, AFreezeHoldsAgainstSignalsToTheStartersProcessGroup) {
  // The starter runs in a group of its own, so that the signal reaches no
  // other test's processes.
  const std::string command = std::string("setsid -w sh -c '") +
                              "eval \"$(\"$0\" start)\" && \"$0\" freeze && kill -CONT 0 && "
                              "echo \"started $SIMULATED_UPS_DIR\"' '" SIMULATED_UPS_SCRIPT
                              "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  pclose(pipe);
  const size_t at = output.rfind("started ");
  ASSERT_NE(at, std::string::npos) << output;
  SimulatedUps ups;  // stops the instance at the end
  ups.dir = output.substr(at + 8, output.find('\n', at) - at - 8);
  std::string pid;
  std::ifstream(ups.dir + "/upsd.pid") >> pid;
  ASSERT_FALSE(pid.empty()) << output;
  EXPECT_EQ(ProcessState(pid), 'T') << "upsd went on after a SIGCONT to its starter's group";
}

TEST_F(UpsAgentTest, ReadsTheSixAttributesReadyAndFollowsTheDevice) {
  Connect();
  // Connecting makes the first reading, so the first question finds it.
  EXPECT_EQ(Readiness(), "302");

  auto device = DeviceFile();
  const struct {
    int32_t attribute;
    const char* variable;
  } rows[] = {{UPS_AGENT_ATTR_MODEL, "device.model"},
              {UPS_AGENT_ATTR_STATUS, "ups.status"},
              {UPS_AGENT_ATTR_BATTERY_CHARGE, "battery.charge"},
              {UPS_AGENT_ATTR_BATTERY_RUNTIME, "battery.runtime"},
              {UPS_AGENT_ATTR_INPUT_VOLTAGE, "input.voltage"},
              {UPS_AGENT_ATTR_LOAD, "ups.load"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    ASSERT_FALSE(device[row.variable].empty());
    Reading r = Get(row.attribute);
    EXPECT_EQ(r.result, UPS_AGENT_OK);
    EXPECT_EQ(r.text, device[row.variable]);
  }

  Control("set ups.load 61");
  EXPECT_TRUE(PollUntil([] { return Get(UPS_AGENT_ATTR_LOAD).text == "61"; }));
  Control("set ups.status OB");
  EXPECT_TRUE(PollUntil([] { return Get(UPS_AGENT_ATTR_STATUS).text == "OB"; }));
  EXPECT_EQ(Readiness(), "302");
}

TEST_F(UpsAgentReadTest, UnknownAttributesFailAndLeaveTheBuffer) {
  for (int32_t attribute : {0, -1, 1, 5, 77, 206, 208, 301, 302, 1000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(attribute);
    Reading r = Get(attribute);
    EXPECT_NE(r.result, UPS_AGENT_OK);
    EXPECT_TRUE(r.untouched);
  }
}

TEST_F(UpsAgentTest, LackingVariablesFailAndLongValuesEndInsideTheBuffer) {
  const std::string model(300, 'M');
  const testsupport::TempFolder folder("ups-agent-lacking");
  const std::string path = folder.File("lacking.dev");
  {
    std::ofstream file(path);
    file << "ups.status: OL\nups.model: " << model << "\nbattery.charge: 55\n";
  }
  Connect("--device '" + path + "'");
  EXPECT_EQ(Readiness(), "302");
  EXPECT_EQ(Get(UPS_AGENT_ATTR_BATTERY_CHARGE).text, "55");
  for (int32_t attribute :
       {UPS_AGENT_ATTR_BATTERY_RUNTIME, UPS_AGENT_ATTR_INPUT_VOLTAGE, UPS_AGENT_ATTR_LOAD}) {
    SCOPED_TRACE(attribute);
    Reading r = Get(attribute);
    EXPECT_NE(r.result, UPS_AGENT_OK);
    EXPECT_TRUE(r.untouched);
  }

  // The driver shortens the value on its way; whatever arrives ends with its
  // zero byte inside the 256 bytes and nothing beyond them is written.
  char wide[2 * UPS_AGENT_VALUE_SIZE];
  std::memset(wide, kFill, sizeof wide);
  ASSERT_EQ(TheAgent().pwrGet(UPS_AGENT_ATTR_MODEL, wide), UPS_AGENT_OK);
  const size_t length = strnlen(wide, UPS_AGENT_VALUE_SIZE);
  EXPECT_LT(length, size_t{UPS_AGENT_VALUE_SIZE});
  EXPECT_GT(length, 100u);
  EXPECT_EQ(std::string(wide, length), model.substr(0, length));
  for (size_t i = UPS_AGENT_VALUE_SIZE; i < sizeof wide; ++i) ASSERT_EQ(wide[i], kFill) << i;
}

TEST_F(UpsAgentTest, LongValuesAreCutTo255BytesAndTheirZeroByte) {
  // dummy-ups passes on 127 bytes at most, so the stand-in sends the values.
  ConnectToStandIn(SmallLists());
  const struct {
    size_t sent;
    size_t kept;
  } rows[] = {{254, 254}, {255, 255}, {256, 255}, {300, 255}};
  int marker = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE("a value of " + std::to_string(row.sent) + " bytes");
    const std::string value(row.sent, static_cast<char>('a' + marker % 26));
    StandInUpsd::Lists lists = SmallLists();
    const std::string load = std::to_string(++marker);
    lists.variables = {{"ups.status", "OL"}, {"device.model", value}, {"ups.load", load}};
    standIn.Serve(lists);
    ASSERT_TRUE(PollUntil([&] { return Get(UPS_AGENT_ATTR_LOAD).text == load; }));

    char wide[2 * UPS_AGENT_VALUE_SIZE];
    std::memset(wide, kFill, sizeof wide);
    ASSERT_EQ(TheAgent().pwrGet(UPS_AGENT_ATTR_MODEL, wide), UPS_AGENT_OK);
    EXPECT_EQ(std::string(wide, row.kept), value.substr(0, row.kept));
    EXPECT_EQ(wide[row.kept], '\0');
    for (size_t i = row.kept + 1; i < sizeof wide; ++i) ASSERT_EQ(wide[i], kFill) << i;
  }
}

TEST_F(UpsAgentReadTest, ConnectFailuresAreReportedAndKeepTheUpsInUse) {
  const std::string port = shared->port;
  const SilentPort silent;

  const struct {
    const char* host;
    std::string port;
    std::string ups;
    int expected;
  } rows[] = {
      {"127.0.0.1", ClosedPort(), "", UPS_AGENT_ERR_CONNECT},
      {"127.0.0.1", port, "no-such-ups", UPS_AGENT_ERR_UNKNOWN_UPS},
      {"127.0.0.1", "99999", "", UPS_AGENT_ERR_ARGUMENT},
      {"127.0.0.1", "34x", "", UPS_AGENT_ERR_ARGUMENT},
      {"no-such-host.invalid", port, "", UPS_AGENT_ERR_CONNECT},
      // Nothing answers there, so only the connect bound ends it.
      {"127.0.0.1", silent.port, "", UPS_AGENT_ERR_CONNECT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " port " + row.port + " ups '" + row.ups + "'");
    UseSettings(row.port, row.ups);
    const int64_t start = NowMs();
    EXPECT_EQ(TheAgent().initClient(row.host), row.expected);
    EXPECT_LT(NowMs() - start, 5000);  // bounded; a safety net, not a speed test
  }

  // Failed attempts leave the connected UPS answering.
  EXPECT_EQ(Readiness(), "302");
  EXPECT_EQ(Get(UPS_AGENT_ATTR_STATUS).text, "OL");
}

TEST_F(UpsAgentReadTest, SecondInitClientReusesTheLiveConnection) {
  const std::vector<int> first = ClientPortsTo(shared->port);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
  EXPECT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
  EXPECT_EQ(ClientPortsTo(shared->port), first);
}

TEST_F(UpsAgentTest, StoppedDriverReads301AndRecoversByItself) {
  Connect();
  Control("stop-driver");
  EXPECT_TRUE(PollUntil([] { return Readiness() == "301"; }));
  // upsd still answers, so the connection stays and the values are kept.
  EXPECT_EQ(Get(UPS_AGENT_ATTR_STATUS).result, UPS_AGENT_OK);
  Control("start-driver");
  EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
}

TEST_F(UpsAgentTest, StaleDataReads303AndRecoversByItself) {
  Connect();
  // A driver that stops talking leaves upsd answering DATA-STALE after its
  // MAXAGE: upsd is there, but its data is not to be trusted.
  Control("freeze-driver");
  // upsd calls the data stale once MAXAGE has passed and it has looked; the
  // library's next reading learns it.
  EXPECT_TRUE(PollUntil([] { return Readiness() == "303"; },
                        kSimulatedMaxAgeMs + kUpsdCheckMs + kReadPeriodMs + kMarginMs));
  Control("thaw-driver");
  EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
}

TEST_F(UpsAgentTest, FrozenUpsdReads303WithoutBlockingAndRecoversByItself) {
  Connect();
  // Frozen right after a reading, so that nothing but the freshness limit
  // lies between upsd's last answer and 303.
  Control("set ups.load 37");
  ASSERT_TRUE(PollUntil([] { return Get(UPS_AGENT_ATTR_LOAD).text == "37"; }));
  Control("freeze");
  // Each libupsclient call now blocks for 5 s; none of that reaches PwrGet.
  // No answer can arrive after the freeze, so 303 is due at most the
  // freshness limit later.
  int64_t slowestMs = 0;
  EXPECT_TRUE(PollUntil(
      [&] {
        const int64_t start = NowMs();
        const std::string code = Readiness();
        Get(UPS_AGENT_ATTR_STATUS);
        slowestMs = std::max(slowestMs, NowMs() - start);
        return code == "303";
      },
      kFreshMs + kMarginMs));
  EXPECT_LT(slowestMs, 1000);
  // A new connection gets through the kernel's accept queue but never an
  // answer: only the library's bound ends InitClient.
  const int64_t start = NowMs();
  EXPECT_EQ(TheAgent().initClient("localhost"), UPS_AGENT_ERR_CONNECT);
  EXPECT_LT(NowMs() - start, 4000);  // bounded; a safety net, not a speed test
  EXPECT_EQ(Readiness(), "303");  // the failed attempt kept the UPS in use
  Control("thaw");
  EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
}

TEST_F(UpsAgentTest, KeptConnectionsAnswerInitClientAtOnceWhileUpsdIsFrozen) {
  // Two hosts that reach the same upsd, as the program's computer name and
  // 127.0.0.1 do.
  const char* hosts[] = {"localhost", "127.0.0.1"};
  Connect();
  ASSERT_EQ(TheAgent().initClient(hosts[0]), UPS_AGENT_OK);
  const std::vector<int> before = ClientPortsTo(ups.port);
  ASSERT_EQ(before.size(), 2u);

  Control("freeze");
  const int64_t frozenAt = NowMs();
  // Long enough for every state of a kept connection: its reading blocked,
  // then an attempt to connect again, blocked in its turn, and the pause
  // before the next.
  int64_t slowestMs = 0;
  int failed = 0;
  bool reconnecting = false;
  while (NowMs() - frozenAt < 2 * kUpsclientWaitMs + 2 * kReadPeriodMs + kMarginMs) {
    for (const char* host : hosts) {
      const int64_t start = NowMs();
      if (TheAgent().initClient(host) != UPS_AGENT_OK) ++failed;
      slowestMs = std::max(slowestMs, NowMs() - start);
    }
    reconnecting = reconnecting || ClientPortsTo(ups.port) != before;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(reconnecting) << "the freeze ended before the library connected again";
  EXPECT_EQ(failed, 0);
  // Never the connect bound: nothing waited for upsd.
  EXPECT_LT(slowestMs, kConnectBoundMs / 2);
  EXPECT_EQ(Readiness(), "303");

  Control("thaw");
  EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
  for (const char* host : hosts) EXPECT_EQ(TheAgent().initClient(host), UPS_AGENT_OK) << host;
}

TEST_F(UpsAgentTest, RestartedUpsdIsReconnectedByItself) {
  Connect();
  Control("restart-upsd");
  Control("set ups.load 71");
  // Only a connection to the new upsd can see the new value.
  EXPECT_TRUE(PollUntil([] { return Get(UPS_AGENT_ATTR_LOAD).text == "71"; }));
  EXPECT_EQ(Readiness(), "302");
  EXPECT_TRUE(PollUntil([&] { return ClientPortsTo(ups.port).size() == 1; }));
}

TEST_F(UpsAgentTest, LostConnectionsDoNotSignalTheProcess) {
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default: end the process";
  sigset_t maskBefore;
  pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

  Connect();
  // upsd goes away under the connection again and again; the library's
  // writes on the dead socket must not end this process.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Control("restart-upsd");
    Control("set ups.load " + std::to_string(80 + round));
    const std::string load = std::to_string(80 + round);
    EXPECT_TRUE(PollUntil([&] { return Get(UPS_AGENT_ATTR_LOAD).text == load; }));
  }

  // A stand-in that closes the connection between two readings: the next
  // request finds the peer gone and the library's good-bye is written to a
  // socket already reset, which raises SIGPIPE here and now, during this
  // test, unless the library keeps it from the process.
  ConnectToStandIn(SmallLists());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(PollUntil([] { return Readiness() == "302"; }));
    standIn.DropClients();
    StandInUpsd::Lists lists = SmallLists();
    const std::string load = std::to_string(60 + round);
    lists.variables[2].second = load;
    standIn.Serve(lists);
    // Read again only over a new connection: the old one was written to
    // after the stand-in closed it.
    EXPECT_TRUE(PollUntil([&] { return Get(UPS_AGENT_ATTR_LOAD).text == load; }));
  }

  struct sigaction after{};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t maskAfter;
  pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
  EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
}

TEST_F(UpsAgentTest, ListsUpToTheBoundsAreReadAndLongerOnesDropped) {
  const struct {
    const char* what;
    Variables list;
    bool read;
  } rows[] = {
      {"as many variables as allowed", ListOf(kMaxListEntries, 8 * kMaxListEntries), true},
      {"a variable more", ListOf(kMaxListEntries + 1, 8 * kMaxListEntries), false},
      {"as many bytes as allowed", ListOf(2600, kMaxListBytes), true},
      {"a byte more", ListOf(2600, kMaxListBytes + 1), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandInUpsd server;
    ASSERT_TRUE(server.Start(SmallLists()));
    UseSettings(std::to_string(server.Port()), "simulated");
    ASSERT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
    ASSERT_EQ(Get(UPS_AGENT_ATTR_LOAD).text, "10");

    StandInUpsd::Lists lists = SmallLists();
    lists.variables = row.list;
    server.Serve(lists);
    if (row.read) {
      EXPECT_TRUE(PollUntil([] { return Get(UPS_AGENT_ATTR_LOAD).text == "42"; }));
      EXPECT_EQ(Readiness(), "302");
      EXPECT_EQ(server.HangUps(), 0);
    } else {
      EXPECT_TRUE(PollUntil([&] { return server.HangUps() > 0; }));
      EXPECT_TRUE(PollUntil([] { return Readiness() == "303"; }, kMarginMs));
      EXPECT_EQ(Get(UPS_AGENT_ATTR_LOAD).text, "10");  // the last good reading stays
    }
  }
}

TEST_F(UpsAgentTest, HostileListsAreDroppedInBoundedMemoryAndAnHonestUpsdIsReadAgain) {
  using Endless = StandInUpsd::Lists::Endless;
  // Far above what the bounded lists can hold, far below what an unbounded
  // one reaches in the time the wait below allows.
  constexpr int64_t kGrowthBoundKiB = 64 * 1024;
  const struct {
    const char* what;
    Endless endless;
    size_t valueSize;
    int trickleMs;
    bool reconnect;  // the list comes only with a new connection
    int hangUps;     // connections the library must drop before the honest upsd
  } rows[] = {
      {"an endless variable list", Endless::Variables, 1, 0, false, 3},
      {"an endless list of long values", Endless::Variables, 400, 0, false, 3},
      {"a variable list that trickles on", Endless::Variables, 1, 100, false, 1},
      {"an endless UPS list", Endless::Ups, 1, 0, true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandInUpsd server;
    ASSERT_TRUE(server.Start(SmallLists()));
    const uint16_t port = server.Port();
    UseSettings(std::to_string(port), "simulated");
    ASSERT_EQ(TheAgent().initClient("127.0.0.1"), UPS_AGENT_OK);
    ASSERT_EQ(Readiness(), "302");

    StandInUpsd::Lists hostile = SmallLists();
    hostile.endless = row.endless;
    hostile.endlessValueSize = row.valueSize;
    hostile.trickleMs = row.trickleMs;
    const int64_t before = ResidentKiB();
    int64_t peak = before;
    // Once the library has dropped the stand-in and says so, it must not
    // call it ready again.
    bool notReady = false;
    bool readyAgain = false;
    server.Serve(hostile);
    if (row.reconnect) server.DropClients();
    const bool dropped = PollUntil([&] {
      peak = std::max(peak, ResidentKiB());
      if (server.HangUps() > 0) {
        const bool ready = Readiness() == "302";
        readyAgain = readyAgain || (notReady && ready);
        notReady = notReady || !ready;
      }
      return server.HangUps() >= row.hangUps || peak - before > kGrowthBoundKiB;
    });
    EXPECT_TRUE(dropped);
    EXPECT_LT(peak - before, kGrowthBoundKiB) << "grew from " << before << " KiB";
    EXPECT_GE(server.HangUps(), row.hangUps);
    EXPECT_FALSE(readyAgain);
    EXPECT_EQ(Readiness(), "303");
    if (row.trickleMs > 0) {
      // Dropped at the first line past the deadline, not before it.
      EXPECT_GE(server.ListMsAtLastHangUp(), kListDeadlineMs - 2 * row.trickleMs);
      EXPECT_LE(server.ListMsAtLastHangUp(), kListDeadlineMs + row.trickleMs + kMarginMs);
    }

    // An honest upsd on the same port; the library reads it by itself. In
    // the first row the real upsd takes the port back; in the others, as a
    // real one takes seconds to start, the stand-in turns honest.
    if (&row == &rows[0]) {
      server.Stop();
      ASSERT_TRUE(ups.Start("--port " + std::to_string(port))) << ups.Output();
      EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
      EXPECT_EQ(Get(UPS_AGENT_ATTR_LOAD).text, DeviceFile()["ups.load"]);
      ups.Stop();
    } else {
      StandInUpsd::Lists honest = SmallLists();
      honest.variables[2].second = "11";
      server.Serve(honest);
      server.DropClients();  // a hostile list under way on a new connection
      EXPECT_TRUE(PollUntil([] { return Readiness() == "302"; }));
      EXPECT_EQ(Get(UPS_AGENT_ATTR_LOAD).text, "11");
    }
  }
}

}  // namespace
