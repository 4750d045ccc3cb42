#pragma once

#include <cstdint>
#include <memory>

// Whatever the library watches on a thread queue (a socket, a wake-up
// descriptor, a timer) is an EventTarget in one process-wide table. The
// queue's callback carries only the target's id, so a delivery that comes
// after its target was removed finds nothing and does nothing, whatever
// thread removed it.
namespace wqxipc {

class EventTarget {
 public:
  virtual ~EventTarget() = default;
  // Runs on the thread whose queue watches the target.
  virtual void OnEvent(uint32_t events) = 0;
};

// Puts target in the table; the table keeps it alive until RemoveTarget.
uint64_t AddTarget(std::shared_ptr<EventTarget> target);
void RemoveTarget(uint64_t id);

// The callback to give the thread queue, with ContextOf(id) as its context.
void OnQueueEvent(void* context, uint32_t events);
inline void* ContextOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

}  // namespace wqxipc
