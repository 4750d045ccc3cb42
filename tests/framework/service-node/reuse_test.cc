// What a node keeps from one request for the next (its spare pending record
// and its spare incoming Command) must never carry anything over: a late
// reply does not find a reused record, a served request leaves nothing to the
// next, a Command a handler still holds is never handed out again, and
// records freed on another thread are reused soundly.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "node_test_support.h"

namespace nodetest {
namespace {

class ReuseNode : public ServiceNode {
 public:
  ReuseNode() : ServiceNode("Svc", 0) {}
  int OnCommand(Command* command) override { return handler ? handler(command) : 1; }
  std::function<int(Command*)> handler;
};

using ReuseTest = NodeTest;

std::string Item(const Command& command, uint32_t index, bool reply) {
  const void* data = reply ? command.ReplyData(index) : command.RequestData(index);
  uint32_t size = reply ? command.ReplySize(index) : command.RequestSize(index);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

TEST_F(ReuseTest, LateReplyIsNotMatchedToTheRequestThatReusedItsRecord) {
  ReuseNode node;
  RecordingCommand first("first", "Other");
  first.SetTimeoutMs(10);
  node.PostCommand(&first, 0, 0);
  PendingRequest* firstRecord = node.pendingHead;
  IpcDoubleTick("Svc", 11);
  ASSERT_EQ(first.completions, 1);
  ASSERT_EQ(first.statusAtCompletion, StatusTimedOut);

  RecordingCommand second("second", "Other");
  node.PostCommand(&second, 0, 0);
  // The case only means something when the record was indeed reused.
  ASSERT_EQ(node.pendingHead, firstRecord);

  // The first request's reply, late: refused and freed (the fixture checks
  // that no block is left), and neither command completes again.
  IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(0), 5, {"late"}), 0);
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(first.status, StatusTimedOut);
  EXPECT_EQ(second.completions, 0);
  EXPECT_EQ(node.pendingHead, firstRecord);

  IpcDoubleDeliver("Svc", MakeReplyTo(IpcDoubleEnqueued(1), 6, {"on time"}), 0);
  EXPECT_EQ(second.completions, 1);
  EXPECT_EQ(second.statusAtCompletion, 6u);
  ASSERT_EQ(second.replyCount, 1u);
  EXPECT_EQ(Item(second, 0, true), "on time");
  EXPECT_EQ(node.pendingHead, nullptr);
}

// Each request is served after one whose handler changed everything it
// could; the next handler must see only its own request, as a new Command
// holds it.
TEST_F(ReuseTest, EachServedRequestStartsFromAFreshCommand) {
  struct Row {
    const char* source;
    std::vector<std::string> items;
  };
  const std::string longName(70, 'n');
  const std::string large(3000, 'L');
  const Row rows[] = {
      {"Client", {"one", "two"}},
      {longName.c_str(), {large, "after large"}},
      {"C", {}},
      {"Client", std::vector<std::string>(20, "many")},  // past the first 16 entries
      {longName.c_str(), {"x"}},
  };
  ReuseNode node;
  std::vector<std::string> problems;
  size_t served = 0;
  node.handler = [&](Command* command) {
    const Row& row = rows[served];
    // What a new Command holds once the request is parsed into it.
    if (command->status != 0 || command->replyCount != 0 || command->flags != 0 ||
        command->TimeoutMs() != 15000 || command->requestCount != row.items.size() ||
        std::string(command->TargetName()) != row.source ||
        std::string(command->SourceName()) != "Svc") {
      problems.push_back("row " + std::to_string(served) + " did not start fresh");
    }
    for (uint32_t i = 0; i < command->requestCount; ++i) {
      if (Item(*command, i, false) != row.items[i]) {
        problems.push_back("row " + std::to_string(served) + " item " + std::to_string(i));
      }
    }
    // Leave as much behind as a handler can.
    command->SetStatus(100 + static_cast<uint32_t>(served));
    command->SetTimeoutMs(1);
    command->flags |= FlagReleaseRequestData;
    if (command->requestCount != 0) std::free(command->TakeRequestData(0, nullptr));
    for (int i = 0; i < 18; ++i) command->AddReplyData("rep", 3);
    command->AddReplyData(large.data(), static_cast<uint32_t>(large.size()));
    ++served;
    return 1;
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    uint32_t id = 0;
    IpcDoubleDeliver("Svc", MakeRequest(rows[i].source, "Svc", 0x42, rows[i].items, &id), 0);
    ASSERT_EQ(IpcDoubleEnqueuedCount(), static_cast<int>(i + 1));
    Decoded reply = Sent(static_cast<int>(i));
    EXPECT_EQ(reply.messageId, id);
    EXPECT_EQ(reply.codeOrStatus, 100 + i);
    EXPECT_EQ(reply.target, rows[i].source);
    ASSERT_EQ(reply.items.size(), 19u);
    EXPECT_EQ(reply.items[0], "rep");
    EXPECT_EQ(reply.items[18], large);
  }
  EXPECT_EQ(served, std::size(rows));
  EXPECT_EQ(problems, std::vector<std::string>{});
}

TEST_F(ReuseTest, CommandHeldByItsHandlerIsNotHandedToTheNextRequest) {
  ReuseNode node;
  Command* kept = nullptr;
  std::vector<Command*> seen;
  node.handler = [&](Command* command) {
    seen.push_back(command);
    if (kept == nullptr) {
      command->flags |= FlagDeferReply;
      kept = command;
    } else {
      command->AddReplyData("now", 3);
    }
    return 1;
  };
  uint32_t keptId = 0;
  IpcDoubleDeliver("Svc", MakeRequest("Client", "Svc", 1, {"kept item"}, &keptId), 0);
  ASSERT_NE(kept, nullptr);
  for (int i = 0; i < 3; ++i) {
    IpcDoubleDeliver("Svc", MakeRequest("Other", "Svc", 2, {"other item"}), 0);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], kept);
  // The held Command still has its own request, untouched by the others.
  ASSERT_EQ(kept->requestCount, 1u);
  EXPECT_EQ(Item(*kept, 0, false), "kept item");
  EXPECT_EQ(std::string(kept->TargetName()), "Client");
  EXPECT_EQ(kept->code, 1u);

  kept->AddReplyData("later", 5);
  EXPECT_EQ(node.SendReply(kept), 1);
  ASSERT_EQ(IpcDoubleEnqueuedCount(), 4);
  Decoded late = Sent(3);
  EXPECT_EQ(late.messageId, keptId);
  EXPECT_EQ(late.target, "Client");
  EXPECT_EQ(late.items, std::vector<std::string>{"later"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sent(i).items, std::vector<std::string>{"now"});
}

// A request that checks its own reply when it completes and counts itself.
class CheckedCommand : public Command {
 public:
  CheckedCommand(uint32_t serial, std::atomic<int>* done, std::atomic<int>* wrong)
      : Command(0x300), serial(serial), done(done), wrong(wrong) {
    SetTargetName("Other");
    std::string item = std::to_string(serial);
    AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  void OnComplete() override {
    std::string expected = std::to_string(serial);
    if (status != serial + 1 || replyCount != 1 ||
        std::string(static_cast<const char*>(ReplyData(0)), ReplySize(0)) != expected) {
      wrong->fetch_add(1);
    }
    done->fetch_add(1);
  }
  uint32_t serial;
  std::atomic<int>* done;
  std::atomic<int>* wrong;
};

// Requests posted on one thread and answered on another: records are taken
// on the first and given back on the second, and the commands (deleted at
// completion) are freed there.
TEST_F(ReuseTest, RequestsAnsweredOnAnotherThreadEachCompleteWithTheirOwnReply) {
  constexpr int kRequests = 2000;
  ReuseNode node;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<void*> replies;
  struct Context {
    std::mutex* mutex;
    std::condition_variable* ready;
    std::deque<void*>* replies;
  } context{&mutex, &ready, &replies};
  // Each accepted request is answered with its own item, status one above it.
  IpcDoubleDiscardAccepted(1);
  IpcDoubleSetEnqueueHook(
      [](void* request, void* raw) {
        auto* c = static_cast<Context*>(raw);
        Decoded decoded = Decode(request);
        uint32_t status = static_cast<uint32_t>(std::stoul(decoded.items.at(0))) + 1;
        void* reply = MakeReplyTo(request, status, {decoded.items[0]});
        {
          std::lock_guard<std::mutex> lock(*c->mutex);
          c->replies->push_back(reply);
        }
        c->ready->notify_one();
      },
      &context);

  std::atomic<int> done{0}, wrong{0};
  std::thread answerer([&] {
    for (int answered = 0; answered < kRequests; ++answered) {
      void* reply;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !replies.empty(); });
        reply = replies.front();
        replies.pop_front();
      }
      IpcDoubleDeliver("Svc", reply, 0);
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    node.PostCommand(new CheckedCommand(static_cast<uint32_t>(i), &done, &wrong), 1, 0);
  }
  answerer.join();
  IpcDoubleSetEnqueueHook(nullptr, nullptr);
  IpcDoubleDiscardAccepted(0);
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(node.pendingHead, nullptr);
}

}  // namespace
}  // namespace nodetest
