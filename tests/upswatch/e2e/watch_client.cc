#include "watch_client.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "framework/command.h"
#include "framework/semaphores.h"
#include "framework/service_node.h"
#include "process.h"
#include "upswatch/protocol.h"

namespace watchtest {

std::string Record::Get(const std::string& name) const {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return "";
}

bool Record::Has(const std::string& name) const {
  for (const auto& entry : fields) {
    if (entry.first == name) return true;
  }
  return false;
}

Fields Record::Variables() const {
  Fields variables;
  const std::string prefix(upswatch::kVariablePrefix);
  for (const auto& [field, value] : fields) {
    if (field.rfind(prefix, 0) == 0) variables.emplace_back(field.substr(prefix.size()), value);
  }
  return variables;
}

const Record* Message::Find(const std::string& key) const {
  for (const Record& record : records) {
    if (record.key == key) return &record;
  }
  return nullptr;
}

std::vector<std::string> Message::Keys() const {
  std::vector<std::string> keys;
  for (const Record& record : records) keys.push_back(record.key);
  return keys;
}

std::string Message::Head(const std::string& name) const {
  for (const auto& [field, value] : head) {
    if (field == name) return value;
  }
  return "";
}

std::string EventRecord::Get(const std::string& name) const {
  for (const auto& field : fields) {
    if (field.first == name) return field.second;
  }
  return "";
}

Message ReadMessage(const std::vector<std::string>& items) {
  Message message;
  enum { kOutside, kInRecord, kInEvent } where = kOutside;
  for (const std::string& item : items) {
    upswatch::Field field;
    if (!upswatch::ParseField(item.data(), static_cast<uint32_t>(item.size()), &field)) {
      message.wellFormed = false;
      continue;
    }
    std::string name(field.name), value(field.value);
    if (where == kInEvent) {
      EventRecord& event = message.events.back();
      const bool own = name == upswatch::kFieldTimeMs || name == upswatch::kFieldKind ||
                       name == upswatch::kFieldDetail || name == upswatch::kFieldDurable ||
                       (name == upswatch::kFieldUps &&
                        std::none_of(event.fields.begin(), event.fields.end(),
                                     [](const auto& f) { return f.first == "ups"; }));
      if (own) {
        event.fields.emplace_back(name, value);
        continue;
      }
      where = kOutside;
    }
    if (name == upswatch::kFieldEvent) {
      message.events.push_back(EventRecord{std::strtoull(value.c_str(), nullptr, 10), {}});
      where = kInEvent;
    } else if (name == upswatch::kFieldUps) {
      message.records.push_back(Record{value, {}});
      where = kInRecord;
    } else if (where == kOutside) {
      message.head.emplace_back(name, value);
    } else {
      message.records.back().fields.emplace_back(name, value);
    }
  }
  return message;
}

namespace {

std::vector<std::string> RequestItems(const Command& command) {
  std::vector<std::string> items;
  for (uint32_t i = 0; i < command.requestCount; ++i) {
    const char* data = static_cast<const char*>(command.RequestData(i));
    items.emplace_back(data != nullptr ? data : "", data != nullptr ? command.RequestSize(i) : 0);
  }
  return items;
}

std::vector<std::string> ReplyItems(const Command& command) {
  std::vector<std::string> items;
  for (uint32_t i = 0; i < command.replyCount; ++i) {
    const char* data = static_cast<const char*>(command.ReplyData(i));
    items.emplace_back(data != nullptr ? data : "", data != nullptr ? command.ReplySize(i) : 0);
  }
  return items;
}

// Takes the wake messages that finished requests leave on the asking thread.
void DrainOwnQueue() {
  platform::ThreadMessage msg;
  while (platform::WaitMessage(&msg, 0) == 1) platform::DispatchMessage(&msg);
}

struct Work {
  std::function<void()> run;
  std::promise<void> done;
};

void RunWork(void* context, uint32_t events) {
  auto* work = static_cast<Work*>(context);
  if ((events & platform::kTaskDropped) == 0) work->run();
  work->done.set_value();
}

}  // namespace

class WatchClient::Node : public ServiceNode {
 public:
  Node(const char* nodeName, WatchClient* owner) : ServiceNode(nodeName, 0), owner(owner) {}
  ~Node() override {
    for (Command* command : held) delete command;
  }

  int OnCommand(Command* command) override {
    if (command->code != upswatch::WatchNotifyCommand) {
      command->SetStatus(upswatch::kWatchUnknownCommand);
      return 1;
    }
    Notification notification;
    notification.body = ReadMessage(RequestItems(*command));
    uint64_t seq = 0;
    if (upswatch::ParseDecimal(notification.body.Head(std::string(upswatch::kFieldSequence)),
                               UINT64_MAX, &seq)) {
      notification.seq = seq;
    }
    notification.full = notification.body.Head(std::string(upswatch::kFieldFull)) == "1";
    // A parsed request names its sender as the target: the reply's.
    if (command->TargetName() != nullptr) notification.source = command->TargetName();
    notification.atMs = e2e::NowMs();
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->notifications.push_back(std::move(notification));
    if (owner->holding) {
      command->flags |= FlagDeferReply;
      held.push_back(command);
      ++owner->heldCount;
    } else {
      command->SetStatus(owner->answerStatus);
    }
    owner->changed.notify_all();
    return 1;
  }

  // Node thread only.
  void ReleaseHeld() {
    std::vector<Command*> answering;
    answering.swap(held);
    for (Command* command : answering) {
      command->SetStatus(upswatch::kWatchOk);
      if (SendReply(command) == 0) delete command;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->heldCount = 0;
  }

 private:
  WatchClient* const owner;
  std::vector<Command*> held;  // node thread only
};

WatchClient::WatchClient(std::string nodeName) : name(std::move(nodeName)) {
  thread = std::thread([this] { Loop(); });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return started; });
}

WatchClient::~WatchClient() {
  if (threadId != 0) {
    platform::PostTask(
        threadId, [](void*, uint32_t events) {
          if ((events & platform::kTaskDropped) == 0) platform::PostQuitMessage(0);
        },
        nullptr);
  }
  thread.join();
}

void WatchClient::Loop() {
  platform::EnsureThreadQueue();
  auto* made = new Node(name.c_str(), this);
  const bool ok = made->IsRegistered() != 0;
  if (!ok) {
    delete made;
    made = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    threadId = platform::CurrentThreadId();
    node = made;
    registered = ok;
    started = true;
  }
  changed.notify_all();
  if (made == nullptr) return;
  made->Run();
  delete made;
}

void WatchClient::OnNodeThread(std::function<void()> work) {
  auto* task = new Work{std::move(work), {}};
  std::future<void> done = task->done.get_future();
  if (platform::PostTask(threadId, RunWork, task)) {
    done.wait();
  }
  delete task;
}

Reply WatchClient::Ask(uint32_t code, const std::vector<std::string>& items, uint32_t timeoutMs) {
  return AskRaw(code, items, timeoutMs);
}

Reply WatchClient::AskRaw(uint32_t code, const std::vector<std::string>& items,
                          uint32_t timeoutMs) {
  Reply reply;
  if (!registered) {
    reply.status = StatusSendFailed;
    return reply;
  }
  Command request(code);
  request.SetTargetName(upswatch::kNodeName);
  request.SetTimeoutMs(timeoutMs);
  for (const std::string& item : items) {
    request.AddRequestData(item.data(), static_cast<uint32_t>(item.size()));
  }
  EventSemaphore done;
  const uint64_t start = e2e::NowMs();
  // The reply arrives on the node's thread, which completes the request and
  // sets the event.
  node->SendCommandWithEvent(&request, &done);
  reply.elapsedMs = e2e::NowMs() - start;
  reply.status = request.status;
  reply.items = ReplyItems(request);
  DrainOwnQueue();
  return reply;
}

void WatchClient::AnswerWith(uint32_t status) {
  std::lock_guard<std::mutex> lock(mutex);
  answerStatus = status;
}

void WatchClient::Hold(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  holding = on;
}

size_t WatchClient::HeldCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return heldCount;
}

void WatchClient::ReleaseHeld() {
  OnNodeThread([this] { node->ReleaseHeld(); });
}

void WatchClient::Unregister() {
  OnNodeThread([this] { node->Unregister(); });
}

std::vector<Notification> WatchClient::Notifications() {
  std::lock_guard<std::mutex> lock(mutex);
  return notifications;
}

size_t WatchClient::NotificationCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return notifications.size();
}

bool WatchClient::WaitFor(const std::function<bool(const std::vector<Notification>&)>& done,
                          uint32_t limitMs) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                          [&] { return done(notifications); });
}

bool WatchClient::WaitForCount(size_t count, uint32_t limitMs) {
  return WaitFor([count](const std::vector<Notification>& got) { return got.size() >= count; },
                 limitMs);
}

}  // namespace watchtest
