// Two "machines" on one host over a real nats-server: the test process is
// system alpha, test node programs in processes of their own are beta. Each
// has its own endpoint folder, so nothing but NATS joins them.

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "ask.h"
#include "ipc_support.h"
#include "framework/command.h"
#include "framework/service_node.h"
#include "nats_server.h"
#include "raw_nats.h"
#include "remote_names.h"

namespace ipctest {
namespace {

// One server for the whole program: the library reads its settings once,
// so the URL is set before the first test touches the library.
NatsServer* server = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new NatsServer;
    ASSERT_TRUE(server->Start()) << server->Why();
    setenv("WQXIPC_NATS_URL", server->Url().c_str(), 1);
    // The server lets anyone in: these tests are about the transport, the
    // permissions test about who may use it.
    setenv("WQXIPC_NATS_INSECURE", "1", 1);
    setenv("WQXIPC_SYSTEM_NAME", "alpha", 1);
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// This side's node: echoes, and remembers every payload it was asked.
class TesterNode : public ServiceNode {
 public:
  explicit TesterNode(const char* name = "tester") : ServiceNode(name, 0) {}
  int OnCommand(Command* command) override {
    if (command->requestCount > 0) {
      payloads.emplace_back(static_cast<const char*>(command->RequestData(0)),
                            command->RequestSize(0));
    }
    // The reader's view: the requester is the command's target.
    lastSource = command->targetName != nullptr ? command->targetName : "";
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      command->AddReplyData(command->RequestData(i), command->RequestSize(i));
    }
    return 1;
  }
  std::vector<std::string> payloads;
  std::string lastSource;
};

class NatsTest : public ::testing::Test {
 protected:
  // A test node program on system beta, with a folder of its own.
  std::unique_ptr<Child> OnBeta(const std::vector<std::string>& args,
                                std::vector<std::string> environment = {},
                                bool errorsToo = false) {
    std::string dir = folder.path + "/beta";
    environment.insert(environment.end(), {"WQXIPC_SYSTEM_NAME=beta", "WQXIPC_DIR=" + dir});
    return std::make_unique<Child>(args, environment, std::vector<std::string>{}, errorsToo);
  }
  TempFolder folder;
};

// This server lets in clients without credentials, and so any client could
// answer for any node: without WQXIPC_NATS_INSECURE=1 the library refuses
// to use it, says so with what to set, and sends nothing to other machines;
// its nodes of this machine work all the same. With it, a process that
// holds no secret stays dumpable.
TEST_F(NatsTest, AServerWithoutAuthenticationIsUsedOnlyWhenAllowed) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  Child refusing({"client", "asker", "server::beta", "2"},
                 {"WQXIPC_SYSTEM_NAME=gamma", "WQXIPC_DIR=" + folder.path + "/gamma",
                  "WQXIPC_NATS_INSECURE="},
                 {}, true);
  std::vector<std::string> lines = refusing.ReadUntil("lost ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("lost 2", lines.back());
  std::string told;
  for (const std::string& line : lines) {
    if (line.rfind("wqxipc: ", 0) == 0) told += line + "\n";
  }
  EXPECT_NE(std::string::npos, told.find("without authentication")) << told;
  EXPECT_NE(std::string::npos, told.find("WQXIPC_NATS_INSECURE=1")) << told;
  auto allowed = OnBeta({"dumpable", "plain"});
  EXPECT_EQ("ready", allowed->ReadLine());
  EXPECT_EQ("dumpable 1", allowed->ReadLine());
}

TEST_F(NatsTest, RequestAndReplyAcrossSystems) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  Outcome outcome = Ask(tester, "server::beta", kEcho, {"ping"});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ("ping", outcome.reply);
  // The system part is compared ignoring ASCII case, and items of any size
  // up to the server's payload limit cross as they are.
  std::string big(700000, '\xfe');
  outcome = Ask(tester, "server::BETA", kEcho, {big});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ(big, outcome.reply);
  // Beyond the server's payload limit the send is refused at once.
  EXPECT_EQ(StatusSendFailed, Ask(tester, "server::beta", kEcho, {std::string(1100000, 'x')}).status);
  // "server" names beta's node only over there; here it is nobody.
  EXPECT_EQ(StatusSendFailed, Ask(tester, "server", kEcho, {"x"}).status);
  EXPECT_EQ(1, Library().SvcNodeExists("server::beta"));
  EXPECT_EQ(1, Library().SvcNodeExists("server::Beta"));
}

// A node asked from another machine asks back while the first request waits,
// by the source name it was given: the library names the source's system.
TEST_F(NatsTest, NestedRequestAcrossAndBack) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  Outcome outcome = Ask(tester, "server::beta", kNested, {"tester::alpha", "back"});
  EXPECT_EQ(0u, outcome.status);
  EXPECT_EQ("back", outcome.reply);
  ASSERT_EQ(1u, tester.payloads.size());
  EXPECT_EQ("server::beta", tester.lastSource);
  // A name qualified with this machine's own name is local: no NATS on the
  // way, the same node.
  EXPECT_EQ("here", Ask(tester, "tester::ALPHA", kEcho, {"here"}).reply);
}

// Names that no subject could hold as they are: dots, wildcards, spaces,
// control bytes, and one of the longest a message can carry.
TEST_F(NatsTest, AnyNameCrosses) {
  const std::string names[] = {"a.b", "*", ">", "with space\t", "x.*.>.y",
                               std::string(60000, 'n')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    auto beta = OnBeta({"serve", name});
    ASSERT_EQ("ready", beta->ReadLine());
    TesterNode tester;
    EXPECT_EQ("odd", Ask(tester, name + "::beta", kEcho, {"odd"}).reply);
    EXPECT_EQ(1, Library().SvcNodeExists((name + "::beta").c_str()));
    // A node whose name differs in one byte shares no subject with it.
    EXPECT_EQ(0, Library().SvcNodeExists((name + "!::beta").c_str()));
  }
}

// A node is reachable from other machines from CreateSvcNode to
// DeleteSvcNode; the library answers for it, for its full name only.
TEST_F(NatsTest, RegistrationSubscribesAndDeletionUnsubscribes) {
  auto callback = [](void*, void* message, unsigned long) -> int {
    if (message != nullptr) Library().FreeMessage(message);
    return 0;
  };
  RawNats raw(server->Url());
  ASSERT_TRUE(raw.Connected());
  const std::string subject = wqxipc::NodeSubject("alpha", "beta", "leaving");
  natsStatus status = NATS_OK;
  ASSERT_EQ(1, Library().CreateSvcNode("leaving", nullptr, callback));
  EXPECT_EQ("1", raw.Request(subject, "leaving", &status));
  // A probe naming another node on the same subject gets no answer.
  EXPECT_EQ("", raw.Request(subject, "leaving!", &status, 300));
  EXPECT_EQ(NATS_TIMEOUT, status);
  ASSERT_EQ(1, Library().DeleteSvcNode("leaving"));
  EXPECT_EQ("", raw.Request(subject, "leaving", &status));
  EXPECT_EQ(NATS_NO_RESPONDERS, status);
}

TEST_F(NatsTest, TimeOutsAndNoResponders) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  EXPECT_EQ(StatusTimedOut, Ask(tester, "server::beta", kSilent, {}, 300).status);
  // A send cannot know whether anyone listens: a request to no one times out.
  EXPECT_EQ(StatusTimedOut, Ask(tester, "ghost::beta", kEcho, {}, 300).status);
  // SvcNodeExists waits WQXIPC_NATS_PROBE_MS (a minute here) for an answer,
  // but the server tells at once that no one listens.
  uint64_t start = platform::MonotonicMs();
  EXPECT_EQ(0, Library().SvcNodeExists("ghost::beta"));
  EXPECT_EQ(0, Library().SvcNodeExists("server::gamma"));
  EXPECT_LT(platform::MonotonicMs() - start, 30000u) << "answered by a time-out";
  EXPECT_EQ("still", Ask(tester, "server::beta", kEcho, {"still"}).reply);
}

// The connection is read on the thread that made it. One that stops pumping
// its queue (beta's node that never reads, the main thread here waiting in a
// join) holds nothing up for long: the library's backstop reads for it, so
// the connection outlives many of the client's pings (a missed pair would
// end it), probes are answered, and a node of another thread gets its reply.
TEST_F(NatsTest, AReadingThreadThatStopsPumpingHoldsNothingUp) {
  auto held = OnBeta({"hold", "held"}, {"WQXIPC_NATS_PING_MS=400"});
  ASSERT_EQ("ready", held->ReadLine());
  uint64_t start = platform::MonotonicMs();
  int probes = 0;
  while (platform::MonotonicMs() - start < 4000) {
    ASSERT_EQ(1, Library().SvcNodeExists("held::beta")) << "after " << probes << " probes";
    ++probes;
  }
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  std::string reply;
  std::thread worker([&reply] {
    TesterNode tester("worker");
    reply = Ask(tester, "server::beta", kEcho, {"from a worker"}).reply;
  });
  worker.join();
  EXPECT_EQ("from a worker", reply);
}

// Requests back to back for several periods of the backstop, which writes
// what the client holds once a period: every one is answered, and the
// connection is never lost on the way (a write of an empty buffer would end
// it).
TEST_F(NatsTest, RequestsBackToBackOutlastTheBackstop) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  uint64_t start = platform::MonotonicMs();
  int answered = 0;
  while (platform::MonotonicMs() - start < 1500) {
    ASSERT_EQ("again", Ask(tester, "server::beta", kEcho, {"again"}).reply)
        << "after " << answered << " answers";
    ++answered;
  }
}

// The text of a running process's memory map: the shared objects it holds.
std::string MapsOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

// The folder (with its '/') of the mapped object whose file name is name.
std::string FolderOfMapped(const std::string& maps, const std::string& name) {
  // The file's name, or a versioned name made of it (name.0.1...).
  size_t at = maps.find("/" + name + "\n");
  if (at == std::string::npos) at = maps.find("/" + name + ".");
  if (at == std::string::npos) return "";
  size_t start = maps.rfind(' ', at) + 1;
  return maps.substr(start, at + 1 - start);
}

// What a shell command prints (standard output) and its exit code.
std::pair<std::string, int> Shell(const std::string& command) {
  FILE* run = popen(command.c_str(), "r");
  if (run == nullptr) return {"", -1};
  std::string output;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, run)) output.append(chunk, n);
  int status = pclose(run);
  return {output, WEXITSTATUS(status)};
}

// The NATS client and OpenSSL come with the NATS module, which the library
// loads from its own folder only in a process that names a server: any other
// maps none of them, nor does a tool that lists this machine's nodes (the
// loader's own record of what it maps, LD_DEBUG=files, shows it).
TEST_F(NatsTest, TheNatsClientIsMappedOnlyWhereAServerIsNamed) {
  auto plain = OnBeta({"serve", "plain"}, {"WQXIPC_NATS_URL="});
  auto named = OnBeta({"serve", "named"});
  ASSERT_EQ("ready", plain->ReadLine());
  ASSERT_EQ("ready", named->ReadLine());
  std::string without = MapsOf(plain->pid);
  std::string with = MapsOf(named->pid);
  for (const char* client : {"libwqxipc32-nats", "libnats", "libssl", "libcrypto"}) {
    EXPECT_EQ(std::string::npos, without.find(client)) << client << " in\n" << without;
  }
  EXPECT_NE(std::string::npos, with.find("libnats")) << with;
  std::string library = FolderOfMapped(with, "libwqxipc32.so");
  ASSERT_FALSE(library.empty()) << with;
  EXPECT_EQ(library, FolderOfMapped(with, "libwqxipc32-nats.so")) << with;

  std::string tool = std::string("env LD_DEBUG=files ") + IPC_NODES_TOOL;
  auto [local, localCode] =
      Shell("WQXIPC_NATS_URL= " + tool + " --dir " + folder.path + "/beta 2>&1");
  EXPECT_EQ(0, localCode) << local;
  EXPECT_NE(std::string::npos, local.find("plain\t")) << local;
  EXPECT_EQ(std::string::npos, local.find("libnats")) << local;
  auto [remote, remoteCode] = Shell(tool + " --system beta --wait 1 2>&1");
  EXPECT_EQ(0, remoteCode) << remote;
  EXPECT_NE(std::string::npos, remote.find("libwqxipc32-nats.so")) << remote;
  EXPECT_NE(std::string::npos, remote.find("libnats")) << remote;
}

// A process whose library has no module beside it: with a server named, it
// is refused its node and told what is missing and what to do; with none,
// the module is not looked for and the node serves this machine.
TEST_F(NatsTest, AMissingModuleRefusesTheNodeAndSaysWhatToDo) {
  std::string lib = folder.path + "/lib";
  ASSERT_TRUE(std::filesystem::create_directory(lib));
  // Under the name the node's program asks the loader for.
  std::filesystem::copy_file(IPC_LIBRARY, lib + "/" IPC_LIBRARY_SONAME);
  auto missing = OnBeta({"serve", "lonely"}, {"LD_LIBRARY_PATH=" + lib}, true);
  std::vector<std::string> lines = missing->ReadUntil("refused");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("refused", lines.back());
  std::string told;
  for (const std::string& line : lines) {
    if (line.rfind("wqxipc: ", 0) == 0) told += line + "\n";
  }
  EXPECT_NE(std::string::npos, told.find(lib + "/" NATS_MODULE_SONAME " is not installed")) << told;
  EXPECT_NE(std::string::npos, told.find("install it beside libwqxipc32.so")) << told;
  EXPECT_NE(std::string::npos, told.find("unset WQXIPC_NATS_URL")) << told;
  EXPECT_EQ(1, missing->Wait());

  auto local = OnBeta({"serve", "local"}, {"LD_LIBRARY_PATH=" + lib, "WQXIPC_NATS_URL="});
  ASSERT_EQ("ready", local->ReadLine());
  EXPECT_EQ(lib + "/", FolderOfMapped(MapsOf(local->pid), "libwqxipc32.so"));
}

// What ipc-nodes prints and its exit code.
std::pair<std::string, int> IpcNodes(const std::string& args) {
  return Shell(std::string(IPC_NODES_TOOL) + " " + args);
}

// ipc-nodes lists another system's nodes, every process there answering for
// its own, and asks for single names.
TEST_F(NatsTest, IpcNodesAcross) {
  auto server = OnBeta({"serve", "server"});
  auto second = OnBeta({"serve", "odd.name*"});
  ASSERT_EQ("ready", server->ReadLine());
  ASSERT_EQ("ready", second->ReadLine());
  EXPECT_EQ(std::make_pair(std::string("odd.name*::beta\nserver::beta\n"), 0),
            IpcNodes("--system beta --wait 1000"));
  EXPECT_EQ(std::make_pair(std::string(""), 0), IpcNodes("--system gamma"));
  EXPECT_EQ(std::make_pair(std::string("server::beta\tlive\nghost::beta\tabsent\n"), 1),
            IpcNodes("--remote server::beta ghost::beta"));
}

// The messages of one sender to one node come in the order sent, and so do
// the replies coming back.
TEST_F(NatsTest, OrderOfOneSender) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  static std::vector<uint32_t> ids;
  ids.clear();
  auto collect = [](void*, void* message, unsigned long) -> int {
    if (message != nullptr) {
      ids.push_back(wire::Read32(message, wire::kMessageId));
      Library().FreeMessage(message);
    }
    return 0;
  };
  ASSERT_EQ(1, Library().CreateSvcNode("orderly", nullptr, collect));
  const uint32_t kCount = 500;
  for (uint32_t id = 1; id <= kCount; ++id) {
    void* block = MessageBlock(
        MessageBytes(0, "orderly", "server::beta", kEcho, id, {std::to_string(id)}));
    ASSERT_EQ(1, Library().EnqueueMessage(block)) << id;
  }
  EXPECT_TRUE(PumpUntil([&] { return ids.size() >= kCount; }));
  std::vector<uint32_t> expected;
  for (uint32_t id = 1; id <= kCount; ++id) expected.push_back(id);
  EXPECT_EQ(expected, ids);
  EXPECT_EQ(1, Library().DeleteSvcNode("orderly"));
}

// A peer that goes away while it holds a request: the request times out, the
// node is then gone for SvcNodeExists, and a new owner of the name answers.
TEST_F(NatsTest, RemotePeerVanishesMidRequest) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  std::thread killer([&] {
    if (beta->ReadLine() == "busy") beta->Kill();
  });
  EXPECT_EQ(StatusTimedOut, Ask(tester, "server::beta", kSlow, {"60000"}, 1500).status);
  killer.join();
  EXPECT_EQ(0, Library().SvcNodeExists("server::beta"));
  auto again = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", again->ReadLine());
  EXPECT_EQ("again", Ask(tester, "server::beta", kEcho, {"again"}).reply);
}

// Whatever a peer of the server publishes on a node's subject, the library
// refuses what is not a readable message to that node from the machine the
// subject names, and the node goes on serving. Each bad message asks for the
// slow code, which makes the node say "busy" if it ever reaches it.
TEST_F(NatsTest, HostileMessagesOnANodesSubject) {
  auto beta = OnBeta({"serve", "server"}, {"WQXIPC_MAX_MESSAGE=65536"});
  ASSERT_EQ("ready", beta->ReadLine());
  RawNats raw(server->Url());
  ASSERT_TRUE(raw.Connected());
  const std::string subject = wqxipc::NodeSubject("beta", "alpha", "server");
  Bytes good = MessageBytes(0, "spy::alpha", "server::beta", kSlow, 7, {"0"});
  auto damaged = [&](size_t offset, uint32_t value, bool wide) {
    Bytes b = good;
    wide ? wire::Write32(b.data(), offset, value)
         : wire::Write16(b.data(), offset, static_cast<uint16_t>(value));
    return b;
  };
  Bytes cut = good;
  cut.resize(good.size() - 1);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"a few bytes", {'h', 'i', '!'}},
      {"cut short", cut},
      {"length above what came", damaged(wire::kTotalLength, 0xFFFF, true)},
      {"target outside", damaged(wire::kTargetOffset, 0x7000, false)},
      {"items past the end", damaged(wire::kDataOffset, 0xFFF0, false)},
      {"for another node", MessageBytes(0, "spy::alpha", "other::beta", kSlow, 7, {"0"})},
      {"for another system", MessageBytes(0, "spy::alpha", "server::gamma", kSlow, 7, {"0"})},
      {"source without a system", MessageBytes(0, "spy", "server::beta", kSlow, 7, {"0"})},
      {"source posing as another machine",
       MessageBytes(0, "spy::gamma", "server::beta", kSlow, 7, {"0"})},
      {"source posing as the receiver", MessageBytes(0, "spy::beta", "server::beta", kSlow, 7, {"0"})},
      {"larger than the receiver takes",
       MessageBytes(0, "spy::alpha", "server::beta", kSlow, 7, {"0", std::string(100000, 'z')})},
  };
  TesterNode tester;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(raw.Publish(subject, c.bytes));
    // Behind the bad one on the same path: when this is answered, the bad
    // one has been dealt with.
    EXPECT_EQ("fine", Ask(tester, "server::beta", kEcho, {"fine"}).reply);
  }
  EXPECT_EQ("", beta->ReadLine(300));
  // The good message itself is taken (its reply goes to nobody).
  ASSERT_TRUE(raw.Publish(subject, good));
  EXPECT_EQ("busy", beta->ReadLine());
}

// The server stops and starts again while a peer sends requests at a steady
// pace: each request is answered or fails, none is handled twice, and the
// requests after the restart are answered again without help.
TEST_F(NatsTest, ServerRestartWhileRequestsFlow) {
  TesterNode tester;
  const int kCount = 150;
  auto beta = OnBeta({"ping", "pinger", "tester::alpha", std::to_string(kCount), "30", "1000"});
  ASSERT_EQ("ready", beta->ReadLine());
  auto pumpFor = [](uint64_t ms) {
    uint64_t start = platform::MonotonicMs();
    PumpUntil([&] { return platform::MonotonicMs() - start >= ms; });
  };
  pumpFor(800);
  server->Stop();
  pumpFor(1000);
  ASSERT_TRUE(server->Start()) << server->Why();
  std::string line;
  ASSERT_TRUE(PumpUntil([&] { return !(line = beta->ReadLine(0)).empty(); }, 120000));
  EXPECT_EQ(0u, line.rfind("rtt ", 0)) << line;
  std::string lost = beta->ReadLine();
  beta->Wait();
  std::printf("%s, %zu handled\n", lost.c_str(), tester.payloads.size());
  std::map<std::string, int> times;
  for (const std::string& p : tester.payloads) ++times[p];
  for (const auto& [payload, count] : times) EXPECT_EQ(1, count) << payload;
  // Those sent while the server was away were lost, the last ones went
  // through again.
  EXPECT_NE("lost 0", lost);
  EXPECT_EQ(1, times.count("pinger/" + std::to_string(kCount - 1))) << lost;
}

// A server that stops reading: sends go on being taken while the sockets
// and the client's WQXIPC_SEND_LIMIT have room, then they are refused, so a
// sender is never held. Once the server reads again the transport
// comes back by itself.
TEST_F(NatsTest, ServerThatStopsReading) {
  auto beta = OnBeta({"serve", "server"});
  ASSERT_EQ("ready", beta->ReadLine());
  TesterNode tester;
  ASSERT_EQ("warm", Ask(tester, "server::beta", kEcho, {"warm"}).reply);
  server->Freeze();
  const std::string chunk(60000, 'c');
  int taken = 0;
  uint64_t start = platform::MonotonicMs();
  for (;;) {
    void* block = MessageBlock(MessageBytes(0, "tester", "server::beta", kSilent, 1, {chunk}));
    if (Library().EnqueueMessage(block) == 0) {
      Library().FreeMessage(block);
      break;
    }
    ++taken;
    ASSERT_LT(platform::MonotonicMs() - start, 60000u) << "still taken after " << taken;
  }
  EXPECT_GT(taken, 0);
  server->Thaw();
  EXPECT_TRUE(PumpUntil([&] {
    return Ask(tester, "server::beta", kEcho, {"back"}, 500).reply == "back";
  }, 30000));
}

}  // namespace
}  // namespace ipctest
