// Nodes in several processes through the whole framework: SendCommand on one
// side, OnCommand on the other, with the test node program as the peer.

#include <sys/wait.h>
#include <grp.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "ask.h"
#include "framework/command.h"
#include "framework/service_node.h"
#include "ipc_support.h"
#include "temp_folder.h"

namespace ipctest {
namespace {

// The test's own node: answers kEcho like the test node program does.
class TesterNode : public ServiceNode {
 public:
  explicit TesterNode(const char* name = "tester") : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    ++handled;
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      command->AddReplyData(command->RequestData(i), command->RequestSize(i));
    }
    return 1;
  }
  int handled = 0;
};


class ProcessTest : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(ProcessTest, RequestAndReplyBetweenTwoProcesses) {
  Child server({"serve", "server"});
  ASSERT_EQ("ready", server.ReadLine());
  TesterNode tester;
  ASSERT_TRUE(tester.IsRegistered());
  Outcome outcome = Ask(tester, "server", kEcho, {"ping"});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ("ping", outcome.reply);
  // A large message crosses in pieces.
  std::string big(700000, 'b');
  outcome = Ask(tester, "server", kEcho, {big});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ(big, outcome.reply);
  EXPECT_EQ(1, Library().SvcNodeExists("server"));
}

// Socket paths longer than a socket address holds are reached through the
// folder's descriptor.
TEST_F(ProcessTest, FolderWithALongPath) {
  std::string deep = folder.path + "/" + std::string(150, 'd');
  setenv("WQXIPC_DIR", deep.c_str(), 1);
  Child server({"serve", "server"});
  ASSERT_EQ("ready", server.ReadLine());
  TesterNode tester;
  EXPECT_EQ("far", Ask(tester, "server", kEcho, {"far"}).reply);
}

// The server asks the tester back while the tester waits for the server's
// answer, over the same pair of connections.
TEST_F(ProcessTest, NestedRequestInsideAHandler) {
  Child first({"serve", "first"});
  Child second({"serve", "second"});
  ASSERT_EQ("ready", first.ReadLine());
  ASSERT_EQ("ready", second.ReadLine());
  TesterNode tester;
  Outcome outcome = Ask(tester, "first", kNested, {"tester", "back"});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ("back", outcome.reply);
  EXPECT_EQ(1, tester.handled);
  outcome = Ask(tester, "first", kNested, {"second", "across"});
  EXPECT_EQ("across", outcome.reply);
}

TEST_F(ProcessTest, TimeOutsAndFailedSends) {
  Child server({"serve", "server"});
  ASSERT_EQ("ready", server.ReadLine());
  TesterNode tester;
  EXPECT_EQ(StatusTimedOut, Ask(tester, "server", kSilent, {}, 300).status);
  EXPECT_EQ(StatusSendFailed, Ask(tester, "nobody", kEcho, {}).status);
  EXPECT_EQ(StatusSendFailed, Ask(tester, "server::elsewhere.example", kEcho, {}).status);
  EXPECT_EQ("still", Ask(tester, "server", kEcho, {"still"}).reply);
}

TEST_F(ProcessTest, SecondRegistrationRefusedAndDeadEndpointReclaimed) {
  auto holder = std::make_unique<Child>(std::vector<std::string>{"hold", "taken"});
  ASSERT_EQ("ready", holder->ReadLine());
  Child again({"serve", "taken"});
  EXPECT_EQ("refused", again.ReadLine());
  EXPECT_EQ(1, again.Wait());
  {
    TesterNode here("taken");
    EXPECT_FALSE(here.IsRegistered());
  }
  EXPECT_EQ(1, Library().SvcNodeExists("taken"));
  holder->Kill();
  EXPECT_EQ(0, Library().SvcNodeExists("taken"));
  EXPECT_EQ(1u, folder.Sockets().size());  // left behind
  Child heir({"serve", "taken"});
  ASSERT_EQ("ready", heir.ReadLine());
  TesterNode tester;
  EXPECT_EQ("heir", Ask(tester, "taken", kEcho, {"heir"}).reply);
}

// A process that ends by exit with its node still registered takes the
// node's files with it; one killed leaves them (above) for the next owner.
TEST_F(ProcessTest, CleanExitLeavesNoEndpointFiles) {
  Child server({"serve-to-the-end", "leaving"});
  ASSERT_EQ("ready", server.ReadLine());
  ASSERT_EQ(1u, folder.Sockets().size());
  TesterNode tester;
  EXPECT_EQ(0u, Ask(tester, "leaving", kQuit, {}).status);
  EXPECT_EQ(0, server.Wait());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
    if (entry.path().filename().string().rfind("leaving", 0) == 0) left.push_back(entry.path());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left[0];
}

TEST_F(ProcessTest, PeerKilledInTheMiddleOfARequest) {
  auto server = std::make_unique<Child>(std::vector<std::string>{"serve", "server"});
  ASSERT_EQ("ready", server->ReadLine());
  TesterNode tester;
  ASSERT_EQ("warm", Ask(tester, "server", kEcho, {"warm"}).reply);  // a cached connection
  std::thread killer([&] {
    if (server->ReadLine() == "busy") server->Kill();
  });
  EXPECT_EQ(StatusTimedOut, Ask(tester, "server", kSlow, {"60000"}, 1500).status);
  killer.join();
  EXPECT_EQ(StatusSendFailed, Ask(tester, "server", kEcho, {"gone"}).status);
  Child again({"serve", "server"});
  ASSERT_EQ("ready", again.ReadLine());
  EXPECT_EQ("again", Ask(tester, "server", kEcho, {"again"}).reply);
}

// Each bad peer is cut off; the node goes on answering the others.
TEST_F(ProcessTest, BadFramesCutTheirConnectionOnly) {
  // A long stall time tells a frame cut as soon as it can be judged from one
  // cut for stalling: the first within half of it.
  const int stallMs = 2000;
  Child server({"serve", "server"},
               {"WQXIPC_MAX_MESSAGE=65536", "WQXIPC_STALL_MS=" + std::to_string(stallMs)});
  ASSERT_EQ("ready", server.ReadLine());
  ASSERT_EQ(1u, folder.Sockets().size());
  std::string socketPath = folder.Sockets()[0];
  TesterNode tester;
  Bytes good = MessageBytes(0, "tester", "server", kEcho, 99, {"x"});
  auto withLength = [&](uint32_t length) {
    Bytes b = good;
    wire::Write32(b.data(), 0, length);
    return b;
  };
  Bytes namesOutside = good;
  wire::Write16(namesOutside.data(), wire::kTargetOffset, 0x7000);
  Bytes noZero = good;
  noZero[32 + 7 + 6] = 'X';
  Bytes aboveTheLimit = withLength(1u << 20);
  struct Case {
    const char* what;
    Bytes bytes;
    bool closeAfter;
    bool atOnce;
  } cases[] = {
      {"garbage", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, false, true},
      {"length below the header", withLength(8), false, true},
      {"length above the limit", aboveTheLimit, false, true},
      {"only a length above the limit", Bytes(aboveTheLimit.begin(), aboveTheLimit.begin() + 4),
       false, true},
      {"names outside the frame", namesOutside, false, true},
      {"target without its zero", noZero, false, true},
      {"for another node", MessageBytes(0, "tester", "someone", kEcho, 99), false, true},
      {"stops in the middle and waits", Bytes(good.begin(), good.begin() + 20), false, false},
      {"stops in the middle and closes", Bytes(good.begin(), good.begin() + 20), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectTo(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
    if (c.closeAfter) shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd, c.atOnce ? stallMs / 2 : 10000));
    close(fd);
    EXPECT_EQ("fine", Ask(tester, "server", kEcho, {"fine"}).reply);
  }
  // A good frame on a raw connection is answered to the node it names.
  int fd = ConnectTo(socketPath);
  Bytes request = MessageBytes(0, "tester", "server", 0x999, 5);
  ASSERT_EQ(static_cast<ssize_t>(request.size()), write(fd, request.data(), request.size()));
  EXPECT_EQ("fine", Ask(tester, "server", kEcho, {"fine"}).reply);
  close(fd);
}

// A peer of another user is refused. WQXIPC_GROUP lets its group in, but not
// to speak for a node it does not hold: its request in the name of a node of
// this process is refused as well. (Members that talk from nodes of their
// own are tested in ipc_group_test.)
TEST_F(ProcessTest, PeersOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  chmod(folder.path.c_str(), 0711);  // lets the other user reach the socket
  std::string why;
  ASSERT_TRUE(testsupport::OthersCanReach(folder.path, &why)) << why;
  for (bool groupAllowed : {false, true}) {
    SCOPED_TRACE(groupAllowed ? "group allowed" : "no group");
    std::vector<std::string> env;
    if (groupAllowed) env.push_back("WQXIPC_GROUP=65534");
    Child server({"serve", "server"}, env);
    ASSERT_EQ("ready", server.ReadLine());
    std::string socketPath = folder.Sockets()[0];
    chmod(socketPath.c_str(), 0666);
    // The answer to an AuthorizationRequest goes to the node named as its
    // source: a raw node here that only counts what it gets.
    int answers = 0;
    auto count = [](void* node, void* message, unsigned long) {
      if (message != nullptr) {
        ++*static_cast<int*>(node);
        Library().FreeMessage(message);
      }
      return 0;
    };
    ASSERT_EQ(1, Library().CreateSvcNode("witness", &answers, count));
    Bytes request = MessageBytes(2, "witness", "server", 1, 1);
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int fd = ConnectTo(socketPath);
      if (fd < 0) _exit(4);
      // A refused peer may find the connection closed before it writes.
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        _exit(errno == EPIPE || errno == ECONNRESET ? 1 : 5);
      }
      _exit(ClosedByPeer(fd, 60000) ? 1 : 0);  // an accepted request's peer waits to be killed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "0: the request was taken";
    EXPECT_EQ(0, answers);
    Library().DeleteSvcNode("witness");
    TesterNode tester;
    EXPECT_EQ("fine", Ask(tester, "server", kEcho, {"fine"}).reply);
    server.Kill();
  }
}

// WQXIPC_SEND_LIMIT is 1 MiB for this test program.
TEST_F(ProcessTest, AReceiverThatStopsReadingDoesNotBlockTheSender) {
  Child sink({"hold", "sink"});
  Child server({"serve", "server"});
  ASSERT_EQ("ready", sink.ReadLine());
  ASSERT_EQ("ready", server.ReadLine());
  const Ipc& ipc = Library();
  Bytes chunk = MessageBytes(0, "me", "sink", 1, 1, {std::string(64 * 1024, 'c')});
  int taken = 0;
  void* refused = nullptr;
  for (int i = 0; i < 4000 && refused == nullptr; ++i) {
    void* block = MessageBlock(chunk);
    if (ipc.EnqueueMessage(block) == 1) {
      ++taken;
    } else {
      refused = block;
    }
  }
  ASSERT_NE(nullptr, refused) << "every message was taken";
  ipc.FreeMessage(refused);
  EXPECT_GE(taken, 16);  // the limit's worth at least
  TesterNode tester;
  EXPECT_EQ("free", Ask(tester, "server", kEcho, {"free"}).reply);
}

TEST_F(ProcessTest, TenThousandRequestsFromEightClients) {
  Child server({"serve", "server"});
  ASSERT_EQ("ready", server.ReadLine());
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Child>(
        std::vector<std::string>{"client", "client" + std::to_string(i), "server", "1250"}));
  }
  for (auto& client : clients) {
    EXPECT_EQ("ready", client->ReadLine());
    EXPECT_EQ("lost 0", client->ReadLine(120000));
    EXPECT_EQ(0, client->Wait());
  }
}

// A request sent from inside a tick (the node timer's hook) waits by pumping;
// the ticks that count its time-out must still come.
TEST_F(ProcessTest, RequestSentFromTheTimerHookTimesOut) {
  struct Silent : ServiceNode {
    Silent() : ServiceNode("silent", 0) {}
    ~Silent() override { delete kept; }
    int OnCommand(Command* command) override {
      command->flags |= FlagDeferReply;  // and never answered
      delete kept;
      kept = command;
      return 1;
    }
    Command* kept = nullptr;
  };
  struct Ticking : ServiceNode {
    Ticking() : ServiceNode("ticking", 0) {}
    int OnTimer() override {
      SetTimer(0);
      Command command(kEcho);
      command.SetTargetName("silent");
      command.SetTimeoutMs(300);
      SendCommand(&command);
      status = command.status;
      return 1;
    }
    uint32_t status = 0;
  };
  Silent silent;
  Ticking ticking;
  ASSERT_TRUE(silent.IsRegistered());
  ASSERT_TRUE(ticking.IsRegistered());
  ticking.SetTimer(1);
  EXPECT_TRUE(PumpUntil([&] { return ticking.status != 0; }));
  EXPECT_EQ(StatusTimedOut, ticking.status);
}

// Each client that has come and gone leaves nothing open behind: the cached
// connection that carried its reply is dropped once its process has ended.
TEST_F(ProcessTest, ClientsThatEndLeaveNoDescriptorsBehind) {
  TesterNode tester;
  ASSERT_TRUE(tester.IsRegistered());
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  auto serveOneClient = [&](int i) {
    Child client({"client", "passing" + std::to_string(i), "tester", "1"});
    ASSERT_EQ("ready", client.ReadLine());
    ASSERT_TRUE(PumpUntil([&] { return tester.handled == i + 1; }));
    EXPECT_EQ("lost 0", client.ReadLine());
    EXPECT_EQ(0, client.Wait());
  };
  serveOneClient(0);
  auto afterOne = openDescriptors();
  for (int i = 1; i < 25; ++i) serveOneClient(i);
  EXPECT_LE(openDescriptors(), afterOne + 1);
}

// A node out of descriptors leaves new peers waiting without spinning its
// thread, and takes them once descriptors are free again.
TEST_F(ProcessTest, RunningOutOfDescriptorsNeitherSpinsNorStopsAccepting) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks a vtable by writing it to a
  // pipe, which fails in a process out of descriptors and is reported as a
  // bad vtable (no suppression applies, the type cannot be read).
  GTEST_SKIP() << "a sanitized node cannot run out of descriptors";
#endif
  const int limit = 64;
  // All the connections come from this one process: the cap per process
  // would close them before the descriptors run out.
  Child server({"serve", "server", std::to_string(limit)},
               {"WQXIPC_CONNECTIONS_PER_PROCESS=1000"});
  ASSERT_EQ("ready", server.ReadLine());
  std::vector<std::string> sockets = folder.Sockets();
  ASSERT_EQ(1u, sockets.size());
  std::string fdFolder = "/proc/" + std::to_string(server.pid) + "/fd";
  auto serverDescriptors = [&] {
    return std::distance(std::filesystem::directory_iterator(fdFolder),
                         std::filesystem::directory_iterator());
  };
  auto serverCpuSeconds = [&] {
    std::string stat;
    FILE* file = std::fopen(("/proc/" + std::to_string(server.pid) + "/stat").c_str(), "r");
    char line[1024] = {};
    if (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) stat = line;
    if (file != nullptr) std::fclose(file);
    unsigned long user = 0, system = 0;
    size_t after = stat.rfind(')');
    if (after != std::string::npos) {
      std::sscanf(stat.c_str() + after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &user, &system);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  std::vector<int> idle;
  for (int i = 0; i < 2 * limit; ++i) {
    int fd = ConnectTo(sockets[0]);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  uint64_t start = platform::MonotonicMs();
  while (serverDescriptors() < limit && platform::MonotonicMs() - start < 10000) usleep(10000);
  ASSERT_GE(serverDescriptors(), limit);  // more when some came open from this process
  double cpuBefore = serverCpuSeconds();
  uint64_t wallBefore = platform::MonotonicMs();
  usleep(1000 * 1000);
  double cpu = serverCpuSeconds() - cpuBefore;
  double wall = static_cast<double>(platform::MonotonicMs() - wallBefore) / 1000.0;
  EXPECT_LT(cpu, wall / 2) << "the node's thread spins while descriptors are out";
  // Keeps the first few, surely accepted; the rest (some still in the
  // backlog) end, and a new peer gets its answer.
  const size_t kept = 8;
  for (size_t i = kept; i < idle.size(); ++i) close(idle[i]);
  idle.resize(kept);
  TesterNode tester;
  ASSERT_TRUE(tester.IsRegistered());
  EXPECT_EQ("again", Ask(tester, "server", kEcho, {"again"}).reply);
  for (int fd : idle) {
    char byte;
    errno = 0;
    EXPECT_EQ(-1, recv(fd, &byte, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
    close(fd);
  }
}

TEST_F(ProcessTest, OddNamesAcrossProcesses) {
  std::string thousand;
  while (thousand.size() < 1000) thousand += "/../x";
  thousand.resize(1000);
  TesterNode tester;
  for (const std::string& name : {std::string("a/b"), std::string("../../up"), thousand}) {
    SCOPED_TRACE(name.substr(0, 30));
    Child server({"serve", name});
    ASSERT_EQ("ready", server.ReadLine());
    EXPECT_EQ("odd", Ask(tester, name, kEcho, {"odd"}).reply);
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
    EXPECT_FALSE(entry.is_directory());
  }
}

std::string RunTool(const std::string& arguments) {
  std::string output;
  FILE* pipe = popen((std::string(IPC_NODES_TOOL) + " " + arguments).c_str(), "r");
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

// What the tool prints on stdout, and its exit code; stderr goes to stdout.
std::pair<std::string, int> RunToolWithCode(const std::string& arguments) {
  std::string output;
  FILE* pipe = popen((std::string(IPC_NODES_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(ProcessTest, ToolAnswersHelpAndVersionAndRefusesWhatItDoesNotTake) {
  struct Case {
    const char* args;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "Exit codes: 0 ok; 1 failed"},
      {"--version", 0, "ipc-nodes 0."},
      {"--bogus", 2, "ipc-nodes: unknown argument '--bogus'\nUsage: ipc-nodes"},
      {"--all --dir", 2, "unknown argument '--dir'"},
      {"--system beta --hold 3", 2, "unknown argument '--hold'"},
      {"--dir /nonexistent/folder", 1, "/nonexistent/folder is missing or not safe to use"},
  };
  for (const Case& c : cases) {
    const auto [output, code] = RunToolWithCode(c.args);
    EXPECT_EQ(code, c.exitCode) << c.args << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.args << ": " << output;
  }
}

TEST_F(ProcessTest, ToolListsTheRegisteredNodes) {
  Child alpha({"serve", "alpha"});
  auto odd = std::make_unique<Child>(std::vector<std::string>{"hold", "we/ird\x01"});
  ASSERT_EQ("ready", alpha.ReadLine());
  ASSERT_EQ("ready", odd->ReadLine());
  std::string listing = RunTool("");
  EXPECT_NE(std::string::npos, listing.find("alpha\t" + std::to_string(alpha.pid) + "\n"));
  EXPECT_NE(std::string::npos, listing.find("we/ird\\x01\t"));
  odd->Kill();
  listing = RunTool("");
  EXPECT_EQ(std::string::npos, listing.find("we/ird"));
  EXPECT_NE(std::string::npos, RunTool("--all").find("we/ird\\x01\t"));
}

}  // namespace
}  // namespace ipctest
