#include "framework/command.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/wire.h"

namespace {

// Requests may be built on any thread that sends, and a reply is paired with
// its request by id alone, so taking an id is one indivisible step.
std::atomic<uint32_t> nextMessageId{0};

constexpr uint32_t kRoomStep = 16;
constexpr uint32_t kMaxItems = 0xFFFF;  // itemCount is a 16-bit field

// The room of a side's arrays: always at least one free entry.
uint32_t RoomFor(uint32_t count) { return kRoomStep * (count / kRoomStep + 1); }

// One side of a Command: its count and its two arrays, which always have the
// same room. The arrays are null only while the count is 0 and the heap could
// not supply them; the next append tries again.
struct Side {
  uint32_t& count;
  uint32_t*& sizes;
  void**& data;
};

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

void ReleaseArrays(Side side) {
  delete[] side.sizes;
  delete[] side.data;
  side.sizes = nullptr;
  side.data = nullptr;
}

void FreeItems(Side side) {
  for (uint32_t i = 0; i < side.count; ++i) std::free(side.data[i]);
}

// Appends buffer as the next item. False, with nothing changed, when the side
// is full or its arrays cannot grow.
bool Append(Side side, void* buffer, uint32_t size) {
  if (side.count >= kMaxItems) return false;
  if (side.sizes == nullptr || (side.count + 1) % kRoomStep == 0) {
    uint32_t* sizes;
    void** data;
    if (!AllocateArrays(RoomFor(side.count + 1), &sizes, &data)) return false;
    if (side.count != 0) {
      std::memcpy(sizes, side.sizes, side.count * sizeof *sizes);
      std::memcpy(data, side.data, side.count * sizeof *data);
    }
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

// Appends a malloc'd copy of data. When the heap gives no buffer the item
// still takes its place, as an empty slot, so later items keep their indices.
// False when the copy could not be appended whole.
bool AddCopy(Side side, const void* data, uint32_t size) {
  void* buffer = std::malloc(size);
  if (buffer == nullptr && size != 0) {
    Append(side, nullptr, 0);
    return false;
  }
  if (size != 0) std::memcpy(buffer, data, size);
  if (Append(side, buffer, size)) return true;
  std::free(buffer);
  return false;
}

void* DataAt(uint32_t count, void* const* data, uint32_t index) {
  return index < count ? data[index] : nullptr;
}

uint32_t SizeAt(uint32_t count, const uint32_t* sizes, uint32_t index) {
  return index < count ? sizes[index] : 0;
}

void* Take(Side side, uint32_t index, uint32_t* size) {
  if (index >= side.count) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  void* buffer = side.data[index];
  if (size != nullptr) *size = side.sizes[index];
  side.data[index] = nullptr;
  side.sizes[index] = 0;
  return buffer;
}

// Frees every item and leaves the side empty with room for 16. Arrays that
// already have that room are kept: the outcome is the same and a reply path
// that parses a request per message saves two allocations.
void Clear(Side side) {
  FreeItems(side);
  bool keep = side.sizes != nullptr && side.count < kRoomStep;
  side.count = 0;
  if (keep) return;
  ReleaseArrays(side);
  AllocateArrays(kRoomStep, &side.sizes, &side.data);
}

// Deep copy of another side into an empty one. An item the heap cannot copy
// becomes an empty slot; arrays the heap cannot give leave the side empty.
void CopySide(Side side, uint32_t count, const uint32_t* sizes, void* const* data) {
  side.count = 0;
  if (!AllocateArrays(RoomFor(count), &side.sizes, &side.data)) return;
  for (uint32_t i = 0; i < count; ++i) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (data[i] != nullptr) {
      buffer = std::malloc(sizes[i]);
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

// Stores a copy of name in place of *stored (null makes it absent). The copy
// is made before the old name is released, so name may be the stored one.
// When the heap gives no room the name becomes absent.
const char* StoreName(char** stored, const char* name) {
  char* copy = nullptr;
  if (name != nullptr) {
    size_t length = std::strlen(name) + 1;
    // The receive path names the same nodes message after message: a stored
    // name of the same length takes the new text in place.
    if (*stored != nullptr && std::strlen(*stored) + 1 == length) {
      std::memmove(*stored, name, length);
      return *stored;
    }
    copy = new (std::nothrow) char[length];
    if (copy != nullptr) std::memcpy(copy, name, length);
  }
  delete[] *stored;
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

Side RequestSide(Command* c) { return {c->requestCount, c->requestSizes, c->requestData}; }
Side ReplySide(Command* c) { return {c->replyCount, c->replySizes, c->replyData}; }

}  // namespace

Command::Command(uint32_t commandCode) : code(commandCode) {
  AllocateArrays(kRoomStep, &requestSizes, &requestData);
  AllocateArrays(kRoomStep, &replySizes, &replyData);
}

Command::Command(const Command& other)
    : code(other.code),
      status(other.status),
      messageId(other.messageId),
      timeoutMs(other.timeoutMs),
      flags(other.flags) {
  CopySide(RequestSide(this), other.requestCount, other.requestSizes, other.requestData);
  CopySide(ReplySide(this), other.replyCount, other.replySizes, other.replyData);
  StoreName(&sourceName, other.sourceName);
  StoreName(&targetName, other.targetName);
}

Command::~Command() {
  FreeItems(RequestSide(this));
  FreeItems(ReplySide(this));
  ReleaseArrays(RequestSide(this));
  ReleaseArrays(ReplySide(this));
  delete[] sourceName;
  delete[] targetName;
}

void* Command::BuildRequest() {
  AssignMessageId();
  void* message = LayoutMessage(MessageKind::Request, sourceName, targetName, code, messageId,
                                requestCount, requestSizes, requestData);
  if (message == nullptr) return nullptr;
  if (flags & FlagReleaseRequestData) {
    for (uint32_t i = 0; i < requestCount; ++i) {
      std::free(requestData[i]);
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

const char* Command::SetSourceName(const char* name) { return StoreName(&sourceName, name); }
const char* Command::SetTargetName(const char* name) { return StoreName(&targetName, name); }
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
