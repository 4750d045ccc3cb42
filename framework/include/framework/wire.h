#pragma once

#include <cstdint>

// The layout itself (offsets, byte helpers, MessageKind, the check) is the
// wire library's; here are the framework's builders and its form of the check.
#include "wire/wire.h"

// Lays out a message in a block from the IPC library's AllocateMessage.
// A null name is written as the NUL alone. Returns null, without asking for a
// block, when the names or the size table do not fit the 16-bit offsets, and
// null when no block is given. The caller owns the message.
void* LayoutMessage(MessageKind kind, const char* sourceName, const char* targetName,
                    uint32_t codeOrStatus, uint32_t messageId, uint32_t itemCount,
                    const uint32_t* itemSizes, void* const* itemData);

// wire::CheckMessage of a message whose first totalLength bytes are readable,
// its own totalLength taken as that length. Returns 1 when it may be read, 0
// when not (and for null).
int CheckMessage(const void* message);

// Composes the automatic AuthorizationReply to an AuthorizationRequest: names
// swapped (copied by length), status 0, the request's messageId, no items.
// Null when the request's names do not lie inside it or no block is given.
void* ComposeAuthorizationReply(const void* request);
