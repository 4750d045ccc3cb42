// The library's entries used directly, in one process: registration, names,
// the folder's checks, delivery on the registering thread, ticks, refusals.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ipc_support.h"
#include "platform/clock.h"

namespace ipctest {
namespace {

// What a raw node's callback saw. Written on the node's thread only.
struct Recorder {
  // Owned here from the moment Record stores them: a test may read or compare the blocks until the
  // recorder goes, and must not free them itself.
  std::vector<void*> messages;
  // Grows together with messages, so the same index in both speaks of one delivery.
  std::vector<platform::ThreadId> threads;
  std::vector<unsigned long> ticks;
  std::vector<uint64_t> tickTimesMs;
  // Called for each message before it is freed, when set.
  std::function<void(Recorder*, void*)> onMessage;
  // Nodes registered with this recorder write through a plain pointer to it, which is why the
  // tests delete their nodes before it goes out of scope.
  ~Recorder() {
    for (void* m : messages) Library().FreeMessage(m);
  }
};

// Callback handed to CreateSvcNode; node is the pointer given at registration. A null message
// marks a tick, and param is then the number of milliseconds it carries.
int Record(void* node, void* message, unsigned long param) {
  auto* recorder = static_cast<Recorder*>(node);
  if (message == nullptr) {
    recorder->ticks.push_back(param);
    recorder->tickTimesMs.push_back(platform::MonotonicMs());
    return 0;
  }
  recorder->threads.push_back(platform::CurrentThreadId());
  // Stored before the hook runs, so a hook that pumps already finds its own message counted, and
  // nested deliveries are appended behind it.
  recorder->messages.push_back(message);
  if (recorder->onMessage) recorder->onMessage(recorder, message);
  return 0;
}

// googletest builds a new fixture for each test, so each has its own folder and the file counts
// below see that test's nodes alone.
class RawTest : public ::testing::Test {
 protected:
  const Ipc& ipc = Library();
  TempFolder folder;
};

TEST_F(RawTest, DeliversOnTheRegisteringThreadTheSameBlock) {
  Recorder recorder;
  // 0 while the node thread has not tried yet, then 1 or -1. The separate value for failure ends
  // the wait below even when registration is refused.
  std::atomic<int> registered{0};
  std::atomic<bool> sent{false};
  // Needs no atomic: the node thread writes it and this thread reads it only after the join. The
  // recorder's vectors are handled the same way.
  platform::ThreadId nodeThread = 0;
  std::thread node([&] {
    nodeThread = platform::CurrentThreadId();
    int result = ipc.CreateSvcNode("alpha", &recorder, Record);
    registered = result == 1 ? 1 : -1;
    if (result != 1) return;
    // Waiting for sent as well keeps the node registered until EnqueueMessage has returned on the
    // other thread, not just until the message has shown up.
    PumpUntil([&] { return sent && !recorder.messages.empty() && !recorder.ticks.empty(); });
    ipc.DeleteSvcNode("alpha");
  });
  while (registered == 0) std::this_thread::yield();
  void* block = MessageBlock(MessageBytes(0, "me", "alpha", 0x5001, 7));
  if (registered == 1) {
    EXPECT_EQ(1, ipc.EnqueueMessage(block));
  }
  sent = true;
  node.join();
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the program.
  ASSERT_EQ(1, registered.load());
  ASSERT_EQ(1u, recorder.messages.size());
  // The very pointer that was sent, so within one process the block changes hands without being
  // copied.
  EXPECT_EQ(block, recorder.messages[0]);
  EXPECT_EQ(nodeThread, recorder.threads[0]);
}

// Dispatches what the calling thread has now, without waiting.
void DrainNow() {
  platform::ThreadMessage msg;
  while (platform::WaitMessage(&msg, 0) == 1) platform::DispatchMessage(&msg);
}

// Ticks follow the clock, stepped here: each carries the milliseconds since
// the one before (fractions carried over), steps shorter than the period give
// none, and none comes once the node is gone.
TEST_F(RawTest, TicksCarryTheMillisecondsElapsed) {
  // Set before the node is registered, so that its first period is counted on the stepped clock
  // too.
  platform::UseTestClock(1000000000);
  Recorder recorder;
  ASSERT_EQ(1, ipc.CreateSvcNode("ticker", &recorder, Record));
  struct Step {
    uint64_t us;
    std::vector<unsigned long> ticks;  // what the step brings
  };
  // The period is 100 ms.
  std::vector<Step> steps = {
      {99000, {}}, {1000, {100}}, {250000, {250}}, {30000, {}}, {20000, {50}},
      {100400, {100}}, {100400, {100}}, {100400, {101}}, {99000, {99}},
  };
  // Periods end on a fixed grid of 100 ms, not 100 ms after the last tick. The 250 ms step goes
  // from 100 to 350 and brings one tick, not two; the next is due at 400, hence 50. Then 100.4 ms
  // steps leave fractions of 0.4 and 0.8, and the third makes 101.2: a tick of 101 with 0.2 kept.
  // The last 99 ms reach 800.2, past the grid line at 800, and give 99.
  for (const Step& step : steps) {
    recorder.ticks.clear();
    platform::AdvanceTestClock(step.us * 1000);
    DrainNow();
    EXPECT_EQ(step.ticks, recorder.ticks) << "after a step of " << step.us << " us";
  }
  ipc.DeleteSvcNode("ticker");
  recorder.ticks.clear();
  // Half a second is five periods, enough for a tick if the timer had outlived its node.
  platform::AdvanceTestClock(500000000);
  DrainNow();
  EXPECT_TRUE(recorder.ticks.empty());
  // The clock is not part of the fixture, so a later test would otherwise wait on one that stands
  // still.
  platform::UseRealClock();
}

TEST_F(RawTest, RegistrationAndExistence) {
  Recorder recorder;
  // The qualified spelling of the same node: with the local system's name after the colons it must
  // clash with plain "alpha".
  std::string here = std::string("alpha::") + ipc.LocalSysName();
  ASSERT_EQ(1, ipc.CreateSvcNode("alpha", &recorder, Record));
  struct Case {
    const char* what;
    std::string name;
    // Expected result of CreateSvcNode, or -1 to skip registering and only ask whether the name
    // exists.
    int registers;
    int exists;
  } cases[] = {
      {"the same name again", "alpha", 0, 1},
      {"the same node on this system", here, 0, 1},
      {"another system", "alpha::elsewhere.example", 0, 0},
      {"an empty name", "", 0, 0},
      {"an empty node part", "::x", 0, 0},
      {"a name no one has", "ghost", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registers >= 0) {
      EXPECT_EQ(c.registers, ipc.CreateSvcNode(c.name.c_str(), &recorder, Record));
    }
    EXPECT_EQ(c.exists, ipc.SvcNodeExists(c.name.c_str()));
  }
  EXPECT_EQ(0, ipc.CreateSvcNode("beta", &recorder, nullptr));
  EXPECT_EQ(0, ipc.CreateSvcNode(nullptr, &recorder, Record));
  EXPECT_EQ(0, ipc.SvcNodeExists(nullptr));
  // A registered node keeps two files in the folder. Only "alpha" succeeded, so a count of 2 also
  // shows that the refused attempts left nothing.
  EXPECT_EQ(2u, std::distance(std::filesystem::directory_iterator(folder.path),
                              std::filesystem::directory_iterator()));
  EXPECT_EQ(1, ipc.DeleteSvcNode("alpha"));
  EXPECT_EQ(0, ipc.DeleteSvcNode("alpha"));
  EXPECT_EQ(0, ipc.SvcNodeExists("alpha"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
  EXPECT_EQ(1, ipc.CreateSvcNode(here.c_str(), &recorder, Record));
  EXPECT_EQ(1, ipc.SvcNodeExists("alpha"));
  EXPECT_EQ(1, ipc.DeleteSvcNode("alpha"));
}

TEST_F(RawTest, RefusedMessagesStayTheCallers) {
  Recorder recorder;
  ASSERT_EQ(1, ipc.CreateSvcNode("alpha", &recorder, Record));
  Bytes good = MessageBytes(0, "me", "alpha", 1, 1, {"item"});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Applies one change to a copy of the good message, so each case has a single reason to be
  // refused.
  auto damaged = [&](const char* what, auto change) {
    Bytes b = good;
    change(b);
    cases.push_back({what, b});
  };
  damaged("length below the header", [](Bytes& b) { wire::Write32(b.data(), 0, 20); });
  // Three sizes of 4 bytes take 12, more than the one size and the four bytes of "item" that are
  // there.
  damaged("size table over the items", [](Bytes& b) { wire::Write16(b.data(), wire::kItemCount, 3); });
  damaged("target beyond the end", [](Bytes& b) { wire::Write16(b.data(), wire::kTargetOffset, 500); });
  // The names follow a header of 32 bytes: "me" with its zero takes 3, and the 5 letters of
  // "alpha" put its zero at offset 40.
  damaged("target without its zero", [](Bytes& b) { b[32 + 3 + 5] = 'x'; });
  // Offset 41, just after the target's 6 bytes, holds the size of the first item: 99 is claimed
  // where 4 bytes follow.
  damaged("items beyond the end", [](Bytes& b) { wire::Write32(b.data(), 32 + 3 + 6, 99); });
  cases.push_back({"larger than the limit",
                   MessageBytes(0, "me", "alpha", 1, 1, {std::string(2u << 20, 'x')})});
  cases.push_back({"no such node", MessageBytes(0, "me", "ghost", 1, 1)});
  cases.push_back({"another system", MessageBytes(0, "me", "alpha::elsewhere.example", 1, 1)});
  cases.push_back({"an empty target", MessageBytes(0, "me", "", 1, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* block = MessageBlock(c.bytes);
    EXPECT_EQ(0, ipc.EnqueueMessage(block));
    // Offers the same block again, which is only possible because the first refusal left it with
    // the caller.
    EXPECT_EQ(0, ipc.EnqueueMessage2(block, 1));
    ipc.FreeMessage(block);  // still ours: freeing twice would show under ASan
  }
  EXPECT_EQ(0, ipc.EnqueueMessage(nullptr));
  void* block = MessageBlock(good);
  EXPECT_EQ(1, ipc.EnqueueMessage2(block, 1));
  EXPECT_TRUE(PumpUntil([&] { return recorder.messages.size() == 1; }));
  // Names are read up to their NULs, so a stored length that disagrees is no
  // reason to refuse: the message arrives as it was sent.
  Bytes oddLength = good;
  wire::Write16(oddLength.data(), wire::kSourceLength, 0);
  EXPECT_EQ(1, ipc.EnqueueMessage(MessageBlock(oddLength)));
  ASSERT_TRUE(PumpUntil([&] { return recorder.messages.size() == 2; }));
  const auto* arrived = static_cast<const uint8_t*>(recorder.messages[1]);
  // Compares the whole block, so the stored length of 0 must arrive as it is and not be corrected
  // on the way.
  EXPECT_EQ(oddLength, Bytes(arrived, arrived + oddLength.size()));
  ipc.DeleteSvcNode("alpha");
}

// WQXIPC_QUEUE_LIMIT is 64 for this test program.
TEST_F(RawTest, FullQueueRefusesAndDeleteFreesWhatWaits) {
  Recorder recorder;
  ASSERT_EQ(1, ipc.CreateSvcNode("slow", &recorder, Record));
  // Nothing pumps in this loop, so no message is delivered and the queue fills to exactly its
  // limit; the next one, with id 64, is the 65th.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(1, ipc.EnqueueMessage(MessageBlock(MessageBytes(0, "me", "slow", 1, i))));
  }
  void* refused = MessageBlock(MessageBytes(0, "me", "slow", 1, 64));
  EXPECT_EQ(0, ipc.EnqueueMessage(refused));
  ipc.FreeMessage(refused);
  // The 64 waiting are freed here; the leak check of the sanitizer build sees it.
  EXPECT_EQ(1, ipc.DeleteSvcNode("slow"));
  // The condition is never met, so this pumps for the full 100 ms and gives any wake-up still
  // pending for the deleted node the chance to reach Record.
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(recorder.messages.empty());
}

// A callback that pumps its thread's queue still gets the messages that come
// meanwhile, for itself and for another node of the same thread.
TEST_F(RawTest, NestedDeliveryWhileACallbackPumps) {
  Recorder outer, other;
  ASSERT_EQ(1, ipc.CreateSvcNode("outer", &outer, Record));
  ASSERT_EQ(1, ipc.CreateSvcNode("other", &other, Record));
  bool nestedDone = false;
  outer.onMessage = [&](Recorder* self, void* message) {
    // Message 2 comes back through this same hook while message 1 is still inside it; without this
    // test it would send and pump again.
    if (wire::Read32(message, wire::kMessageId) != 1) return;
    ASSERT_EQ(1, ipc.EnqueueMessage(MessageBlock(MessageBytes(0, "me", "outer", 1, 2))));
    ASSERT_EQ(1, ipc.EnqueueMessage(MessageBlock(MessageBytes(0, "me", "other", 1, 3))));
    nestedDone = PumpUntil([&] { return self->messages.size() == 2 && other.messages.size() == 1; });
  };
  ASSERT_EQ(1, ipc.EnqueueMessage(MessageBlock(MessageBytes(0, "me", "outer", 1, 1))));
  ASSERT_TRUE(PumpUntil([&] { return outer.messages.size() == 2; }));
  // The wait above would also be satisfied by a delivery after the callback returned; this shows
  // that both messages came while it was still pumping.
  EXPECT_TRUE(nestedDone);
  ipc.DeleteSvcNode("outer");
  ipc.DeleteSvcNode("other");
}

// A handler that blocks longer than the stall limit (300 ms in these tests)
// while its peer sends the rest of a half-read frame and one more: the bytes
// wait unread, which is no stall of the peer's, and nothing is cut or lost.
TEST_F(RawTest, AHandlerBlockingPastTheStallLimitDoesNotCutItsPeer) {
  Recorder recorder;
  // A handshake between the handler and the peer: blocking lets the peer send the rest, restSent
  // tells the handler that those bytes are on their way, so its sleep surely covers them.
  std::atomic<bool> blocking{false}, restSent{false};
  recorder.onMessage = [&](Recorder*, void* message) {
    if (wire::Read32(message, wire::kMessageId) != 1) return;
    blocking = true;
    uint64_t start = platform::MonotonicMs();
    while (!restSent && platform::MonotonicMs() - start < 10000) std::this_thread::yield();
    // Well over the 300 ms limit, so a node that judged the peer by the clock alone would cut it
    // on return.
    usleep(700 * 1000);  // without pumping
  };
  ASSERT_EQ(1, ipc.CreateSvcNode("stall", &recorder, Record));
  std::vector<std::string> sockets = folder.Sockets();
  ASSERT_EQ(1u, sockets.size());
  int fd = ConnectTo(sockets[0]);
  ASSERT_GE(fd, 0);
  Bytes first = MessageBytes(0, "me", "stall", 1, 1);
  Bytes second = MessageBytes(0, "me", "stall", 1, 2);
  Bytes third = MessageBytes(0, "me", "stall", 1, 3);
  // The first frame whole and 10 bytes of the second, less than its header: the node is left with
  // a frame begun when the handler blocks.
  Bytes head = first;
  head.insert(head.end(), second.begin(), second.begin() + 10);
  Bytes rest(second.begin() + 10, second.end());
  rest.insert(rest.end(), third.begin(), third.end());
  // Runs on its own thread because this one pumps, and so is the one blocked inside the handler.
  std::thread peer([&] {
    bool sent = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    uint64_t start = platform::MonotonicMs();
    while (sent && !blocking && platform::MonotonicMs() - start < 10000) {
      std::this_thread::yield();
    }
    sent = sent && write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    // Set even when a write failed, so the handler does not sit out its 10 seconds.
    restSent = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return recorder.messages.size() == 3; }));
  peer.join();
  ASSERT_EQ(3u, recorder.messages.size());
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, wire::Read32(recorder.messages[i], wire::kMessageId));
  }
  char byte;
  // Cleared so that an EAGAIN left by an earlier call cannot pass for this one. An open connection
  // with nothing to read gives -1 and EAGAIN.
  errno = 0;
  EXPECT_EQ(-1, recv(fd, &byte, 1, MSG_DONTWAIT));  // 0 when the node cut it
  EXPECT_EQ(EAGAIN, errno);
  close(fd);
  ipc.DeleteSvcNode("stall");
}

TEST_F(RawTest, NamesStayInsideTheFolder) {
  std::string thousand;
  while (thousand.size() < 1000) thousand += "../a/";
  thousand.resize(1000);
  std::string odd = "\x01\x7f\xff name with spaces";
  const std::string names[] = {"a/b", "../../escape", "..", ".", "/abs", thousand, odd};
  Recorder recorder;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    ASSERT_EQ(1, ipc.CreateSvcNode(name.c_str(), &recorder, Record));
    EXPECT_EQ(1, ipc.SvcNodeExists(name.c_str()));
    ASSERT_EQ(1, ipc.EnqueueMessage(MessageBlock(MessageBytes(0, "me", name, 1, 1))));
  }
  ASSERT_TRUE(PumpUntil([&] { return recorder.messages.size() == std::size(names); }));
  // Relies on messages to different nodes of one thread arriving in the order they were sent, and
  // on the full name surviving, however its files are called.
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(names[i], Target(recorder.messages[i]));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
    ++files;
    EXPECT_FALSE(entry.is_directory());
    // Holds for the name of 1000 characters as well, so file names cannot simply repeat node
    // names.
    EXPECT_LT(entry.path().filename().string().size(), 80u);
  }
  // Two files for each of the 7 names, 14 in all: two names sharing files, or files made outside
  // the folder, would lower the count.
  EXPECT_EQ(2 * std::size(names), files);
  for (const std::string& name : names) EXPECT_EQ(1, ipc.DeleteSvcNode(name.c_str()));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST_F(RawTest, UnsafeFoldersAreRefused) {
  Recorder recorder;
  std::string base = folder.path;
  struct Case {
    const char* what;
    std::string path;
    // Makes the folder at the given path. The modes are set by chmod after mkdir, because the
    // umask would strip bits from the mode given to mkdir.
    std::function<void(const std::string&)> make;
    // Giving a folder to another user takes root, so the case is passed over for anyone else.
    bool rootOnly;
  } cases[] = {
      {"writable by everyone", base + "/open", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0777); }, false},
      {"writable by others alone", base + "/others", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0703); }, false},
      {"writable by the group", base + "/group", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0770); }, false},
      {"owned by another user", base + "/theirs", [](const std::string& p) { mkdir(p.c_str(), 0700); EXPECT_EQ(0, chown(p.c_str(), 65534, 65534)); }, true},
      {"a symbolic link", base + "/link", [&](const std::string& p) { mkdir((base + "/real").c_str(), 0700); symlink((base + "/real").c_str(), p.c_str()); }, false},
      {"a file", base + "/file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
      {"under a missing folder", base + "/missing/deeper", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) continue;
    c.make(c.path);
    // Takes effect at the next call: the library follows the variable as it changes, not only as
    // it stood at the start.
    setenv("WQXIPC_DIR", c.path.c_str(), 1);
    EXPECT_EQ(0, ipc.CreateSvcNode("alpha", &recorder, Record));
    EXPECT_EQ(0, ipc.SvcNodeExists("alpha"));
    void* block = MessageBlock(MessageBytes(0, "me", "elsewhere", 1, 1));
    EXPECT_EQ(0, ipc.EnqueueMessage(block));
    ipc.FreeMessage(block);
  }
  // A missing folder is made, for this user alone.
  std::string fresh = base + "/fresh";
  // Its parent exists, unlike that of the "missing/deeper" case: only the last level of the path
  // is created.
  setenv("WQXIPC_DIR", fresh.c_str(), 1);
  ASSERT_EQ(1, ipc.CreateSvcNode("alpha", &recorder, Record));
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(geteuid(), st.st_uid);
  ipc.DeleteSvcNode("alpha");
}

TEST_F(RawTest, QueriesAndSettings) {
  EXPECT_EQ(1, ipc.InitApplication());
  EXPECT_EQ(1500u, ipc.GetGlobalTimeout("any", 1500));
  // A value set here wins over the default passed by the caller; setting 0 lifts it, and the
  // caller's 1500 counts again.
  ipc.SetGlobalTimeout(700);
  EXPECT_EQ(700u, ipc.GetGlobalTimeout("any", 1500));
  ipc.SetGlobalTimeout(0);
  EXPECT_EQ(1500u, ipc.GetGlobalTimeout("any", 1500));

  std::string original = ipc.LocalSysName();
  EXPECT_FALSE(original.empty());
  Recorder recorder;
  ASSERT_EQ(1, ipc.CreateSvcNode("alpha", &recorder, Record));
  ipc.SetLocalSysName("Alias");
  EXPECT_STREQ("Alias", ipc.LocalSysName());
  // The node registered before the change answers under the new system name at once, and the name
  // is matched without regard to case.
  EXPECT_EQ(1, ipc.SvcNodeExists("alpha::alias"));
  EXPECT_EQ(0, ipc.SvcNodeExists(("alpha::" + original).c_str()));
  void* block = MessageBlock(MessageBytes(0, "me", "alpha::ALIAS", 1, 1));
  EXPECT_EQ(1, ipc.EnqueueMessage(block));
  // Null brings the original name back. The message sent to the alias is still waiting at this
  // point and is delivered all the same: its target was judged when it was enqueued.
  ipc.SetLocalSysName(nullptr);
  EXPECT_EQ(original, ipc.LocalSysName());
  EXPECT_TRUE(PumpUntil([&] { return recorder.messages.size() == 1; }));
  ipc.DeleteSvcNode("alpha");

  const uint8_t* address = ipc.Queue32LocalMACAddr();
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(address, ipc.Queue32LocalMACAddr());
  // The address fills 6 of 8 bytes, and the last two are zero.
  EXPECT_EQ(0, address[6]);
  EXPECT_EQ(0, address[7]);
  EXPECT_NE(0u, ipc.QXLocalUniqueID());
  // A second process must report the same id, so it cannot be something drawn anew by each
  // process.
  Child other({"identity"});
  EXPECT_EQ(std::to_string(ipc.QXLocalUniqueID()), other.ReadLine());
  EXPECT_EQ(1, ipc.TermApplication());
}

}  // namespace
}  // namespace ipctest
