#pragma once

#include <cstdint>

// Outcome statuses that the requesting node sets itself.
constexpr uint32_t StatusSendFailed = 0xFFFF0000;
constexpr uint32_t StatusTimedOut = 0xFFFF0002;

// Bits of Command::flags.
constexpr uint32_t FlagDeferReply = 1;          // the handler answers later through SendReply
constexpr uint32_t FlagReleaseRequestData = 2;  // BuildRequest frees each item once copied

// One request and its reply in memory. Owns its item buffers (malloc/free),
// its arrays and both names. Used by one thread at a time.
//
// The common small cases live inside the object: the first 16 entries of each
// side's arrays, items copied in while they fit the side's inline bytes, and
// short names. A request and its reply then take no allocation of their own.
// What callers see is unchanged: a buffer adopted, or handed out by Take, is
// a malloc'd one (an inline item is copied out to one at that point).
class Command {
 public:
  explicit Command(uint32_t code);
  Command(const Command& other);  // deep copy, with Command's own behaviour
  Command& operator=(const Command&) = delete;
  virtual ~Command();

  // A new message owned by the caller, or null (no block, or beyond limits).
  virtual void* BuildReply();
  virtual void* BuildRequest();  // takes a fresh messageId first, even on failure
  // Called when a request this node sent is finished; status is then final.
  virtual void OnComplete();

  // 1 when the message was loaded, 0 when refused. The message stays the
  // caller's; nothing points into it afterwards.
  int ParseRequest(const void* message);
  int ParseReply(const void* message);

  static int IsReplyMessage(const void* message);
  static int IsRequestMessage(const void* message);

  // Request items. Adopt takes a malloc'd buffer; Add copies. Take hands a
  // malloc'd buffer to the caller (who frees it) and leaves an empty slot;
  // null, size 0 and the item left in place when the heap cannot give the
  // copy an inline item needs.
  void AdoptRequestData(void* buffer, uint32_t size);
  void AddRequestData(const void* data, uint32_t size);
  void* RequestData(uint32_t index) const;
  uint32_t RequestSize(uint32_t index) const;
  void* TakeRequestData(uint32_t index, uint32_t* size);
  void ClearRequest();

  void AdoptReplyData(void* buffer, uint32_t size);
  void AddReplyData(const void* data, uint32_t size);
  void* ReplyData(uint32_t index) const;
  uint32_t ReplySize(uint32_t index) const;
  void* TakeReplyData(uint32_t index, uint32_t* size);
  void ClearReply();

  // Store a copy (null makes the name absent) and return the stored copy.
  const char* SetSourceName(const char* name);
  const char* SetTargetName(const char* name);
  const char* SourceName() const { return sourceName; }
  const char* TargetName() const { return targetName; }
  // A new[] copy cut before the first "::"; null when the name is absent.
  char* CopySourceNameHead() const;
  char* CopyTargetNameHead() const;

  void AssignMessageId();
  uint32_t MessageId() const { return messageId; }
  uint32_t TimeoutMs() const { return timeoutMs; }
  void SetTimeoutMs(uint32_t ms) { timeoutMs = ms; }
  void SetStatus(uint32_t value) { status = value; }
  int IsReplyDeferred() const { return (flags & FlagDeferReply) ? 1 : 0; }

  uint32_t code;
  uint32_t status = 0;
  uint32_t requestCount = 0;
  uint32_t* requestSizes = nullptr;
  void** requestData = nullptr;
  uint32_t replyCount = 0;
  uint32_t* replySizes = nullptr;
  void** replyData = nullptr;
  char* sourceName = nullptr;
  char* targetName = nullptr;
  uint32_t messageId = 0;
  uint32_t timeoutMs = 15000;
  uint32_t flags = 0;

  // Inline storage (private detail, used only by command.cc).
  static constexpr uint32_t kInlineEntries = 16;
  static constexpr uint32_t kInlineItemBytes = 512;
  static constexpr uint32_t kInlineNameBytes = 32;
  struct InlineSide {
    uint32_t sizes[kInlineEntries];
    void* data[kInlineEntries];
    uint32_t usedBytes = 0;  // of bytes, handed out front to back until the side is cleared
    alignas(16) unsigned char bytes[kInlineItemBytes];
  };

 private:
  friend struct CommandParts;
  InlineSide requestInline;
  InlineSide replyInline;
  char sourceInline[kInlineNameBytes];
  char targetInline[kInlineNameBytes];
};

// A Command whose messages are of the two authorization kinds.
class SendAuthorizationCommand : public Command {
 public:
  explicit SendAuthorizationCommand(uint32_t commandCode) : Command(commandCode) {}
  ~SendAuthorizationCommand() override = default;
  void* BuildReply() override;
  void* BuildRequest() override;
};
