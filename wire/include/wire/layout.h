#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/wire.h"

// The one way a message is laid out: header, source name, target name, size
// table, items, back to back from the header on. Whoever writes a message
// (the framework's builders, the IPC library's copy for another machine)
// plans it here and fills in the size table and the items itself.
namespace wire {

// Where the regions of a planned message start, and its whole length.
struct Layout {
  uint32_t sourceLength = 0;  // with its NUL
  uint32_t targetLength = 0;  // with its NUL
  uint32_t itemCount = 0;
  uint16_t targetOffset = 0;
  uint16_t sizeTableOffset = 0;
  uint16_t dataOffset = 0;
  uint32_t total = 0;
};

// Plans a message with names of sourceBytes and targetBytes (NULs not
// counted) and itemCount items of dataBytes in all. True with *layout
// filled; false, *layout untouched, when a name is longer than kMaxNameBytes,
// the header, names and size table end past kMaxDataOffset, or the whole
// message does not fit the 32-bit totalLength.
bool PlanLayout(uint64_t sourceBytes, uint64_t targetBytes, uint64_t itemCount,
                uint64_t dataBytes, Layout* layout);

// Writes the header of a planned message and its two names into message,
// which holds layout.total bytes. A null name is written as the NUL alone;
// a name otherwise holds as many bytes as were planned. headerLength is 32
// and reserved 0. The size table (at layout.sizeTableOffset) and the items
// (from layout.dataOffset) are left to the caller.
void WriteHeading(uint8_t* message, const Layout& layout, MessageKind kind,
                  uint32_t codeOrStatus, uint32_t messageId, const char* sourceName,
                  const char* targetName);

}  // namespace wire
