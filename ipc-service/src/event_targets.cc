#include "event_targets.h"

#include "local_nodes.h"

#include <mutex>
#include <unordered_map>

namespace wqxipc {
namespace {

struct TargetTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<EventTarget>> targets;
  uint64_t nextId = 1;
};

// Never destroyed: deliveries and the writer thread may outlive static
// destruction at process exit.
TargetTable& Table() {
  static TargetTable* table = new TargetTable;
  return *table;
}

}  // namespace

uint64_t AddTarget(std::shared_ptr<EventTarget> target) {
  TargetTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  uint64_t id = table.nextId++;
  table.targets.emplace(id, std::move(target));
  return id;
}

void RemoveTarget(uint64_t id) {
  std::shared_ptr<EventTarget> doomed;  // destroyed outside the lock
  TargetTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  auto it = table.targets.find(id);
  if (it == table.targets.end()) return;
  doomed = std::move(it->second);
  table.targets.erase(it);
}

void OnQueueEvent(void* context, uint32_t events) {
  // A delivery inside a handler: the handler pumps messages.
  ReleaseHeldDelivery();
  std::shared_ptr<EventTarget> target;
  {
    TargetTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.targets.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
    if (it == table.targets.end()) return;
    target = it->second;
  }
  target->OnEvent(events);
}

}  // namespace wqxipc
