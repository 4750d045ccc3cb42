// The node program that the IPC service tests start in processes of their own.
//
//   ipc_test_node serve NAME [NOFILE]      answers the codes of ipc_support.h, with at
//                                          most NOFILE descriptors open when given
//   ipc_test_node serve-loud NAME          serves, printing "got PAYLOAD" for each echo
//   ipc_test_node client NAME TARGET N     sends N echo requests to TARGET and
//                                          checks every reply; exit 0 when all came back
//   ipc_test_node serve-to-the-end NAME    serves as the service program does: ends
//                                          with its node still registered
//   ipc_test_node hold NAME                registers NAME and never reads its queue
//   ipc_test_node identity                 prints QXLocalUniqueID
//   ipc_test_node dumpable NAME            registers NAME, then prints "dumpable 0|1", whether
//                                          the process may still dump core
//   ipc_test_node as USER MODE ...         any of the above as that user, in its groups
//
// Each prints "ready" once registered ("refused" and exit 1 when not).
//
// Peers that attack a node (TARGET below is the node's name, SOCKET its
// socket file; raw connections are made by hand, with "nobody" as the source
// of their requests so that no reply comes back; ping and stuff register a
// node and print "ready" as above):
//
//   ipc_test_node ping NAME TARGET N PAUSE_MS [TIMEOUT_MS]
//                                          sends N echo requests, sleeping PAUSE_MS
//                                          between them (its queue not dispatched meanwhile;
//                                          "MIN-MAX": a pause drawn from that range each time);
//                                          prints "rtt MEDIAN MAX" (microseconds), "lost K"
//   ipc_test_node connect SOCKET N         opens N raw connections; once the node has closed
//                                          none of them for a second, prints "cut K" and
//                                          holds the others until killed
//   ipc_test_node loris SOCKET TARGET N STEP_MS SECONDS
//                                          N raw connections each declare the largest message
//                                          and send one byte of it every STEP_MS; prints
//                                          "attacking", then "cut K of N after MS ms" when all
//                                          are cut or SECONDS have passed
//   ipc_test_node hoard SOCKET TARGET N COUNT BYTES SLOW_MS
//                                          N raw connections each send COUNT kSlow requests
//                                          of BYTES; prints "attacking", then "sent S cut K"
//   ipc_test_node flood SOCKET TARGET N SLOW_MS
//                                          one raw connection sends N kSlow requests at once;
//                                          prints "attacking" and holds it until killed
//   ipc_test_node forge NAME SOCKET TARGET SOURCE...
//                                          registers NAME; an echo request from each SOURCE
//                                          on a raw connection of its own, printing "cut SOURCE"
//                                          once the node closed it ("kept SOURCE" when it did
//                                          not within 10 s), then one from NAME ("sent own")
//   ipc_test_node nested NAME VIA TARGET PAYLOAD
//                                          registers NAME and asks VIA to send an echo of
//                                          PAYLOAD to TARGET; prints "status S reply R"
//   ipc_test_node stuff NAME SERVER SINK...
//                                          sends 64 KiB messages to the SINKs (nodes that do
//                                          not read) until each refuses, then asks SERVER an
//                                          echo; prints "taken BYTES", "echo STATUS RTT_US",
//                                          "hwm KIB"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/ipc_binding.h"
#include "framework/service_node.h"
#include "framework/wire.h"
#include "proc_status.h"
#include "test_codes.h"

namespace {

void Say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(1, text.data(), text.size());
  (void)ignored;
}

std::string Item(const Command* command, uint32_t index) {
  if (index >= command->requestCount) return "";
  return std::string(static_cast<const char*>(command->RequestData(index)),
                     command->RequestSize(index));
}

class TestNode : public ServiceNode {
 public:
  explicit TestNode(const char* name, bool loudly = false)
      : ServiceNode(name, 0), loud(loudly) {}
  ~TestNode() override {
    for (Command* command : unanswered) delete command;
  }

  int OnCommand(Command* command) override {
    switch (command->code) {
      case ipctest::kEcho:
        if (loud) Say("got " + Item(command, 0));
        Echo(command);
        return 1;
      case ipctest::kSilent:
        command->flags |= FlagDeferReply;
        unanswered.push_back(command);
        return 1;
      case ipctest::kNested: {
        Command inner(ipctest::kEcho);
        inner.SetTargetName(Item(command, 0).c_str());
        std::string payload = Item(command, 1);
        inner.AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
        SendCommand(&inner);
        command->status = inner.status;
        if (inner.replyCount > 0) command->AddReplyData(inner.ReplyData(0), inner.ReplySize(0));
        return 1;
      }
      case ipctest::kSlow:
        Say("busy");
        usleep(static_cast<useconds_t>(std::atoi(Item(command, 0).c_str())) * 1000);
        Echo(command);
        return 1;
      case ipctest::kQuit:
        return 0;
      default:
        command->status = 1;
        return 1;
    }
  }

 private:
  static void Echo(Command* command) {
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      command->AddReplyData(command->RequestData(i), command->RequestSize(i));
    }
  }

  std::vector<Command*> unanswered;
  const bool loud;
};

// Says "ready" once the node is registered, "refused" when it is not.
bool Announce(const ServiceNode& node) {
  Say(node.IsRegistered() ? "ready" : "refused");
  return node.IsRegistered();
}

// As the service program does: the node is never destroyed, so it is still
// registered when the process ends.
TestNode* lastingNode = nullptr;

int ServeToTheEnd(const char* name) {
  lastingNode = new TestNode(name);
  if (!Announce(*lastingNode)) return 1;
  lastingNode->Run();
  return 0;
}

int Serve(const char* name, bool loud = false) {
  TestNode node(name, loud);
  if (!Announce(node)) return 1;
  node.Run();
  return 0;
}

int Client(const char* name, const char* target, int count) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    Command command(ipctest::kEcho);
    command.SetTargetName(target);
    std::string payload = std::string(name) + "/" + std::to_string(i);
    command.AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
    node.SendCommand(&command);
    bool good = command.status == 0 && command.replyCount == 1 &&
                std::string(static_cast<const char*>(command.ReplyData(0)),
                            command.ReplySize(0)) == payload;
    if (!good) ++lost;
  }
  Say("lost " + std::to_string(lost));
  return lost == 0 ? 0 : 2;
}

int Hold(const char* name) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  for (;;) pause();
}

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int Ping(const char* name, const char* target, int count, const char* pause, uint32_t timeoutMs) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  int leastMs = std::atoi(pause);
  const char* dash = std::strchr(pause, '-');
  int mostMs = dash != nullptr ? std::atoi(dash + 1) : leastMs;
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pauseMs(leastMs, std::max(leastMs, mostMs));
  int lost = 0;
  std::vector<uint64_t> times;
  for (int i = 0; i < count; ++i) {
    int waitMs = pauseMs(random);
    if (i > 0 && waitMs > 0) usleep(static_cast<useconds_t>(waitMs) * 1000);
    Command command(ipctest::kEcho);
    command.SetTargetName(target);
    std::string payload = std::string(name) + "/" + std::to_string(i);
    command.AddRequestData(payload.data(), static_cast<uint32_t>(payload.size()));
    if (timeoutMs != 0) command.SetTimeoutMs(timeoutMs);
    uint64_t start = NowUs();
    node.SendCommand(&command);
    times.push_back(NowUs() - start);
    bool good = command.status == 0 && command.replyCount == 1 &&
                std::string(static_cast<const char*>(command.ReplyData(0)),
                            command.ReplySize(0)) == payload;
    if (!good) ++lost;
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    Say("rtt " + std::to_string(times[times.size() / 2]) + " " + std::to_string(times.back()));
  }
  Say("lost " + std::to_string(lost));
  return lost == 0 ? 0 : 2;
}

// A request laid out by hand, padded with a last item to total bytes when
// total is larger than it would be, from source ("nobody" unless given).
std::vector<uint8_t> Frame(const char* target, uint32_t code, const std::vector<std::string>& items,
                           uint32_t total = 0, const std::string& source = "nobody") {
  std::vector<std::string> all = items;
  uint32_t table = static_cast<uint32_t>(32 + source.size() + 1 + std::strlen(target) + 1);
  uint32_t used = table + 4 * static_cast<uint32_t>(all.size() + (total > 0 ? 1 : 0));
  for (const std::string& item : all) used += static_cast<uint32_t>(item.size());
  if (total > used) all.push_back(std::string(total - used, 'p'));
  std::vector<uint8_t> m(table + 4 * all.size());
  uint32_t length = static_cast<uint32_t>(m.size());
  for (const std::string& item : all) length += static_cast<uint32_t>(item.size());
  wire::Write32(m.data(), wire::kTotalLength, length);
  wire::Write16(m.data(), wire::kHeaderLength, 32);
  wire::Write16(m.data(), wire::kSourceLength, static_cast<uint16_t>(source.size() + 1));
  wire::Write16(m.data(), wire::kSourceOffset, 32);
  wire::Write16(m.data(), wire::kTargetLength, static_cast<uint16_t>(std::strlen(target) + 1));
  wire::Write16(m.data(), wire::kTargetOffset, static_cast<uint16_t>(32 + source.size() + 1));
  wire::Write32(m.data(), wire::kCodeOrStatus, code);
  wire::Write16(m.data(), wire::kItemCount, static_cast<uint16_t>(all.size()));
  wire::Write16(m.data(), wire::kSizeTableOffset, static_cast<uint16_t>(table));
  wire::Write16(m.data(), wire::kDataOffset, static_cast<uint16_t>(m.size()));
  std::memcpy(m.data() + 32, source.c_str(), source.size() + 1);
  std::memcpy(m.data() + 32 + source.size() + 1, target, std::strlen(target) + 1);
  for (size_t i = 0; i < all.size(); ++i) {
    wire::Write32(m.data(), table + 4 * i, static_cast<uint32_t>(all[i].size()));
    m.insert(m.end(), all[i].begin(), all[i].end());
  }
  return m;
}

uint32_t LargestMessage() {
  const char* text = std::getenv("WQXIPC_MAX_MESSAGE");
  long long value = text != nullptr ? std::atoll(text) : 0;
  return value >= 64 ? static_cast<uint32_t>(value) : 16u << 20;
}

// One raw connection of an attack: it sends bytes over and over, repeat
// times in all.
struct RawPeer {
  int fd = -1;
  const std::vector<uint8_t>* bytes = nullptr;
  size_t repeat = 1;
  size_t sent = 0;
  bool cut = false;
  size_t Total() const { return bytes != nullptr ? bytes->size() * repeat : 0; }
};

std::vector<RawPeer> OpenPeers(const char* path, int count) {
  std::vector<RawPeer> peers;
  for (int i = 0; i < count; ++i) {
    RawPeer peer;
    peer.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (peer.fd < 0 || connect(peer.fd, reinterpret_cast<sockaddr*>(&address),
                               sizeof address) != 0) {
      if (peer.fd >= 0) close(peer.fd);
      break;
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

// Whether the node has closed the connection (it never writes on it).
bool ClosedByNode(RawPeer& peer) {
  if (peer.cut) return true;
  char byte;
  ssize_t n = recv(peer.fd, &byte, 1, MSG_DONTWAIT);
  peer.cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  return peer.cut;
}

// Sends at most limit bytes more, as much as the socket takes now.
void SendSome(RawPeer& peer, size_t limit) {
  while (!peer.cut && peer.sent < peer.Total() && limit > 0) {
    size_t at = peer.sent % peer.bytes->size();
    size_t length = std::min(limit, peer.bytes->size() - at);
    ssize_t n = send(peer.fd, peer.bytes->data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer.cut = true;
    if (n <= 0) return;
    peer.sent += static_cast<size_t>(n);
    limit -= static_cast<size_t>(n);
  }
}

int CountCut(std::vector<RawPeer>& peers) {
  int cut = 0;
  for (RawPeer& peer : peers) cut += ClosedByNode(peer) ? 1 : 0;
  return cut;
}

int Connect(const char* path, int count) {
  std::vector<RawPeer> peers = OpenPeers(path, count);
  int cut = 0;
  uint64_t changed = NowUs();
  for (uint64_t start = NowUs(); NowUs() - changed < 1000000 && NowUs() - start < 10000000;) {
    usleep(20000);
    int now = CountCut(peers);
    if (now != cut) changed = NowUs();
    cut = now;
  }
  Say("cut " + std::to_string(cut + count - static_cast<int>(peers.size())));
  for (;;) pause();
}

int Loris(const char* path, const char* target, int count, int stepMs, int seconds) {
  std::vector<RawPeer> peers = OpenPeers(path, count);
  std::vector<uint8_t> frame = Frame(target, ipctest::kEcho, {"loris"}, LargestMessage());
  frame.resize(64 * 1024);  // more than the bytes it trickles in any run
  for (RawPeer& peer : peers) {
    peer.bytes = &frame;
    SendSome(peer, 32);
  }
  Say("attacking");
  uint64_t start = NowUs();
  int opened = static_cast<int>(peers.size());
  while (CountCut(peers) < opened && NowUs() - start < uint64_t(seconds) * 1000000) {
    usleep(static_cast<useconds_t>(stepMs) * 1000);
    for (RawPeer& peer : peers) SendSome(peer, 1);
  }
  Say("cut " + std::to_string(CountCut(peers)) + " of " + std::to_string(opened) + " after " +
      std::to_string((NowUs() - start) / 1000) + " ms");
  return 0;
}

int Hoard(const char* path, const char* target, int count, int messages, uint32_t bytes,
          const char* slowMs) {
  std::vector<RawPeer> peers = OpenPeers(path, count);
  std::vector<uint8_t> one = Frame(target, ipctest::kSlow, {slowMs}, bytes);
  for (RawPeer& peer : peers) {
    peer.bytes = &one;
    peer.repeat = static_cast<size_t>(messages);
  }
  Say("attacking");
  // Bounded, so that a node that neither reads nor cuts cannot hold it.
  for (uint64_t start = NowUs(); NowUs() - start < 60000000;) {
    std::vector<pollfd> waiting;
    for (RawPeer& peer : peers) {
      if (!ClosedByNode(peer) && peer.sent < peer.Total()) waiting.push_back({peer.fd, POLLOUT, 0});
    }
    if (waiting.empty()) break;
    poll(waiting.data(), waiting.size(), 50);
    for (RawPeer& peer : peers) SendSome(peer, peer.Total());
  }
  size_t sent = 0;
  for (RawPeer& peer : peers) sent += peer.sent / one.size();
  Say("sent " + std::to_string(sent) + " cut " + std::to_string(CountCut(peers)));
  return 0;
}

int Flood(const char* path, const char* target, int count, const char* slowMs) {
  std::vector<RawPeer> peers = OpenPeers(path, 1);
  if (peers.empty()) return 1;
  RawPeer& peer = peers[0];
  std::vector<uint8_t> one = Frame(target, ipctest::kSlow, {slowMs});
  peer.bytes = &one;
  peer.repeat = static_cast<size_t>(count);
  while (!ClosedByNode(peer) && peer.sent < peer.Total()) {
    pollfd p = {peer.fd, POLLOUT, 0};
    poll(&p, 1, 100);
    SendSome(peer, peer.Total());
  }
  Say("attacking");
  for (;;) pause();
}

// count small one-way messages to target, numbered 1..count in their ids,
// handed to the library as fast as it takes them; then it says "sent" and
// waits, its writer finishing what did not fit. 2 when one is refused.
int Burst(const char* name, const char* target, int count) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  for (int i = 1; i <= count; ++i) {
    std::vector<uint8_t> bytes = Frame(target, ipctest::kSilent, {std::string(200, 'b')}, 0, name);
    wire::Write32(bytes.data(), wire::kMessageId, static_cast<uint32_t>(i));
    void* message = AllocateMessage(static_cast<uint32_t>(bytes.size()));
    std::memcpy(message, bytes.data(), bytes.size());
    if (IpcEnqueueMessage(message) != 1) {
      FreeMessage(message);
      Say("refused " + std::to_string(i));
      return 2;
    }
  }
  Say("sent");
  for (;;) pause();
}

// Echo requests whose sources are other nodes, each on a raw connection of
// its own, and once the node has cut each of them, one from its own node.
int Forge(const char* name, const char* path, const char* target,
          const std::vector<const char*>& sources) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  std::vector<std::vector<uint8_t>> requests;
  for (const char* source : sources) {
    requests.push_back(Frame(target, ipctest::kEcho, {std::string("from ") + source}, 0, source));
  }
  requests.push_back(Frame(target, ipctest::kEcho, {std::string("from ") + name}, 0, name));
  std::vector<RawPeer> open;
  for (size_t i = 0; i < requests.size(); ++i) {
    std::vector<RawPeer> peers = OpenPeers(path, 1);
    if (peers.empty()) return 1;
    RawPeer& peer = peers[0];
    peer.bytes = &requests[i];
    SendSome(peer, requests[i].size());
    if (i == sources.size()) {
      Say("sent own");
      break;
    }
    pollfd p = {peer.fd, POLLIN, 0};
    poll(&p, 1, 10000);
    Say(std::string(ClosedByNode(peer) ? "cut " : "kept ") + sources[i]);
    close(peer.fd);
  }
  for (;;) pause();
}

// Asks the node via to send an echo of payload to target from itself.
int Nested(const char* name, const char* via, const char* target, const char* payload) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  Command command(ipctest::kNested);
  command.SetTargetName(via);
  command.AddRequestData(target, static_cast<uint32_t>(std::strlen(target)));
  command.AddRequestData(payload, static_cast<uint32_t>(std::strlen(payload)));
  node.SendCommand(&command);
  std::string reply = command.replyCount > 0
                          ? std::string(static_cast<const char*>(command.ReplyData(0)),
                                        command.ReplySize(0))
                          : "";
  Say("status " + std::to_string(command.status) + " reply " + reply);
  return command.status == 0 ? 0 : 2;
}

int Stuff(const char* name, const char* server, const std::vector<const char*>& sinks) {
  TestNode node(name);
  if (!Announce(node)) return 1;
  std::vector<bool> refused(sinks.size(), false);
  uint64_t taken = 0;
  // Bounded, so that a sender without limits ends all the same.
  const uint64_t kMostBytes = 1024ull << 20;
  const std::string chunk(64 * 1024, 'c');
  size_t open = sinks.size();
  for (size_t i = 0; open > 0 && taken < kMostBytes; i = (i + 1) % sinks.size()) {
    if (refused[i]) continue;
    std::vector<uint8_t> bytes = Frame(sinks[i], ipctest::kEcho, {chunk});
    void* message = AllocateMessage(static_cast<uint32_t>(bytes.size()));
    std::memcpy(message, bytes.data(), bytes.size());
    if (IpcEnqueueMessage(message) == 1) {
      taken += bytes.size();
    } else {
      FreeMessage(message);
      refused[i] = true;
      --open;
    }
  }
  Say("taken " + std::to_string(taken));
  Command command(ipctest::kEcho);
  command.SetTargetName(server);
  command.SetTimeoutMs(5000);
  command.AddRequestData("stuffed", 7);
  uint64_t start = NowUs();
  node.SendCommand(&command);
  Say("echo " + std::to_string(command.status) + " " + std::to_string(NowUs() - start));
  Say("hwm " + std::to_string(ipctest::StatusKb(getpid(), "VmHWM")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "as") == 0) {
    const passwd* user = getpwnam(argv[2]);
    if (user == nullptr || initgroups(user->pw_name, user->pw_gid) != 0 ||
        setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) {
      return 65;
    }
    argv += 2;
    argc -= 2;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "serve-to-the-end" && argc == 3) return ServeToTheEnd(argv[2]);
  if (mode == "serve" && argc == 4) {
    rlimit limit = {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atoi(argv[3]));
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    return Serve(argv[2]);
  }
  if (mode == "client" && argc == 5) return Client(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "hold" && argc == 3) return Hold(argv[2]);
  if (mode == "serve-loud" && argc == 3) return Serve(argv[2], true);
  if (mode == "ping" && (argc == 6 || argc == 7)) {
    return Ping(argv[2], argv[3], std::atoi(argv[4]), argv[5],
                argc == 7 ? static_cast<uint32_t>(std::atol(argv[6])) : 0);
  }
  if (mode == "connect" && argc == 4) return Connect(argv[2], std::atoi(argv[3]));
  if (mode == "loris" && argc == 7) {
    return Loris(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (mode == "hoard" && argc == 8) {
    return Hoard(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                 static_cast<uint32_t>(std::atol(argv[6])), argv[7]);
  }
  if (mode == "burst" && argc == 5) return Burst(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "flood" && argc == 6) return Flood(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  if (mode == "forge" && argc >= 5) {
    return Forge(argv[2], argv[3], argv[4], std::vector<const char*>(argv + 5, argv + argc));
  }
  if (mode == "nested" && argc == 6) return Nested(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "stuff" && argc >= 5) {
    return Stuff(argv[2], argv[3], std::vector<const char*>(argv + 4, argv + argc));
  }
  if (mode == "dumpable" && argc == 3) {
    TestNode node(argv[2]);
    if (!Announce(node)) return 1;
    Say("dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    return 0;
  }
  if (mode == "identity" && BindIpcLibrary()) {
    Say(std::to_string(ipcFunctions.QXLocalUniqueID()));
    return 0;
  }
  std::fprintf(stderr,
               "usage: ipc_test_node serve|client|hold|identity|ping|connect|loris|hoard|flood|"
               "forge|nested|stuff|dumpable ...\n");
  return 64;
}
