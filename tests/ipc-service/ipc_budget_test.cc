// Peers that try to make a node hold memory, descriptors or attention without
// end, each attack made from raw connections or from test node processes
// against a test node server in a process of its own, with an honest client
// served beside it. The budgets of this program are small (see
// CMakeLists.txt): 4 MiB per node, 2 MiB per connection, 4 connections per
// process, 400 ms of silence, 2 MiB waiting on a process's connections; a
// test whose server needs others gives them when it starts it.

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "framework/command.h"
#include "framework/service_node.h"
#include "ask.h"
#include "ipc_support.h"
#include "proc_status.h"

namespace ipctest {
namespace {

constexpr uint32_t kLargest = 1048576;  // WQXIPC_MAX_MESSAGE of the tests
constexpr uint32_t kStallMs = 300;      // WQXIPC_STALL_MS of the tests
constexpr uint32_t kIdleMs = 400;
constexpr uint64_t kNodeBytes = 4u << 20;
constexpr uint64_t kSendTotal = 2u << 20;
constexpr uint64_t kSendLimit = 1u << 20;

// Under the sanitizers a process's memory is no measure of what it holds:
// freed blocks wait in a quarantine and every byte has a shadow. The memory
// bounds are checked in the plain build only; the rest of each case runs
// everywhere.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

uint64_t Env(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}


// The sockets a process has open: its listeners and connections (the
// library makes other descriptors, for its threads, when it first needs them).
long Sockets(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  long count = 0;
  for (const auto& entry : it) {
    count += std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0;
  }
  return count;
}

// Sleeps (dispatching nothing) until done() holds; false on time-out.
bool WaitFor(const std::function<bool()>& done, uint32_t safetyMs = 10000) {
  for (uint64_t start = platform::MonotonicMs(); !done(); usleep(10000)) {
    if (platform::MonotonicMs() - start > safetyMs) return false;
  }
  return true;
}

// A request of exactly total bytes: the given items, then one that pads.
Bytes PaddedRequest(const std::string& source, const std::string& target, uint32_t code,
                    uint32_t id, std::vector<std::string> items, uint32_t total) {
  items.push_back("");
  size_t bare = MessageBytes(0, source, target, code, id, items).size();
  items.back().assign(total - bare, 'p');
  return MessageBytes(0, source, target, code, id, items);
}

// Whether the node has closed fd (it never writes on a connection it accepted).
bool ClosedNow(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Bytes written on fd that the peer has not read yet.
int Unread(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// What a socket takes before its sender waits, with nothing read.
size_t SocketTakes() {
  size_t taken = 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::string chunk(64 * 1024, 'k');
  for (ssize_t n; (n = send(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) {
    taken += static_cast<size_t>(n);
  }
  close(pair[0]);
  close(pair[1]);
  return taken;
}

// Writes all of bytes, waiting for room; false when the peer cut it off.
bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The raw connections of an attack, closed with it.
struct RawConnections {
  ~RawConnections() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

// A raw node of this process that keeps the ids of the replies it gets.
class Witness {
 public:
  explicit Witness(const char* nodeName) : name(nodeName) {
    registered = Library().CreateSvcNode(name.c_str(), this, Receive) == 1;
  }
  ~Witness() { Library().DeleteSvcNode(name.c_str()); }
  size_t Count() const { return ids.size(); }

  const std::string name;
  bool registered = false;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> lengths;

 private:
  static int Receive(void* node, void* message, unsigned long) {
    if (message == nullptr) return 0;
    auto* self = static_cast<Witness*>(node);
    self->ids.push_back(wire::Read32(message, wire::kMessageId));
    self->lengths.push_back(wire::Read32(message, wire::kTotalLength));
    Library().FreeMessage(message);
    return 0;
  }
};

// The honest client of this process.
class TesterNode : public ServiceNode {
 public:
  TesterNode() : ServiceNode("tester", 0) {}
};


class BudgetTest : public ::testing::Test {
 protected:
  // A test node server named server, ready, with settings of its own.
  std::unique_ptr<Child> StartServer(const std::vector<std::string>& settings = {}) {
    auto server = std::make_unique<Child>(std::vector<std::string>{"serve", "server"}, settings);
    if (server->ReadLine() != "ready") return nullptr;
    return server;
  }
  // The socket file of the node named name.
  std::string SocketOf(const std::string& name) const {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
      std::string file = entry.path().filename().string();
      if (file.rfind(name + ".", 0) == 0 && entry.path().extension() == ".sock") {
        return entry.path().string();
      }
    }
    return "";
  }
  RawConnections Open(int count, const std::string& node = "server") {
    RawConnections raw;
    for (int i = 0; i < count; ++i) {
      int fd = ConnectTo(SocketOf(node));
      if (fd < 0) break;
      // A node that neither reads nor cuts must not hold a writer for ever.
      timeval safety = {30, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);
      raw.fds.push_back(fd);
    }
    return raw;
  }

  TempFolder folder;
};

// Connections that declare the largest message and then send a byte of it
// every 50 ms never stop, so only the rate cuts them: each once its message
// has taken longer than the stall time, soon after. The node holds what came,
// not what was declared, and answers meanwhile.
TEST_F(BudgetTest, SlowLorisConnectionsAreCutOnceTheStallTimeHasPassed) {
  auto server = StartServer({"WQXIPC_CONNECTIONS_PER_PROCESS=64"});
  ASSERT_TRUE(server);
  TesterNode tester;
  ASSERT_EQ("warm", Ask(tester, "server", kEcho, {"warm"}).reply);
  long before = StatusKb(server->pid, "VmRSS");
  const int kLorises = 8;
  Bytes frame = PaddedRequest("nobody", "server", kEcho, 1, {}, kLargest);
  RawConnections raw = Open(kLorises);
  ASSERT_EQ(kLorises, static_cast<int>(raw.fds.size()));
  uint64_t start = platform::MonotonicMs();
  std::vector<long> cutAfterMs(kLorises, -1);
  for (int fd : raw.fds) ASSERT_TRUE(WriteAll(fd, frame.data(), 32));
  std::thread trickle([&] {
    for (size_t sent = 32; platform::MonotonicMs() - start < kStallMs + 5000; ++sent) {
      usleep(50000);
      int open = 0;
      for (int i = 0; i < kLorises; ++i) {
        if (cutAfterMs[i] >= 0) continue;
        if (ClosedNow(raw.fds[i]) ||
            send(raw.fds[i], frame.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          cutAfterMs[i] = static_cast<long>(platform::MonotonicMs() - start);
        } else {
          ++open;
        }
      }
      if (open == 0) break;
    }
  });
  EXPECT_EQ("during", Ask(tester, "server", kEcho, {"during"}).reply);
  trickle.join();
  for (int i = 0; i < kLorises; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(cutAfterMs[i], static_cast<long>(kStallMs)) << "-1: never cut";
    EXPECT_LE(cutAfterMs[i], static_cast<long>(kStallMs + 2500));
  }
  long grown = StatusKb(server->pid, "VmHWM") - before;
  if (kMemoryMeasurable) {
    EXPECT_LT(grown, kLorises * static_cast<long>(kLargest / 1024) / 2);
  }
  EXPECT_EQ("after", Ask(tester, "server", kEcho, {"after"}).reply);
}

// Messages that take longer than the stall time through no crawl of their
// sender are read to the end: one sent steadily at four times the rate, and
// one whose bytes wait unread while the node's thread is busy.
TEST_F(BudgetTest, MessagesSlowedByNoFaultOfTheirSenderAreServed) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Witness witness("witness");
  ASSERT_TRUE(witness.registered);
  const uint64_t rate = Env("WQXIPC_MIN_RATE", 65536);
  {
    SCOPED_TRACE("steady, four times the rate");
    // Sent in about a second, three times the stall time.
    Bytes frame = PaddedRequest("witness", "server", kEcho, 1, {}, static_cast<uint32_t>(rate * 4));
    RawConnections raw = Open(1);
    ASSERT_EQ(1u, raw.fds.size());
    size_t step = frame.size() / 20;
    for (size_t at = 0; at < frame.size(); at += step) {
      ASSERT_TRUE(WriteAll(raw.fds[0], frame.data() + at, std::min(step, frame.size() - at)))
          << "cut after " << at << " bytes";
      usleep(50000);
    }
    EXPECT_TRUE(PumpUntil([&] { return witness.Count() == 1; }));
    EXPECT_FALSE(ClosedNow(raw.fds[0]));
  }
  {
    SCOPED_TRACE("left unread while the node is busy");
    Bytes frame = PaddedRequest("witness", "server", kEcho, 2, {}, 1000000);
    RawConnections raw = Open(2);
    ASSERT_EQ(2u, raw.fds.size());
    // The message has begun, and the node has read what came of it ...
    ASSERT_TRUE(WriteAll(raw.fds[0], frame.data(), 32 * 1024));
    ASSERT_TRUE(WaitFor([&] { return Unread(raw.fds[0]) == 0; }));
    // ... then the node sleeps far longer than that part takes at the rate,
    // while the rest waits unread.
    Bytes slow = MessageBytes(0, "witness", "server", kSlow, 3, {"1500"});
    ASSERT_TRUE(WriteAll(raw.fds[1], slow.data(), slow.size()));
    ASSERT_EQ("busy", server->ReadLine());
    EXPECT_TRUE(WriteAll(raw.fds[0], frame.data() + 32 * 1024, frame.size() - 32 * 1024));
    EXPECT_TRUE(PumpUntil([&] { return witness.Count() == 3; }));
    EXPECT_FALSE(ClosedNow(raw.fds[0]));
  }
}

// Many connections each send two whole messages of about the largest size to
// a node that handles each slowly: it reads only while it holds less than its
// budget, its honest client loses nothing, and once the hoarders have gone
// so have their sockets.
TEST_F(BudgetTest, HoardersCannotMakeTheNodeHoldMoreThanItsBudget) {
  // The queue limit would stop the reading long before the budget does.
  auto server =
      StartServer({"WQXIPC_CONNECTIONS_PER_PROCESS=64", "WQXIPC_QUEUE_LIMIT=4096"});
  ASSERT_TRUE(server);
  TesterNode tester;
  ASSERT_EQ("warm", Ask(tester, "server", kEcho, {"warm"}).reply);
  long before = StatusKb(server->pid, "VmRSS");
  long sockets = Sockets(server->pid);
  const int kHoarders = 32;
  Bytes one = PaddedRequest("nobody", "server", kSlow, 1, {"50"}, 1000000);
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  RawConnections raw = Open(kHoarders);
  ASSERT_EQ(kHoarders, static_cast<int>(raw.fds.size()));
  std::atomic<int> cut{0};
  std::vector<std::thread> hoarders;
  for (int fd : raw.fds) {
    hoarders.emplace_back([&, fd] {
      if (!WriteAll(fd, two.data(), two.size())) ++cut;
    });
  }
  {
    Child honest({"client", "honest", "server", "20"});
    EXPECT_EQ("ready", honest.ReadLine());
    EXPECT_EQ("lost 0", honest.ReadLine(60000));
  }
  // All is read, or cut, before the peak is taken.
  for (std::thread& hoarder : hoarders) hoarder.join();
  long grown = StatusKb(server->pid, "VmHWM") - before;
  // Beside the budget: a handler's copies of one message, and each
  // connection's fixed read buffer.
  long margin = (4 * kLargest + kHoarders * 64 * 1024 + (2u << 20)) / 1024;
  if (kMemoryMeasurable) {
    EXPECT_LE(grown, static_cast<long>(kNodeBytes / 1024) + margin)
        << "offered " << kHoarders * two.size() / 1024 << " KiB, " << cut << " hoarders cut";
  }
  for (int fd : raw.fds) close(fd);
  raw.fds.clear();
  // What stays is the server's connection to the honest client, until it
  // next connects anywhere.
  EXPECT_TRUE(WaitFor([&] { return Sockets(server->pid) <= sockets + 1; }))
      << Sockets(server->pid) - sockets << " more sockets than before";
  EXPECT_EQ("after", Ask(tester, "server", kEcho, {"after"}).reply);
}

// Connections that hold half-sent messages worth more than half the node's
// budget (and keep them alive, a byte at a time) must not stop the node
// reading a client that once filled the queue: past the pause at half the
// queue limit, that client is read again at a quarter of it.
TEST_F(BudgetTest, HalfSentMessagesDoNotKeepAPausedClientFromBeingReadAgain) {
  auto server = StartServer({"WQXIPC_CONNECTIONS_PER_PROCESS=64"});
  ASSERT_TRUE(server);
  long sockets = Sockets(server->pid);
  Witness witness("witness");
  ASSERT_TRUE(witness.registered);
  // Three quarters of the budget, in messages of which nine tenths came.
  const int kHolders = 3;
  const uint32_t kPart = 900 * 1024;
  Bytes frame = PaddedRequest("nobody", "server", kEcho, 1, {}, kLargest);
  RawConnections holders = Open(kHolders);
  ASSERT_EQ(kHolders, static_cast<int>(holders.fds.size()));
  for (int fd : holders.fds) ASSERT_TRUE(WriteAll(fd, frame.data(), kPart));
  for (int fd : holders.fds) ASSERT_TRUE(WaitFor([&] { return Unread(fd) == 0; }));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t at = kPart; !done && at < frame.size(); ++at) {
      for (int fd : holders.fds) send(fd, frame.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      usleep(100000);
    }
  });
  // A client pipelines more requests than half the queue limit (64) ...
  const int kBatch = 40;
  Bytes batch;
  for (int i = 1; i <= kBatch; ++i) {
    Bytes one = MessageBytes(0, "witness", "server", kEcho, static_cast<uint32_t>(i), {"batch"});
    batch.insert(batch.end(), one.begin(), one.end());
  }
  RawConnections client = Open(1);
  ASSERT_EQ(1u, client.fds.size());
  ASSERT_TRUE(WriteAll(client.fds[0], batch.data(), batch.size()));
  EXPECT_TRUE(PumpUntil([&] { return witness.Count() == static_cast<size_t>(kBatch); }))
      << witness.Count();
  // ... and, once they are answered, one more.
  Bytes next = MessageBytes(0, "witness", "server", kEcho, kBatch + 1, {"next"});
  ASSERT_TRUE(WriteAll(client.fds[0], next.data(), next.size()));
  EXPECT_TRUE(PumpUntil([&] { return witness.Count() == static_cast<size_t>(kBatch + 1); }, 5000))
      << Unread(client.fds[0]) << " bytes of the client left unread";
  done = true;
  trickle.join();
  for (int fd : holders.fds) close(fd);
  holders.fds.clear();
  for (int fd : client.fds) close(fd);
  client.fds.clear();
  // The server's connection to the witness stays, until it next connects.
  EXPECT_TRUE(WaitFor([&] { return Sockets(server->pid) <= sockets + 1; }))
      << Sockets(server->pid) - sockets << " more sockets than before";
}

// Connections beyond the caps are closed as soon as they are accepted: the
// attackers (test node processes) count how many of theirs the node closed.
TEST_F(BudgetTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> settings;
    int processes;
    int each;
    int cut;  // in all
    bool honestMeanwhile;
  } cases[] = {
      {"one process", {"WQXIPC_CONNECTIONS_PER_PROCESS=4"}, 1, 20, 16, true},
      {"one user in several processes",
       {"WQXIPC_CONNECTIONS_PER_PROCESS=4", "WQXIPC_CONNECTIONS_PER_USER=6"}, 3, 4, 6, false},
  };
  for (Case& c : cases) c.settings.push_back("WQXIPC_IDLE_MS=60000");  // the kept stay open
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = StartServer(c.settings);
    ASSERT_TRUE(server);
    long before = Sockets(server->pid);
    std::vector<std::unique_ptr<Child>> attackers;
    int cut = 0;
    for (int i = 0; i < c.processes; ++i) {
      attackers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"connect", SocketOf("server"), std::to_string(c.each)}));
      std::string line = attackers.back()->ReadLine();
      ASSERT_EQ(0u, line.rfind("cut ", 0)) << line;
      cut += std::atoi(line.c_str() + 4);
    }
    EXPECT_EQ(c.cut, cut);
    EXPECT_LE(Sockets(server->pid), before + c.processes * c.each - c.cut);
    if (c.honestMeanwhile) {
      Child honest({"client", "honest", "server", "3"});
      EXPECT_EQ("ready", honest.ReadLine());
      EXPECT_EQ("lost 0", honest.ReadLine());
    }
    // The caps count the connections that are open, not those ever made.
    // (The server keeps its connection to the honest client until it next
    // connects anywhere.)
    attackers.clear();
    long kept = c.honestMeanwhile ? 1 : 0;
    EXPECT_TRUE(WaitFor([&] { return Sockets(server->pid) <= before + kept; }));
    Child later({"client", "later", "server", "3"});
    EXPECT_EQ("ready", later.ReadLine());
    EXPECT_EQ("lost 0", later.ReadLine());
  }
}

// A connection over which nothing comes is closed after the idle time (not
// at once); one that keeps sending is not.
TEST_F(BudgetTest, SilentConnectionsAreClosedAfterTheIdleTime) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  RawConnections raw = Open(2);
  ASSERT_EQ(2u, raw.fds.size());
  int silent = raw.fds[0], talking = raw.fds[1];
  uint64_t start = platform::MonotonicMs();
  Bytes request = MessageBytes(0, "nobody", "server", kEcho, 1, {"still here"});
  long silentClosedMs = -1;
  while (platform::MonotonicMs() - start < 3 * kIdleMs) {
    ASSERT_TRUE(WriteAll(talking, request.data(), request.size()))
        << "cut after " << platform::MonotonicMs() - start << " ms";
    usleep(kIdleMs * 1000 / 3);
    if (silentClosedMs < 0 && ClosedNow(silent)) {
      silentClosedMs = static_cast<long>(platform::MonotonicMs() - start);
    }
  }
  if (silentClosedMs < 0 && ClosedByPeer(silent, 5000)) {
    silentClosedMs = static_cast<long>(platform::MonotonicMs() - start);
  }
  EXPECT_GE(silentClosedMs, static_cast<long>(kIdleMs / 2)) << "-1: never closed";
  EXPECT_FALSE(ClosedNow(talking));
}

// Both ends close the connections of a pair of nodes that have gone quiet;
// the next request and its reply each go over a new one.
TEST_F(BudgetTest, ClientsAndServersThatWereIdleGetTheirNextMessageThrough) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  TesterNode tester;
  ASSERT_TRUE(tester.IsRegistered());
  long serverIdle = Sockets(server->pid);
  long ownIdle = Sockets(getpid());
  ASSERT_EQ("first", Ask(tester, "server", kEcho, {"first"}).reply);
  ASSERT_GT(Sockets(server->pid), serverIdle);
  // The server closes the request's connection, this process the reply's;
  // each end keeps its own side of the other until it next sends.
  EXPECT_TRUE(PumpUntil([&] {
    return Sockets(server->pid) <= serverIdle + 1 && Sockets(getpid()) <= ownIdle + 1;
  }));
  EXPECT_EQ("second", Ask(tester, "server", kEcho, {"second"}).reply);
  // A client that sleeps past the idle time between its requests, its
  // queue not dispatched meanwhile.
  Child client({"ping", "sleeper", "server", "4", std::to_string(2 * kIdleMs)});
  EXPECT_EQ("ready", client.ReadLine());
  EXPECT_EQ(0u, client.ReadLine().rfind("rtt ", 0));
  EXPECT_EQ("lost 0", client.ReadLine());
}

// Processes that spin on one core, from their start until they are killed
// with the object.
class BusyLoops {
 public:
  BusyLoops(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::vector<pid_t> pids;
};

// The last core this process may run on.
int LastCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  return last;
}

// Requests that come just as their receiver closes the idle connection they
// travel on. Every node closes connections silent for 50 ms, and clients
// pause 40 to 60 ms between requests; the server shares its core with two
// busy loops, so its ticks, reads and closes come late and at any moment. No
// request and no reply is lost.
TEST_F(BudgetTest, NoRequestIsLostAsItsConnectionIsClosedForSilence) {
  const int cpu = LastCpu();
  BusyLoops hogs(cpu, 2);
  ASSERT_EQ(2u, hogs.pids.size());
  const std::vector<std::string> idle = {"WQXIPC_IDLE_MS=50"};
  Child server({"serve", "server"}, idle, {"/usr/bin/taskset", "-c", std::to_string(cpu)});
  ASSERT_EQ("ready", server.ReadLine());
  const int kClients = 4;
  const int kRequests = 150;
  // A lost request is one unanswered after this long; a loaded core delays
  // an answer by far less.
  const int kTimeoutMs = 5000;
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ping", "client" + std::to_string(i), "server",
                                 std::to_string(kRequests), "40-60",
                                 std::to_string(kTimeoutMs)},
        idle));
  }
  for (auto& client : clients) ASSERT_EQ("ready", client->ReadLine());
  int lost = 0;
  for (auto& client : clients) {
    // Enough for every request to time out: the safety time is not what
    // the test measures.
    std::string rtt = client->ReadLine(kRequests * (kTimeoutMs + 60));
    EXPECT_EQ(0u, rtt.rfind("rtt ", 0)) << rtt;
    std::string line = client->ReadLine();
    ASSERT_EQ(0u, line.rfind("lost ", 0)) << line;
    lost += std::atoi(line.c_str() + 5);
  }
  EXPECT_EQ(0, lost) << "of " << kClients * kRequests << " requests";
}

// A process whose peers do not read holds at most WQXIPC_SEND_TOTAL waiting
// for all of them together; beyond it a send is refused, a request fails at
// once, and once those peers are gone the bytes are its own again.
TEST_F(BudgetTest, BytesWaitingForPeersThatDoNotReadStayWithinTheProcessTotal) {
  const uint64_t total = Env("WQXIPC_SEND_TOTAL", kSendTotal);
  const uint64_t limit = Env("WQXIPC_SEND_LIMIT", kSendLimit);
  ASSERT_LT(total, 8 * limit) << "the total must bind before the limits of 8 connections";
  const size_t socketTakes = SocketTakes();
  ASSERT_GT(socketTakes, 0u);
  const int kSinks = 8;
  std::vector<std::unique_ptr<Child>> sinks;
  for (int i = 0; i < kSinks; ++i) {
    sinks.push_back(std::make_unique<Child>(
        std::vector<std::string>{"hold", "sink" + std::to_string(i)}));
    ASSERT_EQ("ready", sinks.back()->ReadLine());
  }
  auto server = StartServer();
  ASSERT_TRUE(server);
  const Ipc& ipc = Library();
  uint64_t taken = 0;
  std::vector<bool> refused(kSinks, false);
  int open = kSinks;
  for (int i = 0, tries = 0; open > 0 && tries < 4000; i = (i + 1) % kSinks, ++tries) {
    if (refused[i]) continue;
    Bytes chunk =
        MessageBytes(0, "me", "sink" + std::to_string(i), 1, 1, {std::string(64 * 1024, 'c')});
    void* block = MessageBlock(chunk);
    if (ipc.EnqueueMessage(block) == 1) {
      taken += chunk.size();
    } else {
      ipc.FreeMessage(block);
      refused[i] = true;
      --open;
    }
  }
  EXPECT_EQ(0, open) << "sends taken without end";
  EXPECT_GE(taken + 64 * 1024, total);
  EXPECT_LE(taken, total + kSinks * (socketTakes + 64 * 1024))
      << socketTakes << " bytes fit a socket at once";
  TesterNode tester;
  // Larger than the last refused: it cannot fit what is left of the total.
  EXPECT_EQ(StatusSendFailed,
            Ask(tester, "sink0", kEcho, {std::string(128 * 1024, 's')}, 10000).status);
  // A message that the socket takes at once waits for nothing.
  EXPECT_EQ("free", Ask(tester, "server", kEcho, {"free"}).reply);
  sinks.clear();
  Child fresh({"hold", "fresh"});
  ASSERT_EQ("ready", fresh.ReadLine());
  uint64_t takenFresh = 0;
  EXPECT_TRUE(WaitFor([&] {
    for (;;) {
      void* block = MessageBlock(MessageBytes(0, "me", "fresh", 1, 1, {std::string(64 * 1024, 'c')}));
      if (ipc.EnqueueMessage(block) != 1) {
        ipc.FreeMessage(block);
        return takenFresh >= limit;
      }
      takenFresh += 64 * 1024;
    }
  })) << takenFresh << " bytes taken once the stuck peers were gone";
}

// One connection pipelines more large, slow requests than the node may hold
// at all. It is paused at its own budget (WQXIPC_CONNECTION_BYTES, 1 MiB for
// this server): what it has sent and not had answered stays near that, far
// from the node's 4 MiB, which the node keeps for its other peers; one of
// them is served meanwhile. Every reply of the backlog comes, in order.
TEST_F(BudgetTest, OneConnectionsBacklogIsHeldToItsOwnBudget) {
  const uint64_t kConnectionBytes = 1u << 20;
  const uint32_t kSize = 128 * 1024;
  const int kCount = 64;  // 8 MiB in all: twice what the node may hold
  // The queue limit would pause the connection long before its bytes do.
  auto server = StartServer(
      {"WQXIPC_QUEUE_LIMIT=4096", "WQXIPC_CONNECTION_BYTES=" + std::to_string(kConnectionBytes)});
  ASSERT_TRUE(server);
  Witness flood("flood");
  ASSERT_TRUE(flood.registered);
  Bytes backlog;
  for (int i = 1; i <= kCount; ++i) {
    Bytes one = PaddedRequest("flood", "server", kSlow, static_cast<uint32_t>(i), {"10"}, kSize);
    backlog.insert(backlog.end(), one.begin(), one.end());
  }
  RawConnections raw = Open(1);
  ASSERT_EQ(1u, raw.fds.size());
  // Sent and not yet taken up by the node's handler (which says "busy" as
  // it begins each), at its most: what the node read of it and holds, and
  // what waits in the socket. The server's lines are read here alone.
  uint64_t most = 0;
  std::thread sender([&] {
    uint64_t handled = 0;
    for (size_t sent = 0; sent < backlog.size();) {
      ssize_t n = send(raw.fds[0], backlog.data() + sent,
                       std::min<size_t>(64 * 1024, backlog.size() - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
      for (std::string line; !(line = server->ReadLine(0)).empty();) handled += line == "busy";
      uint64_t taken = handled * kSize;
      if (sent > taken) most = std::max<uint64_t>(most, sent - taken);
    }
  });
  TesterNode tester;
  EXPECT_EQ("beside", Ask(tester, "server", kEcho, {"beside"}).reply);
  EXPECT_TRUE(PumpUntil([&] { return flood.Count() == static_cast<size_t>(kCount); }, 60000))
      << flood.Count();
  sender.join();
  for (size_t i = 0; i < flood.ids.size(); ++i) EXPECT_EQ(i + 1, flood.ids[i]);
  // Beside its budget: what one read takes past it (256 KiB), a message
  // half read and the 64 KiB that the reader stages, and a socket's worth.
  uint64_t socket = SocketTakes();
  EXPECT_LE(most, kConnectionBytes + 256 * 1024 + kSize + 64 * 1024 + socket)
      << "a socket takes " << socket << " bytes; the node holds " << kNodeBytes;
}

// One raw peer sends a backlog of slow requests at once; a request of another
// client is answered after about one of them, not after the backlog. The
// backlog's replies are counted as they come to a node of this process, and
// come all, in the order sent.
TEST_F(BudgetTest, OnePeersBacklogDelaysAnotherPeerByAboutOneRequest) {
  struct Case {
    const char* what;
    int count;
    const char* slowMs;
    uint32_t size;  // 0: as small as it comes
  } cases[] = {
      {"small requests", 60, "20", 0},
      {"large requests", 12, "40", 900000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = StartServer();
    ASSERT_TRUE(server);
    Witness flood("flood");
    ASSERT_TRUE(flood.registered);
    TesterNode tester;
    ASSERT_EQ("warm", Ask(tester, "server", kEcho, {"warm"}).reply);
    Bytes backlog;
    for (int i = 1; i <= c.count; ++i) {
      uint32_t id = static_cast<uint32_t>(i);
      Bytes one = c.size == 0 ? MessageBytes(0, "flood", "server", kSlow, id, {c.slowMs})
                              : PaddedRequest("flood", "server", kSlow, id, {c.slowMs}, c.size);
      backlog.insert(backlog.end(), one.begin(), one.end());
    }
    RawConnections raw = Open(1);
    ASSERT_EQ(1u, raw.fds.size());
    std::thread sender([&] { WriteAll(raw.fds[0], backlog.data(), backlog.size()); });
    ASSERT_EQ("busy", server->ReadLine());
    Outcome outcome = Ask(tester, "server", kEcho, {"in turn"});
    size_t ahead = flood.Count();
    EXPECT_EQ("in turn", outcome.reply);
    // The one being handled, the one its turn came behind, and one more the
    // pump may have delivered here first.
    EXPECT_LE(ahead, 4u) << "replies of the backlog before the answer";
    EXPECT_TRUE(PumpUntil([&] { return flood.Count() == static_cast<size_t>(c.count); }, 60000))
        << flood.Count();
    sender.join();
    for (size_t i = 0; i < flood.ids.size(); ++i) EXPECT_EQ(i + 1, flood.ids[i]);
  }
}

}  // namespace
}  // namespace ipctest
