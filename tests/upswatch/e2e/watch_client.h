#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_queue.h"

// A client of the UPSWatch node inside the test process: a real service node
// on a thread of its own, running its message loop, that sends requests for
// the test thread and answers the notifications it is sent, recording each.
namespace watchtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One UPS's record of a reply or a notification.
struct Record {
  std::string key;  // the "ups" field
  Fields fields;    // the fields after it, in order

  // The value of the first field of that name; "" when absent.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  // The variables ("var:NAME=VALUE"), without the prefix, in order.
  Fields Variables() const;
  std::string Variable(const std::string& name) const { return Get("var:" + name); }
};

// An event record of a reply or notification: "event=SEQ", then its fields.
struct EventRecord {
  uint64_t seq = 0;
  Fields fields;  // time_ms, ups, kind, detail
  std::string Get(const std::string& name) const;
};

// Items read as fields: those outside records (before the first, or after an
// event record's own fields, like "next"), the UPS records (from a "ups"
// field to the next record) and the event records (from an "event" field
// over its time_ms, ups, kind and detail). wellFormed is false when any item
// is not a field.
struct Message {
  Fields head;
  std::vector<Record> records;
  std::vector<EventRecord> events;
  bool wellFormed = true;

  const Record* Find(const std::string& key) const;
  std::vector<std::string> Keys() const;
  std::string Head(const std::string& name) const;
};
Message ReadMessage(const std::vector<std::string>& items);

struct Reply {
  uint32_t status = 0;
  std::vector<std::string> items;
  uint64_t elapsedMs = 0;
  Message Read() const { return ReadMessage(items); }
};

struct Notification {
  uint64_t seq = 0;  // 0 when missing or not a number
  bool full = false;
  std::string source;  // the node that sent it
  Message body;
  uint64_t atMs = 0;  // when it arrived (e2e::NowMs)
};

class WatchClient {
 public:
  // Registers a node of that name in the folder that WQXIPC_DIR names now.
  explicit WatchClient(std::string name);
  WatchClient(const WatchClient&) = delete;
  WatchClient& operator=(const WatchClient&) = delete;
  // Ends the loop and destroys the node on its thread; held notifications
  // are dropped unanswered.
  ~WatchClient();

  bool Registered() const { return registered; }
  const std::string& Name() const { return name; }

  // Sends a request to UPSWatch and waits for its outcome (a reply, or the
  // framework's StatusSendFailed / StatusTimedOut). Any thread may call it,
  // but not after Unregister.
  Reply Ask(uint32_t code, const std::vector<std::string>& items = {},
            uint32_t timeoutMs = 10000);
  // Ask with raw item bytes (a NUL inside, an empty item).
  Reply AskRaw(uint32_t code, const std::vector<std::string>& items, uint32_t timeoutMs = 10000);

  // What notifications get as their reply status from now on.
  void AnswerWith(uint32_t status);
  // While holding, notifications are recorded but their replies deferred.
  void Hold(bool on);
  size_t HeldCount();
  // Answers every held notification (status 0), on the node's thread.
  void ReleaseHeld();
  // Deletes the node's registration, on its thread.
  void Unregister();

  std::vector<Notification> Notifications();
  size_t NotificationCount();
  // Waits until done(notifications) holds, at most limitMs; false otherwise.
  bool WaitFor(const std::function<bool(const std::vector<Notification>&)>& done,
               uint32_t limitMs);
  bool WaitForCount(size_t count, uint32_t limitMs);

 private:
  class Node;
  friend class Node;

  void Loop();
  // Runs work on the node's thread and waits for it.
  void OnNodeThread(std::function<void()> work);

  const std::string name;
  std::thread thread;
  platform::ThreadId threadId = 0;
  Node* node = nullptr;  // the node thread's; valid while the loop runs
  bool registered = false;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  bool started = false;
  std::vector<Notification> notifications;
  uint32_t answerStatus = 0;
  bool holding = false;
  size_t heldCount = 0;
};

}  // namespace watchtest
