#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// A first-in first-out queue on a ring that keeps its room: once it has held
// n items, pushing and popping up to n of them allocates nothing, where a
// std::deque gives back and takes a block every few hundred bytes that pass
// through it. For the queues that every message goes through.
namespace platform {

template <typename T>
class Fifo {
 public:
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  T& front() { return slots[head]; }

  void push_back(T item) {
    if (count == slots.size()) Grow();
    slots[(head + count) & (slots.size() - 1)] = std::move(item);
    ++count;
  }
  // The slot is emptied (a held reference goes with it); its room stays.
  void pop_front() {
    slots[head] = T{};
    head = (head + 1) & (slots.size() - 1);
    --count;
  }
  // Takes out the first item; the queue must not be empty.
  T take_front() {
    T item = std::move(slots[head]);
    pop_front();
    return item;
  }
  void clear() {
    while (count > 0) pop_front();
    head = 0;
  }
  // Calls f with each item, first to last.
  template <typename F>
  void for_each(F&& f) {
    for (size_t i = 0; i < count; ++i) f(slots[(head + i) & (slots.size() - 1)]);
  }
  void swap(Fifo& other) {
    slots.swap(other.slots);
    std::swap(head, other.head);
    std::swap(count, other.count);
  }

 private:
  // Room for twice as many, the items moved to its start in order; the size
  // stays a power of two so that a position wraps with a mask.
  void Grow() {
    std::vector<T> larger(slots.empty() ? 8 : slots.size() * 2);
    for (size_t i = 0; i < count; ++i) larger[i] = std::move(slots[(head + i) & (slots.size() - 1)]);
    slots.swap(larger);
    head = 0;
  }

  std::vector<T> slots;
  size_t head = 0;
  size_t count = 0;
};

}  // namespace platform
