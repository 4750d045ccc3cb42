// Command and SendAuthorizationCommand: items, names, ids, building and
// parsing, through the IPC library's test double.
#include "framework/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/wire.h"
#include "block_accounting.h"
#include "ipc_double.h"
#include "reference_messages.h"

namespace {

using messagetest::Bytes;
using messagetest::Hex;
using messagetest::ReferenceRequest;
using messagetest::TakeMessage;

class CommandTest : public BlockAccountingTest {};

// Allocated with malloc to match the std::free that a test applies to a buffer it takes back. Once
// adopted, the buffer belongs to the Command.
void* Buffer(uint32_t size, uint8_t fill) {
  void* buffer = std::malloc(size);
  std::memset(buffer, fill, size);
  return buffer;
}

// Uses up one id to learn the counter's position: if the probe is given 7, the result is 8, the id
// of the next request built. This holds only while nothing else takes an id in between.
uint32_t NextId() {
  Command probe(0);
  probe.AssignMessageId();
  return probe.MessageId() + 1;
}

TEST_F(CommandTest, StartsEmptyAndBuildsTheSmallestReply) {
  Command command(0x5001);
  EXPECT_EQ(command.code, 0x5001u);
  EXPECT_EQ(command.status, 0u);
  EXPECT_EQ(command.requestCount, 0u);
  EXPECT_EQ(command.replyCount, 0u);
  EXPECT_EQ(command.SourceName(), nullptr);
  EXPECT_EQ(command.TargetName(), nullptr);
  EXPECT_EQ(command.MessageId(), 0u);
  EXPECT_EQ(command.TimeoutMs(), 15000u);
  EXPECT_EQ(command.flags, 0u);
  EXPECT_EQ(command.IsReplyDeferred(), 0);

  // The message is 34 bytes, the 0x22 of its first field: a header of 32 bytes and one NUL for
  // each of the two absent names, at offsets 0x20 and 0x21.
  Bytes m = TakeMessage(command.BuildReply());
  EXPECT_EQ(m, Hex("22 00 00 00 20 00 01 00 01 00 20 00 01 00 21 00 00 00 00 00 00 00 "
                   "00 00 22 00 22 00 00 00 00 00 00 00"));
  // Building a reply assigns no id, because a reply repeats the id of the request it answers.
  EXPECT_EQ(command.MessageId(), 0u);
  command.flags = FlagDeferReply;
  EXPECT_EQ(command.IsReplyDeferred(), 1);
}

// The two sides share their behaviour; each row drives one of them.
struct SideOps {
  const char* name;
  void (*adopt)(Command&, void*, uint32_t);
  void (*add)(Command&, const void*, uint32_t);
  void* (*data)(const Command&, uint32_t);
  uint32_t (*size)(const Command&, uint32_t);
  void* (*take)(Command&, uint32_t, uint32_t*);
  uint32_t (*count)(const Command&);
  // Builds this side into a message and loads it into a fresh Command.
  std::unique_ptr<Command> (*roundTrip)(Command&);
};

const SideOps kSides[] = {
    {"Request", [](Command& c, void* b, uint32_t s) { c.AdoptRequestData(b, s); },
     [](Command& c, const void* d, uint32_t s) { c.AddRequestData(d, s); },
     [](const Command& c, uint32_t i) { return c.RequestData(i); },
     [](const Command& c, uint32_t i) { return c.RequestSize(i); },
     [](Command& c, uint32_t i, uint32_t* s) { return c.TakeRequestData(i, s); },
     [](const Command& c) { return c.requestCount; },
     [](Command& c) {
       auto loaded = std::make_unique<Command>(0);
       void* m = c.BuildRequest();
       EXPECT_EQ(loaded->ParseRequest(m), 1);
       FreeMessage(m);
       return loaded;
     }},
    {"Reply", [](Command& c, void* b, uint32_t s) { c.AdoptReplyData(b, s); },
     [](Command& c, const void* d, uint32_t s) { c.AddReplyData(d, s); },
     [](const Command& c, uint32_t i) { return c.ReplyData(i); },
     [](const Command& c, uint32_t i) { return c.ReplySize(i); },
     [](Command& c, uint32_t i, uint32_t* s) { return c.TakeReplyData(i, s); },
     [](const Command& c) { return c.replyCount; },
     [](Command& c) {
       auto loaded = std::make_unique<Command>(0);
       loaded->messageId = c.messageId;
       void* m = c.BuildReply();
       EXPECT_EQ(loaded->ParseReply(m), 1);
       FreeMessage(m);
       return loaded;
     }},
};

class CommandSide : public CommandTest, public ::testing::WithParamInterface<SideOps> {};

// Past 16 and 32 items the arrays grow; every item keeps its place, buffer
// and size, and the message carries them all.
TEST_P(CommandSide, ItemsKeepTheirPlacesAcrossGrowth) {
  const SideOps& side = GetParam();
  // One below, at and one above each growth step, and then 48, a further multiple of 16.
  for (uint32_t n : {15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
    Command command(1);
    std::vector<void*> buffers;
    for (uint32_t i = 0; i < n; ++i) {
      // Item i is i + 1 bytes long and filled with i, so both its size and its content give away
      // an item that has moved.
      buffers.push_back(Buffer(i + 1, static_cast<uint8_t>(i)));
      side.adopt(command, buffers.back(), i + 1);
    }
    ASSERT_EQ(side.count(command), n);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(side.data(command, i), buffers[i]) << n << " items, item " << i;
      ASSERT_EQ(side.size(command, i), i + 1);
    }
    EXPECT_EQ(side.data(command, n), nullptr);
    EXPECT_EQ(side.size(command, n), 0u);
    // Starts as neither 0 nor a valid size, which shows that taking past the end writes the 0
    // itself.
    uint32_t size = 99;
    EXPECT_EQ(side.take(command, n, &size), nullptr);
    EXPECT_EQ(size, 0u);

    std::unique_ptr<Command> loaded = side.roundTrip(command);
    ASSERT_EQ(side.count(*loaded), n);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(side.size(*loaded, i), i + 1);
      ASSERT_EQ(std::memcmp(side.data(*loaded, i), buffers[i], i + 1), 0);
    }
  }
}

// Taking an item does not shift the ones behind it. The count stays 2 and the empty slot travels
// as an item of size 0, so the second item is still at index 1 on the receiving side.
TEST_P(CommandSide, TakenItemLeavesAnEmptySlotWrittenAsSizeZero) {
  const SideOps& side = GetParam();
  Command command(1);
  void* first = Buffer(4, 0xAA);
  side.adopt(command, first, 4);
  side.adopt(command, Buffer(2, 0xBB), 2);
  uint32_t size = 0;
  void* taken = side.take(command, 0, &size);
  EXPECT_EQ(taken, first);
  EXPECT_EQ(size, 4u);
  std::free(taken);
  EXPECT_EQ(side.data(command, 0), nullptr);
  EXPECT_EQ(side.size(command, 0), 0u);
  EXPECT_EQ(side.count(command), 2u);

  std::unique_ptr<Command> loaded = side.roundTrip(command);
  ASSERT_EQ(side.count(*loaded), 2u);
  EXPECT_EQ(side.size(*loaded, 0), 0u);
  ASSERT_EQ(side.size(*loaded, 1), 2u);
  EXPECT_EQ(static_cast<uint8_t*>(side.data(*loaded, 1))[0], 0xBB);
}

// Copies small and large, in every order: each keeps its place and bytes
// while more arrive, is aligned as malloc aligns, and comes out of Take as a
// buffer of its own that outlives the Command.
TEST_P(CommandSide, CopiedItemsKeepTheirPlacesAndBytesWhateverTheirSizes) {
  const SideOps& side = GetParam();
  const std::vector<std::vector<uint32_t>> sequences = {
      {10, 64, 64, 64, 64, 64, 64},       // the common reply
      {500, 20, 1},                       // nearly full, then more
      {600, 5, 3},                        // a large one first, then small ones
      {0, 0, 7, 0},                       // empty items among others
      std::vector<uint32_t>(40, 20),      // past 16 entries and the inline room
      {3, 5000, 9, 70000, 2},             // large ones between small ones
  };
  for (const std::vector<uint32_t>& sizes : sequences) {
    SCOPED_TRACE(sizes.size());
    auto command = std::make_unique<Command>(1);
    std::vector<std::string> expected;
    std::vector<void*> places;
    for (size_t i = 0; i < sizes.size(); ++i) {
      expected.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
      side.add(*command, expected.back().data(), sizes[i]);
      places.push_back(side.data(*command, static_cast<uint32_t>(i)));
    }
    ASSERT_EQ(side.count(*command), sizes.size());
    for (uint32_t i = 0; i < sizes.size(); ++i) {
      void* data = side.data(*command, i);
      ASSERT_EQ(data, places[i]) << "item " << i << " moved";
      ASSERT_EQ(side.size(*command, i), sizes[i]);
      EXPECT_EQ(std::string(static_cast<const char*>(data), sizes[i]), expected[i]) << "item " << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t), 0u) << "item " << i;
      for (uint32_t j = 0; j < i && sizes[i] != 0; ++j) EXPECT_NE(places[j], data);
    }
    std::vector<void*> taken;
    for (uint32_t i = 0; i < sizes.size(); i += 2) {
      uint32_t size = 0;
      taken.push_back(side.take(*command, i, &size));
      ASSERT_NE(taken.back(), nullptr);
      EXPECT_EQ(size, sizes[i]);
      EXPECT_EQ(side.data(*command, i), nullptr);
    }
    // The untaken ones are still whole, and the message carries both kinds.
    std::unique_ptr<Command> loaded = side.roundTrip(*command);
    ASSERT_EQ(side.count(*loaded), sizes.size());
    for (uint32_t i = 0; i < sizes.size(); ++i) {
      std::string bytes(static_cast<const char*>(side.data(*loaded, i)), side.size(*loaded, i));
      EXPECT_EQ(bytes, i % 2 == 0 ? std::string() : expected[i]) << "item " << i;
    }
    command.reset();
    for (size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(std::string(static_cast<const char*>(taken[k]), sizes[2 * k]), expected[2 * k]);
      std::free(taken[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, CommandSide, ::testing::ValuesIn(kSides),
                         [](const auto& info) { return std::string(info.param.name); });

// A Command with something set on every field, to see what each clear keeps.
void Fill(Command& command) {
  command.code = 0x77;
  command.status = 9;
  command.messageId = 42;
  command.SetTimeoutMs(5);
  command.flags = FlagDeferReply | FlagReleaseRequestData;
  command.SetSourceName("me");
  command.SetTargetName("you");
  command.AddRequestData("req", 3);
  command.AddReplyData("rep", 3);
}

// Timeout and flags belong to the request side and return to 15000 and 0 along with the code.
// Status, id, names and reply items stay.
TEST_F(CommandTest, ClearRequestResetsOnlyTheRequestSide) {
  Command command(0);
  Fill(command);
  // With the item from Fill this makes 21, past the first 16 places, so the clear has a grown
  // array to give back.
  for (int i = 0; i < 20; ++i) command.AddRequestData("x", 1);  // grown arrays
  command.ClearRequest();
  EXPECT_EQ(command.code, 0u);
  EXPECT_EQ(command.requestCount, 0u);
  EXPECT_EQ(command.TimeoutMs(), 15000u);
  EXPECT_EQ(command.flags, 0u);
  EXPECT_EQ(command.status, 9u);
  EXPECT_EQ(command.MessageId(), 42u);
  EXPECT_STREQ(command.SourceName(), "me");
  EXPECT_STREQ(command.TargetName(), "you");
  ASSERT_EQ(command.replyCount, 1u);
  // One more than 16, so the array has to grow again after the clear.
  for (int i = 0; i < 17; ++i) command.AddRequestData("y", 1);  // room is back to 16
  EXPECT_EQ(command.requestCount, 17u);
}

// The reply side is just the status and the reply items; the timeout and both flags survive,
// unlike in ClearRequest.
TEST_F(CommandTest, ClearReplyResetsOnlyTheReplySide) {
  Command command(0);
  Fill(command);
  command.ClearReply();
  EXPECT_EQ(command.status, 0u);
  EXPECT_EQ(command.replyCount, 0u);
  EXPECT_EQ(command.code, 0x77u);
  EXPECT_EQ(command.TimeoutMs(), 5u);
  EXPECT_EQ(command.flags, FlagDeferReply | FlagReleaseRequestData);
  EXPECT_EQ(command.MessageId(), 42u);
  EXPECT_STREQ(command.SourceName(), "me");
  ASSERT_EQ(command.requestCount, 1u);
}

// Which kinds and ids each reader accepts. A refusal leaves the read side
// cleared; either way the other side is untouched.
struct ParseCase {
  const char* name;
  uint16_t kind;
  bool reply;   // ParseReply, else ParseRequest
  // Matters in the reply rows alone. When false, the Command holds 43 while the message carries
  // 42.
  bool sameId;  // for ParseReply: the message repeats the Command's id
  bool accepted;
};

// Kinds 0 and 2 are requests, 1 and 3 replies. ParseRequest takes kind 0 alone and refuses the
// authorization request, while ParseReply takes both reply kinds, provided the id matches.
const ParseCase kParseCases[] = {
    {"RequestAsRequest", 0, false, true, true},
    {"ReplyAsRequest", 1, false, true, false},
    {"AuthorizationRequestAsRequest", 2, false, true, false},
    {"AuthorizationReplyAsRequest", 3, false, true, false},
    {"UnknownKindAsRequest", 7, false, true, false},
    {"ReplyAsReply", 1, true, true, true},
    {"AuthorizationReplyAsReply", 3, true, true, true},
    {"RequestAsReply", 0, true, true, false},
    {"AuthorizationRequestAsReply", 2, true, true, false},
    {"UnknownKindAsReply", 9, true, true, false},
    {"ReplyWithAnotherId", 1, true, false, false},
    {"AuthorizationReplyWithAnotherId", 3, true, false, false},
};

class CommandParse : public CommandTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(CommandParse, AcceptsOnlyItsKindAndId) {
  const ParseCase& c = GetParam();
  Command sender(0x1234);
  sender.SetSourceName("peer");
  sender.SetTargetName("node");
  sender.AddRequestData("abc", 3);
  sender.AddReplyData("abc", 3);
  sender.status = 0x55;
  Bytes m = TakeMessage(c.reply ? sender.BuildReply() : sender.BuildRequest());
  // A well-formed message is patched in place, so the kind and the id are what decide the outcome.
  // The same field carries the code in a request and the status in a reply.
  wire::Write16(m.data(), wire::kKind, c.kind);
  wire::Write32(m.data(), wire::kCodeOrStatus, c.reply ? 0x55 : 0x1234);
  wire::Write32(m.data(), wire::kMessageId, 42);

  Command command(0);
  // The Command starts with one item on each side and id 42, so stale content would show after a
  // refusal as well as after a success.
  Fill(command);
  if (!c.sameId) command.messageId = 43;
  int result = c.reply ? command.ParseReply(m.data()) : command.ParseRequest(m.data());
  EXPECT_EQ(result, c.accepted ? 1 : 0);
  if (c.reply) {
    EXPECT_EQ(command.status, c.accepted ? 0x55u : 0u);
    // The count is 1 and not 2 on success: the parsed items replace what Fill had put there.
    EXPECT_EQ(command.replyCount, c.accepted ? 1u : 0u);
    EXPECT_EQ(command.code, 0x77u);
    EXPECT_EQ(command.requestCount, 1u);
    EXPECT_EQ(command.flags, FlagDeferReply | FlagReleaseRequestData);
  } else {
    EXPECT_EQ(command.code, c.accepted ? 0x1234u : 0u);
    EXPECT_EQ(command.requestCount, c.accepted ? 1u : 0u);
    // Both values are back at their defaults whether or not the request was accepted, because the
    // request side is cleared in either case.
    EXPECT_EQ(command.TimeoutMs(), 15000u);
    EXPECT_EQ(command.flags, 0u);
    EXPECT_EQ(command.status, 9u);
    EXPECT_EQ(command.replyCount, 1u);
  }
  if (c.accepted) {
    // The receiver's view: its source is the node the message was for.
    EXPECT_STREQ(command.SourceName(), "node");
    // The names are swapped on parsing, so a reply built from this Command is already addressed to
    // the peer that sent the message.
    EXPECT_STREQ(command.TargetName(), "peer");
    EXPECT_EQ(command.MessageId(), 42u);
  } else {
    EXPECT_STREQ(command.SourceName(), "me");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The id is taken before the block is asked for, so a failed build uses one up. If the first
// attempt gets 8 and no block, the retry goes out as 9.
TEST_F(CommandTest, RequestIdsAreConsecutiveEvenWhenNoBlockIsGiven) {
  Command command(1);
  command.AddRequestData("abc", 3);
  // Set before the build that fails: the items may be released only after a message has been
  // built, or the retry would send empty ones.
  command.flags = FlagReleaseRequestData;
  uint32_t expected = NextId();
  IpcDoubleRefuseAllocations(1);
  EXPECT_EQ(command.BuildRequest(), nullptr);
  EXPECT_EQ(command.MessageId(), expected);
  // A failed build releases nothing.
  ASSERT_NE(command.RequestData(0), nullptr);
  EXPECT_EQ(command.RequestSize(0), 3u);
  // A failed reply leaves the id alone, as a successful one does.
  EXPECT_EQ(command.BuildReply(), nullptr);
  EXPECT_EQ(command.MessageId(), expected);

  IpcDoubleRefuseAllocations(0);
  Bytes m = TakeMessage(command.BuildRequest());
  EXPECT_EQ(command.MessageId(), expected + 1);
  EXPECT_EQ(wire::Read32(m.data(), wire::kMessageId), expected + 1);
}

TEST_F(CommandTest, IdsTakenOnManyThreadsAreAllDistinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  // Sized before the threads start, so each thread appends to a vector of its own and the outer
  // one is not reallocated under them.
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      Command command(0);
      for (int i = 0; i < kEach; ++i) {
        command.AssignMessageId();
        ids[t].push_back(command.MessageId());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& some : ids) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal ids stand side by side, so one pass over the 80000 values finds a repeat.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was given twice";
}

// The flag gives up the item buffers but not their slots. A second build therefore still sends two
// items, both of size 0, and under a new id.
TEST_F(CommandTest, ReleaseFlagEmptiesTheSlotsOnceBuilt) {
  Command command(1);
  command.AddRequestData("abc", 3);
  command.AddRequestData("de", 2);
  command.flags = FlagReleaseRequestData;
  Bytes first = TakeMessage(command.BuildRequest());
  uint32_t firstId = command.MessageId();
  EXPECT_EQ(command.requestCount, 2u);
  EXPECT_EQ(command.RequestData(0), nullptr);
  EXPECT_EQ(command.RequestSize(1), 0u);

  Command receiver(0);
  ASSERT_EQ(receiver.ParseRequest(first.data()), 1);
  ASSERT_EQ(receiver.RequestSize(1), 2u);
  EXPECT_EQ(std::memcmp(receiver.RequestData(1), "de", 2), 0);

  Bytes second = TakeMessage(command.BuildRequest());
  EXPECT_EQ(command.MessageId(), firstId + 1);
  // The receiver still holds the first message's items; a count of 2 and not 4 shows that parsing
  // replaces them.
  ASSERT_EQ(receiver.ParseRequest(second.data()), 1);
  ASSERT_EQ(receiver.requestCount, 2u);
  EXPECT_EQ(receiver.RequestSize(0), 0u);
  EXPECT_EQ(receiver.RequestSize(1), 0u);
}

TEST_F(CommandTest, CopyOwnsItsOwnItemsAndNames) {
  // Held by pointer so that it can be destroyed before the copy is read; a copy that shared
  // buffers or names would then be reading freed memory.
  auto original = std::make_unique<SendAuthorizationCommand>(0x99);
  original->status = 3;
  original->messageId = 11;
  original->SetTimeoutMs(250);
  original->flags = FlagReleaseRequestData;
  original->SetSourceName("src");
  // Each item holds its own index. Fifteen of them leave one free place of the first 16, which the
  // item added to the copy fills.
  for (uint32_t i = 0; i < 15; ++i) original->AddRequestData(&i, sizeof i);
  original->AddReplyData("reply", 5);
  original->AddReplyData("gone", 4);
  uint32_t size;
  // Leaves an empty slot in the middle of the state to be copied; the copy must keep it, with the
  // count still at 2.
  std::free(original->TakeReplyData(1, &size));

  // The object copied is a SendAuthorizationCommand, but the copy is a plain Command: the derived
  // type is sliced off, and with it the authorization kinds.
  Command copy(*original);
  original.reset();
  EXPECT_EQ(copy.code, 0x99u);
  EXPECT_EQ(copy.status, 3u);
  EXPECT_EQ(copy.MessageId(), 11u);
  EXPECT_EQ(copy.TimeoutMs(), 250u);
  EXPECT_EQ(copy.flags, FlagReleaseRequestData);
  EXPECT_STREQ(copy.SourceName(), "src");
  EXPECT_EQ(copy.TargetName(), nullptr);
  ASSERT_EQ(copy.requestCount, 15u);
  for (uint32_t i = 0; i < 15; ++i) {
    ASSERT_EQ(copy.RequestSize(i), sizeof i);
    EXPECT_EQ(std::memcmp(copy.RequestData(i), &i, sizeof i), 0);
  }
  ASSERT_EQ(copy.replyCount, 2u);
  EXPECT_EQ(std::memcmp(copy.ReplyData(0), "reply", 5), 0);
  EXPECT_EQ(copy.ReplyData(1), nullptr);
  EXPECT_EQ(copy.ReplySize(1), 0u);
  copy.AddRequestData("16th", 4);  // the copy's arrays grow like any others
  EXPECT_EQ(copy.requestCount, 16u);

  // The copy behaves as a plain Command: its messages are of the plain kinds.
  Bytes request = TakeMessage(copy.BuildRequest());
  EXPECT_EQ(wire::Read16(request.data(), wire::kKind), 0u);
  Bytes reply = TakeMessage(copy.BuildReply());
  EXPECT_EQ(wire::Read16(reply.data(), wire::kKind), 1u);
}

// The lengths on the wire count the final NUL, so an absent name has length 1. Absence does not
// survive the trip: the receiver gets empty strings and not null.
TEST_F(CommandTest, AbsentNamesTravelAsEmptyNames) {
  Command command(1);
  Bytes m = TakeMessage(command.BuildRequest());
  EXPECT_EQ(wire::Read16(m.data(), wire::kSourceLength), 1u);
  EXPECT_EQ(wire::Read16(m.data(), wire::kTargetLength), 1u);
  Command receiver(0);
  ASSERT_EQ(receiver.ParseRequest(m.data()), 1);
  ASSERT_NE(receiver.SourceName(), nullptr);
  ASSERT_NE(receiver.TargetName(), nullptr);
  EXPECT_STREQ(receiver.SourceName(), "");
  EXPECT_STREQ(receiver.TargetName(), "");
}

TEST_F(CommandTest, NamesAreStoredCopies) {
  Command command(1);
  char name[] = "UPSInfo";
  const char* stored = command.SetSourceName(name);
  EXPECT_NE(stored, name);
  EXPECT_EQ(stored, command.SourceName());
  name[0] = 'X';
  EXPECT_STREQ(command.SourceName(), "UPSInfo");
  // The argument is the stored string itself, so the setter must copy it before it frees the old
  // one.
  EXPECT_STREQ(command.SetSourceName(command.SourceName()), "UPSInfo");
  EXPECT_EQ(command.SetSourceName(nullptr), nullptr);
  EXPECT_EQ(command.SourceName(), nullptr);
  // An empty name is stored as a string of its own; null is what removes the name.
  EXPECT_STREQ(command.SetTargetName(""), "");
  EXPECT_EQ(command.SetTargetName(nullptr), nullptr);
  EXPECT_EQ(command.TargetName(), nullptr);
}

// Short names and long ones replace each other, and a name set from the
// stored one, or copied with the Command, reads back whole.
TEST_F(CommandTest, NamesOfEveryLengthReplaceEachOther) {
  const std::vector<size_t> lengths = {0, 1, 30, 31, 32, 33, 100, 65534};
  for (size_t before : lengths) {
    for (size_t after : lengths) {
      SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after));
      const std::string first(before, 'f'), second(after, 's');
      Command command(1);
      ASSERT_STREQ(command.SetTargetName(first.c_str()), first.c_str());
      ASSERT_STREQ(command.SetTargetName(second.c_str()), second.c_str());
      EXPECT_STREQ(command.SetTargetName(command.TargetName()), second.c_str());
      EXPECT_STREQ(command.SetTargetName(command.TargetName() + after / 2),
                   second.c_str() + after / 2);
      command.SetSourceName(first.c_str());
      Command copy(command);
      command.SetSourceName("x");
      command.SetTargetName(nullptr);
      EXPECT_STREQ(copy.SourceName(), first.c_str());
      EXPECT_STREQ(copy.TargetName(), second.c_str() + after / 2);
    }
  }
}

TEST_F(CommandTest, NameHeadsAreCutAtEachPairOfColons) {
  struct Row {
    const char* name;
    std::string expected;  // every byte of the copy, its final NUL included
  };
  // A colon followed by another becomes a NUL and the second one stays, so "UPSInfo::HOST" keeps
  // its 14 bytes and reads as "UPSInfo". Single colons are left alone. In ":::" the first two
  // colons are each followed by one, so both are cut. The explicit lengths keep std::string from
  // stopping at the embedded NULs.
  const Row rows[] = {
      {"UPSInfo", std::string("UPSInfo\0", 8)},
      {"UPSInfo::HOST", std::string("UPSInfo\0:HOST\0", 14)},
      {"::HOST", std::string("\0:HOST\0", 7)},
      {"a:b:", std::string("a:b:\0", 5)},
      {"a::b::c", std::string("a\0:b\0:c\0", 8)},
      {":::", std::string("\0\0:\0", 4)},
      {"", std::string("\0", 1)},
  };
  for (const Row& row : rows) {
    Command command(0);
    command.SetSourceName(row.name);
    command.SetTargetName(row.name);
    for (char* head : {command.CopySourceNameHead(), command.CopyTargetNameHead()}) {
      ASSERT_NE(head, nullptr) << row.name;
      // Compares the full length, since a plain string comparison would end at the first cut.
      EXPECT_EQ(std::string(head, row.expected.size()), row.expected) << row.name;
      // The caller owns the copy and frees it with delete[], unlike item buffers, which go to
      // std::free.
      delete[] head;
    }
    EXPECT_STREQ(command.SourceName(), row.name) << "the stored name is left whole";
  }
  Command absent(0);
  EXPECT_EQ(absent.CopySourceNameHead(), nullptr);
  EXPECT_EQ(absent.CopyTargetNameHead(), nullptr);
}

TEST_F(CommandTest, AuthorizationCommandBuildsTheAuthorizationKinds) {
  SendAuthorizationCommand command(0x4242);
  command.status = 5;
  // Authorization requests draw their ids from the same counter as plain ones, so a plain Command
  // can predict the next.
  uint32_t expected = NextId();
  Bytes request = TakeMessage(command.BuildRequest());
  EXPECT_EQ(wire::Read16(request.data(), wire::kKind), 2u);
  EXPECT_EQ(wire::Read32(request.data(), wire::kCodeOrStatus), 0x4242u);
  EXPECT_EQ(wire::Read32(request.data(), wire::kMessageId), expected);
  // The kind tests recognise plain messages alone: an authorization request is not a request to
  // them, nor an authorization reply a reply.
  EXPECT_EQ(Command::IsRequestMessage(request.data()), 0);
  Bytes reply = TakeMessage(command.BuildReply());
  EXPECT_EQ(wire::Read16(reply.data(), wire::kKind), 3u);
  EXPECT_EQ(wire::Read32(reply.data(), wire::kCodeOrStatus), 5u);
  EXPECT_EQ(Command::IsReplyMessage(reply.data()), 0);

  // Destroyed through the base, as the node does with what it is handed.
  std::unique_ptr<Command> owned = std::make_unique<SendAuthorizationCommand>(1);
  owned->AddRequestData("x", 1);
  IpcDoubleRefuseAllocations(1);
  EXPECT_EQ(owned->BuildRequest(), nullptr);
  // The refused build still consumed an id, the one after the request above; the reply in between
  // took none.
  EXPECT_EQ(owned->MessageId(), expected + 1);
  EXPECT_EQ(owned->BuildReply(), nullptr);
}

TEST_F(CommandTest, MessageKindTestsLookOnlyAtTheKind) {
  const struct {
    MessageKind kind;
    int isRequest;
    int isReply;
  } rows[] = {
      {MessageKind::Request, 1, 0},
      {MessageKind::Reply, 0, 1},
      {MessageKind::AuthorizationRequest, 0, 0},
      {MessageKind::AuthorizationReply, 0, 0},
  };
  for (const auto& row : rows) {
    // A complete request each time, with its kind alone overwritten, so the differing answers can
    // come from nothing else.
    Bytes m = ReferenceRequest();
    wire::Write16(m.data(), wire::kKind, static_cast<uint16_t>(row.kind));
    EXPECT_EQ(Command::IsRequestMessage(m.data()), row.isRequest);
    EXPECT_EQ(Command::IsReplyMessage(m.data()), row.isReply);
  }
}

}  // namespace
