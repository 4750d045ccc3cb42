#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/library.h"

// Tables of a library's entries looked up by name: each row names an entry
// and the function pointer that receives its address, and ResolveEntries
// fills them all in one pass.
//
//   const LibraryEntry entries[] = {
//       LIBRARY_ENTRY(functions.PwrGet, PwrGet),         // type checked, required
//       OptionalEntry("PwrSet", &functions.PwrSet),
//   };
//   if (ResolveEntries(module, entries, kResolveAll) == 0) ...

// One row: the entry's name, the slot (a function pointer) and whether the
// table is complete without it.
struct LibraryEntry {
  const char* name;
  void* slot;
  void (*store)(void* slot, void* address);
  int32_t required;
};

// Writes the address, as the slot's own function type, into the slot.
template <typename Fn>
void StoreLibraryEntry(void* slot, void* address) {
  *static_cast<Fn*>(slot) = reinterpret_cast<Fn>(address);
}

template <typename Fn>
constexpr LibraryEntry RequiredEntry(const char* name, Fn* slot) {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>,
                "the slot of an entry is a function pointer");
  return {name, slot, &StoreLibraryEntry<Fn>, 1};
}

template <typename Fn>
constexpr LibraryEntry OptionalEntry(const char* name, Fn* slot) {
  LibraryEntry entry = RequiredEntry(name, slot);
  entry.required = 0;
  return entry;
}

// A required entry that the library's header declares: the name is spelled
// once, and a slot whose type is not a pointer to that declaration does not
// compile.
#define LIBRARY_ENTRY(slot, entry) RequiredEntry<decltype(&entry)>(#entry, &(slot))
#define OPTIONAL_LIBRARY_ENTRY(slot, entry) OptionalEntry<decltype(&entry)>(#entry, &(slot))

// What ResolveEntries does at a required entry that is missing.
constexpr int32_t kResolveAll = 0;      // goes on, so every other slot is filled
constexpr int32_t kStopAtMissing = 1;   // stops there; the slots after it stay as they were

// Looks the entries up in module in table order and writes each address into
// its slot, null when the entry is missing (a null module finds nothing). 1
// when every required entry was found, else 0 and, when missing is not null,
// the name of the first required entry not found.
inline int ResolveEntries(platform::ModuleHandle module, const LibraryEntry* entries,
                          size_t count, int32_t onMissing, const char** missing = nullptr) {
  int complete = 1;
  for (size_t i = 0; i < count; ++i) {
    void* address = platform::FindSymbol(module, entries[i].name);
    entries[i].store(entries[i].slot, address);
    if (address != nullptr || entries[i].required == 0) continue;
    if (complete != 0 && missing != nullptr) *missing = entries[i].name;
    complete = 0;
    if (onMissing == kStopAtMissing) break;
  }
  return complete;
}

template <size_t N>
int ResolveEntries(platform::ModuleHandle module, const LibraryEntry (&entries)[N],
                   int32_t onMissing, const char** missing = nullptr) {
  return ResolveEntries(module, entries, N, onMissing, missing);
}
