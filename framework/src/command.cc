#include "framework/command.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/wire.h"

// The inline storage of a Command, for the helpers below.
struct CommandParts {
  static Command::InlineSide& Request(Command* c) { return c->requestInline; }
  static Command::InlineSide& Reply(Command* c) { return c->replyInline; }
  static char* SourceInline(Command* c) { return c->sourceInline; }
  static char* TargetInline(Command* c) { return c->targetInline; }
};

namespace {

// Requests may be built on any thread that sends, and a reply is paired with
// its request by id alone, so taking an id is one indivisible step.
std::atomic<uint32_t> nextMessageId{0};

constexpr uint32_t kRoomStep = Command::kInlineEntries;
constexpr uint32_t kMaxItems = 0xFFFF;  // itemCount is a 16-bit field
constexpr uint32_t kItemAlign = 16;     // as malloc aligns, so items may hold any type

// The room of a side's arrays: always at least one free entry.
uint32_t RoomFor(uint32_t count) { return kRoomStep * (count / kRoomStep + 1); }

// One side of a Command: its count, its two arrays, which always have the
// same room, and its inline storage. The arrays are the inline ones while
// the side has room for 16, heap ones beyond.
struct Side {
  uint32_t& count;
  uint32_t*& sizes;
  void**& data;
  Command::InlineSide& store;
};

bool HasInlineArrays(Side side) { return side.sizes == side.store.sizes; }

bool AllocateArrays(uint32_t room, uint32_t** sizes, void*** data) {
  *sizes = new (std::nothrow) uint32_t[room];
  *data = new (std::nothrow) void*[room];
  if (*sizes != nullptr && *data != nullptr) return true;
  delete[] *sizes;
  delete[] *data;
  *sizes = nullptr;
  *data = nullptr;
  return false;
}

// Frees heap arrays; the side has the inline ones (room for 16) afterwards.
void ReleaseArrays(Side side) {
  if (!HasInlineArrays(side)) {
    delete[] side.sizes;
    delete[] side.data;
  }
  side.sizes = side.store.sizes;
  side.data = side.store.data;
}

bool IsInlineItem(const Command::InlineSide& store, const void* buffer) {
  auto at = reinterpret_cast<uintptr_t>(buffer);
  auto begin = reinterpret_cast<uintptr_t>(store.bytes);
  return at >= begin && at < begin + sizeof store.bytes;
}

// Only a buffer of the heap is freed; inline bytes go back when the side is
// cleared.
void FreeItem(Side side, void* buffer) {
  if (!IsInlineItem(side.store, buffer)) std::free(buffer);
}

void FreeItems(Side side) {
  for (uint32_t i = 0; i < side.count; ++i) FreeItem(side, side.data[i]);
}

// A copy of data in the side's inline bytes, or null when it does not fit.
// Even an empty item takes a byte, so that no two items share an address.
void* InlineCopy(Side side, const void* data, uint32_t size) {
  uint32_t at = (side.store.usedBytes + kItemAlign - 1) / kItemAlign * kItemAlign;
  uint32_t take = size == 0 ? 1 : size;
  if (at >= Command::kInlineItemBytes || take > Command::kInlineItemBytes - at) return nullptr;
  unsigned char* buffer = side.store.bytes + at;
  if (size != 0) std::memcpy(buffer, data, size);
  side.store.usedBytes = at + take;
  return buffer;
}

// Appends buffer as the next item. False, with nothing changed, when the side
// is full or its arrays cannot grow.
bool Append(Side side, void* buffer, uint32_t size) {
  if (side.count >= kMaxItems) return false;
  if ((side.count + 1) % kRoomStep == 0) {
    uint32_t* sizes;
    void** data;
    if (!AllocateArrays(RoomFor(side.count + 1), &sizes, &data)) return false;
    std::memcpy(sizes, side.sizes, side.count * sizeof *sizes);
    std::memcpy(data, side.data, side.count * sizeof *data);
    ReleaseArrays(side);
    side.sizes = sizes;
    side.data = data;
  }
  side.sizes[side.count] = size;
  side.data[side.count] = buffer;
  ++side.count;
  return true;
}

// The Command owns an adopted buffer even when it cannot keep it.
void Adopt(Side side, void* buffer, uint32_t size) {
  if (!Append(side, buffer, size)) std::free(buffer);
}

// Appends a copy of data: in the inline bytes while it fits, else a malloc'd
// one. When the heap gives no buffer the item still takes its place, as an
// empty slot, so later items keep their indices. False when the copy could
// not be appended whole.
bool AddCopy(Side side, const void* data, uint32_t size) {
  void* buffer = InlineCopy(side, data, size);
  if (buffer == nullptr) {
    buffer = std::malloc(size);
    if (buffer == nullptr && size != 0) {
      Append(side, nullptr, 0);
      return false;
    }
    if (size != 0) std::memcpy(buffer, data, size);
  }
  if (Append(side, buffer, size)) return true;
  FreeItem(side, buffer);
  return false;
}

void* DataAt(uint32_t count, void* const* data, uint32_t index) {
  return index < count ? data[index] : nullptr;
}

uint32_t SizeAt(uint32_t count, const uint32_t* sizes, uint32_t index) {
  return index < count ? sizes[index] : 0;
}

// The caller gets a malloc'd buffer it frees: an inline item is copied out
// to one. When the heap gives none the item stays where it was and the
// result is null, size 0.
void* Take(Side side, uint32_t index, uint32_t* size) {
  if (index >= side.count) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  void* buffer = side.data[index];
  uint32_t bytes = side.sizes[index];
  if (buffer != nullptr && IsInlineItem(side.store, buffer)) {
    void* copy = std::malloc(bytes == 0 ? 1 : bytes);
    if (copy == nullptr) {
      if (size != nullptr) *size = 0;
      return nullptr;
    }
    if (bytes != 0) std::memcpy(copy, buffer, bytes);
    buffer = copy;
  }
  if (size != nullptr) *size = bytes;
  side.data[index] = nullptr;
  side.sizes[index] = 0;
  return buffer;
}

// Frees every item and leaves the side empty with room for 16: its inline
// arrays and bytes, which a reply path that parses a request per message
// then reuses without an allocation.
void Clear(Side side) {
  FreeItems(side);
  side.count = 0;
  side.store.usedBytes = 0;
  ReleaseArrays(side);
}

// Deep copy of another side into an empty one. An item the heap cannot copy
// becomes an empty slot; arrays the heap cannot give leave the side empty.
void CopySide(Side side, uint32_t count, const uint32_t* sizes, void* const* data) {
  side.count = 0;
  if (RoomFor(count) > kRoomStep && !AllocateArrays(RoomFor(count), &side.sizes, &side.data)) {
    ReleaseArrays(side);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (data[i] != nullptr) {
      buffer = InlineCopy(side, data[i], sizes[i]);
      if (buffer == nullptr) buffer = std::malloc(sizes[i]);
      if (buffer != nullptr || sizes[i] == 0) {
        size = sizes[i];
        if (size != 0) std::memcpy(buffer, data[i], size);
      }
    }
    side.sizes[i] = size;
    side.data[i] = buffer;
  }
  side.count = count;
}

// Stores a copy of name in place of *stored (null makes it absent): in the
// inline buffer when it fits, else on the heap. The copy is made before an
// old heap name is released, so name may be the stored one. When the heap
// gives no room the name becomes absent.
const char* StoreName(char** stored, char* inlineName, const char* name) {
  char* old = *stored == inlineName ? nullptr : *stored;
  char* copy = nullptr;
  if (name != nullptr) {
    size_t length = std::strlen(name) + 1;
    if (length <= Command::kInlineNameBytes) {
      std::memmove(inlineName, name, length);
      copy = inlineName;
    } else if (old != nullptr && std::strlen(old) + 1 == length) {
      // The receive path names the same nodes message after message: a
      // stored name of the same length takes the new text in place.
      std::memmove(old, name, length);
      return old;
    } else {
      copy = new (std::nothrow) char[length];
      if (copy != nullptr) std::memcpy(copy, name, length);
    }
  }
  delete[] old;
  *stored = copy;
  return copy;
}

char* CopyNameHead(const char* name) {
  if (name == nullptr) return nullptr;
  size_t length = std::strlen(name);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, length + 1);
  // Every pair of colons is cut alike; read as a string, the copy ends
  // before the first pair.
  for (size_t i = 0; i < length; ++i) {
    if (copy[i] == ':' && copy[i + 1] == ':') copy[i] = 0;
  }
  return copy;
}

// Loads a checked message's names (from the receiver's view) and items into
// one side. False when the heap could not hold all of it.
bool LoadMessage(Command* command, Side side, const void* message) {
  const auto* bytes = static_cast<const uint8_t*>(message);
  const char* source =
      reinterpret_cast<const char*>(bytes + wire::Read16(message, wire::kSourceOffset));
  const char* target =
      reinterpret_cast<const char*>(bytes + wire::Read16(message, wire::kTargetOffset));
  if (command->SetSourceName(target) == nullptr) return false;
  if (command->SetTargetName(source) == nullptr) return false;
  uint32_t itemCount = wire::Read16(message, wire::kItemCount);
  uint32_t sizeTableOffset = wire::Read16(message, wire::kSizeTableOffset);
  const uint8_t* item = bytes + wire::Read16(message, wire::kDataOffset);
  for (uint32_t i = 0; i < itemCount; ++i) {
    uint32_t size = wire::Read32(message, sizeTableOffset + 4 * size_t{i});
    if (!AddCopy(side, item, size)) return false;
    item += size;
  }
  return true;
}

Side RequestSide(Command* c) {
  return {c->requestCount, c->requestSizes, c->requestData, CommandParts::Request(c)};
}
Side ReplySide(Command* c) {
  return {c->replyCount, c->replySizes, c->replyData, CommandParts::Reply(c)};
}

}  // namespace

Command::Command(uint32_t commandCode) : code(commandCode) {
  ReleaseArrays(RequestSide(this));
  ReleaseArrays(ReplySide(this));
}

Command::Command(const Command& other)
    : code(other.code),
      status(other.status),
      messageId(other.messageId),
      timeoutMs(other.timeoutMs),
      flags(other.flags) {
  ReleaseArrays(RequestSide(this));
  ReleaseArrays(ReplySide(this));
  CopySide(RequestSide(this), other.requestCount, other.requestSizes, other.requestData);
  CopySide(ReplySide(this), other.replyCount, other.replySizes, other.replyData);
  StoreName(&sourceName, sourceInline, other.sourceName);
  StoreName(&targetName, targetInline, other.targetName);
}

Command::~Command() {
  FreeItems(RequestSide(this));
  FreeItems(ReplySide(this));
  ReleaseArrays(RequestSide(this));
  ReleaseArrays(ReplySide(this));
  StoreName(&sourceName, sourceInline, nullptr);
  StoreName(&targetName, targetInline, nullptr);
}

void* Command::BuildRequest() {
  AssignMessageId();
  void* message = LayoutMessage(MessageKind::Request, sourceName, targetName, code, messageId,
                                requestCount, requestSizes, requestData);
  if (message == nullptr) return nullptr;
  if (flags & FlagReleaseRequestData) {
    for (uint32_t i = 0; i < requestCount; ++i) {
      FreeItem(RequestSide(this), requestData[i]);
      requestData[i] = nullptr;
      requestSizes[i] = 0;
    }
  }
  return message;
}

void* Command::BuildReply() {
  return LayoutMessage(MessageKind::Reply, sourceName, targetName, status, messageId, replyCount,
                       replySizes, replyData);
}

void Command::OnComplete() {}

// A message from a peer is checked before any field is used; kind and id
// tests follow. Every refusal leaves the side cleared.
int Command::ParseRequest(const void* message) {
  ClearRequest();
  if (!CheckMessage(message)) return 0;
  if (wire::Read16(message, wire::kKind) != static_cast<uint16_t>(MessageKind::Request)) return 0;
  code = wire::Read32(message, wire::kCodeOrStatus);
  messageId = wire::Read32(message, wire::kMessageId);
  if (!LoadMessage(this, RequestSide(this), message)) {
    ClearRequest();
    return 0;
  }
  return 1;
}

int Command::ParseReply(const void* message) {
  ClearReply();
  if (!CheckMessage(message)) return 0;
  uint16_t kind = wire::Read16(message, wire::kKind);
  if (kind != static_cast<uint16_t>(MessageKind::Reply) &&
      kind != static_cast<uint16_t>(MessageKind::AuthorizationReply)) {
    return 0;
  }
  uint32_t id = wire::Read32(message, wire::kMessageId);
  if (id != messageId) return 0;
  status = wire::Read32(message, wire::kCodeOrStatus);
  messageId = id;
  if (!LoadMessage(this, ReplySide(this), message)) {
    ClearReply();
    return 0;
  }
  return 1;
}

int Command::IsReplyMessage(const void* message) {
  if (message == nullptr) return 0;
  return wire::Read16(message, wire::kKind) == static_cast<uint16_t>(MessageKind::Reply) ? 1 : 0;
}

int Command::IsRequestMessage(const void* message) {
  if (message == nullptr) return 0;
  return wire::Read16(message, wire::kKind) == static_cast<uint16_t>(MessageKind::Request) ? 1 : 0;
}

void Command::AdoptRequestData(void* buffer, uint32_t size) {
  Adopt(RequestSide(this), buffer, size);
}
void Command::AddRequestData(const void* data, uint32_t size) {
  AddCopy(RequestSide(this), data, size);
}
void* Command::RequestData(uint32_t index) const {
  return DataAt(requestCount, requestData, index);
}
uint32_t Command::RequestSize(uint32_t index) const {
  return SizeAt(requestCount, requestSizes, index);
}
void* Command::TakeRequestData(uint32_t index, uint32_t* size) {
  return Take(RequestSide(this), index, size);
}

void Command::ClearRequest() {
  Clear(RequestSide(this));
  code = 0;
  timeoutMs = 15000;
  flags = 0;
}

void Command::AdoptReplyData(void* buffer, uint32_t size) { Adopt(ReplySide(this), buffer, size); }
void Command::AddReplyData(const void* data, uint32_t size) {
  AddCopy(ReplySide(this), data, size);
}
void* Command::ReplyData(uint32_t index) const { return DataAt(replyCount, replyData, index); }
uint32_t Command::ReplySize(uint32_t index) const { return SizeAt(replyCount, replySizes, index); }
void* Command::TakeReplyData(uint32_t index, uint32_t* size) {
  return Take(ReplySide(this), index, size);
}

void Command::ClearReply() {
  Clear(ReplySide(this));
  status = 0;
}

const char* Command::SetSourceName(const char* name) {
  return StoreName(&sourceName, sourceInline, name);
}
const char* Command::SetTargetName(const char* name) {
  return StoreName(&targetName, targetInline, name);
}
char* Command::CopySourceNameHead() const { return CopyNameHead(sourceName); }
char* Command::CopyTargetNameHead() const { return CopyNameHead(targetName); }

void Command::AssignMessageId() {
  messageId = nextMessageId.fetch_add(1, std::memory_order_relaxed);
}

void* SendAuthorizationCommand::BuildRequest() {
  void* message = Command::BuildRequest();
  if (message != nullptr) {
    wire::Write16(message, wire::kKind, static_cast<uint16_t>(MessageKind::AuthorizationRequest));
  }
  return message;
}

void* SendAuthorizationCommand::BuildReply() {
  void* message = Command::BuildReply();
  if (message != nullptr) {
    wire::Write16(message, wire::kKind, static_cast<uint16_t>(MessageKind::AuthorizationReply));
  }
  return message;
}
