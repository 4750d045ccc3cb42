// The message layout: the reference messages byte for byte, damaged messages
// that both readers refuse, odd ones they still read, the received length the
// check holds a message to, and the limits of the 16-bit offsets.
#include "framework/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/command.h"
#include "block_accounting.h"
#include "ipc_double.h"
#include "reference_messages.h"

namespace {

using messagetest::Bytes;
using messagetest::Hex;
using messagetest::ReferenceAuthorizationReply;
using messagetest::ReferenceReply;
using messagetest::ReferenceReplyItems;
using messagetest::ReferenceRequest;
using messagetest::TakeMessage;

class Messages : public BlockAccountingTest {};

std::string Name(const char* name) { return name != nullptr ? name : "(absent)"; }

TEST_F(Messages, ReferenceRequestIsLaidOutByteForByte) {
  EXPECT_EQ(TakeMessage(LayoutMessage(MessageKind::Request, "AB", "UPSInfo", 0x5001, 7, 0, nullptr,
                                      nullptr)),
            ReferenceRequest());

  // Command's own build differs only in the id it takes.
  Command command(0x5001);
  command.SetSourceName("AB");
  command.SetTargetName("UPSInfo");
  Bytes built = TakeMessage(command.BuildRequest());
  ASSERT_EQ(built.size(), 43u);
  EXPECT_EQ(wire::Read32(built.data(), wire::kMessageId), command.MessageId());
  wire::Write32(built.data(), wire::kMessageId, 7);
  EXPECT_EQ(built, ReferenceRequest());
}

TEST_F(Messages, ReferenceReplyIsBuiltFromTheParsedRequest) {
  Bytes request = ReferenceRequest();
  Command command(0);
  ASSERT_EQ(command.ParseRequest(request.data()), 1);
  EXPECT_EQ(command.code, 0x5001u);
  EXPECT_EQ(command.MessageId(), 7u);
  EXPECT_EQ(Name(command.SourceName()), "UPSInfo");
  EXPECT_EQ(Name(command.TargetName()), "AB");
  EXPECT_EQ(command.requestCount, 0u);

  for (const Bytes& item : ReferenceReplyItems()) {
    command.AddReplyData(item.data(), static_cast<uint32_t>(item.size()));
  }
  command.SetSourceName("UPSInfo");
  EXPECT_EQ(TakeMessage(command.BuildReply()), ReferenceReply());
  EXPECT_EQ(command.MessageId(), 7u);
}

TEST_F(Messages, ReferenceReplyParsesBackOnTheRequester) {
  Bytes reply = ReferenceReply();
  Command requester(0x5001);
  requester.messageId = 7;
  ASSERT_EQ(requester.ParseReply(reply.data()), 1);
  EXPECT_EQ(requester.status, 0u);
  EXPECT_EQ(Name(requester.SourceName()), "AB");
  EXPECT_EQ(Name(requester.TargetName()), "UPSInfo");
  std::vector<Bytes> items = ReferenceReplyItems();
  ASSERT_EQ(requester.replyCount, items.size());
  for (uint32_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(requester.ReplySize(i), items[i].size());
    EXPECT_EQ(std::memcmp(requester.ReplyData(i), items[i].data(), items[i].size()), 0) << i;
  }
}

TEST_F(Messages, ReferenceAuthorizationReplyIsComposedAndReadsAsReplyWithoutItems) {
  Bytes request = ReferenceRequest();
  wire::Write16(request.data(), wire::kKind,
                static_cast<uint16_t>(MessageKind::AuthorizationRequest));
  Bytes answer = TakeMessage(ComposeAuthorizationReply(request.data()));
  EXPECT_EQ(answer, ReferenceAuthorizationReply());

  // Zero size-table and data offsets still read as a reply without items.
  ASSERT_EQ(CheckMessage(answer.data()), 1);
  EXPECT_EQ(Command::IsReplyMessage(answer.data()), 0);
  Command requester(0x5001);
  requester.messageId = 7;
  requester.AddReplyData("stale", 5);
  ASSERT_EQ(requester.ParseReply(answer.data()), 1);
  EXPECT_EQ(requester.replyCount, 0u);
  EXPECT_EQ(Name(requester.SourceName()), "AB");
  EXPECT_EQ(Name(requester.TargetName()), "UPSInfo");
}

TEST_F(Messages, AuthorizationReplyIsRefusedForNamesOutsideTheRequest) {
  struct Row {
    const char* what;
    size_t field;
    uint16_t value;
  };
  const Row rows[] = {
      {"source length past the end", wire::kSourceLength, 12},
      {"target offset past the end", wire::kTargetOffset, 40},
      {"source without its NUL", wire::kSourceLength, 2},
      {"target of no bytes", wire::kTargetLength, 0},
  };
  for (const Row& row : rows) {
    Bytes request = ReferenceRequest();
    wire::Write16(request.data(), row.field, row.value);
    EXPECT_EQ(ComposeAuthorizationReply(request.data()), nullptr) << row.what;
  }
  Bytes request = ReferenceRequest();
  IpcDoubleRefuseAllocations(1);
  EXPECT_EQ(ComposeAuthorizationReply(request.data()), nullptr);
}

// One good message, one damaged field per row: both readers refuse it and
// leave their side cleared. The blocks are exactly as long as the message, so
// a read past its end is caught under AddressSanitizer.
struct Damage {
  const char* name;
  bool noItems;  // start from the reference request instead of the reference reply
  void (*apply)(Bytes& m);
};

void Set16(Bytes& m, size_t field, uint16_t value) { wire::Write16(m.data(), field, value); }
void Set32(Bytes& m, size_t field, uint32_t value) { wire::Write32(m.data(), field, value); }

const Damage kDamages[] = {
    {"TotalBelowHeader", false, [](Bytes& m) { Set32(m, wire::kTotalLength, 31); }},
    {"TotalZero", false, [](Bytes& m) { Set32(m, wire::kTotalLength, 0); }},
    {"TotalCutsTheLastItem", false, [](Bytes& m) { Set32(m, wire::kTotalLength, 464); }},
    {"TotalCutsTheLastNul", true, [](Bytes& m) { Set32(m, wire::kTotalLength, 42); }},
    {"SourceOffsetAtEnd", false, [](Bytes& m) { Set16(m, wire::kSourceOffset, 465); }},
    {"SourceOffsetFarPastEnd", false, [](Bytes& m) { Set16(m, wire::kSourceOffset, 0xFFFF); }},
    {"TargetOffsetAtEnd", false, [](Bytes& m) { Set16(m, wire::kTargetOffset, 465); }},
    {"SourceWithoutNulBeforeEnd", false, [](Bytes& m) { Set16(m, wire::kSourceOffset, 440); }},
    {"TargetWithoutNul", true, [](Bytes& m) { m[42] = 'x'; }},
    {"SizeTableOverrunsEnd", false, [](Bytes& m) { Set16(m, wire::kSizeTableOffset, 438); }},
    {"SizeTableOffsetFarPastEnd", false,
     [](Bytes& m) { Set16(m, wire::kSizeTableOffset, 0xFFFF); }},
    {"ItemCountAtSixteenBitLimit", false, [](Bytes& m) { Set16(m, wire::kItemCount, 0xFFFF); }},
    {"ItemCountOneMore", false, [](Bytes& m) { Set16(m, wire::kItemCount, 8); }},
    {"LastItemOneByteLonger", false, [](Bytes& m) { Set32(m, 43 + 6 * 4, 65); }},
    // Sizes whose 32-bit sum wraps around to the right total.
    {"ItemSizesWrapAround", false,
     [](Bytes& m) {
       Set32(m, 43, 0xFFFFFFFF);
       Set32(m, 47, 75);
     }},
    {"DataOffsetOneMore", false, [](Bytes& m) { Set16(m, wire::kDataOffset, 72); }},
    {"DataOffsetFarPastEnd", false, [](Bytes& m) { Set16(m, wire::kDataOffset, 0xFFFF); }},
    {"DataOffsetPastEndWithoutItems", true, [](Bytes& m) { Set16(m, wire::kDataOffset, 44); }},
};

class DamagedMessage : public Messages, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedMessage, IsRefusedByBothReaders) {
  Bytes m = GetParam().noItems ? ReferenceRequest() : ReferenceReply();
  ASSERT_EQ(CheckMessage(m.data()), 1) << "the undamaged message must pass";
  GetParam().apply(m);
  EXPECT_EQ(CheckMessage(m.data()), 0);

  Set16(m, wire::kKind, static_cast<uint16_t>(MessageKind::Request));
  Command receiver(0x77);
  receiver.flags = FlagDeferReply;
  receiver.SetTimeoutMs(5);
  receiver.AddRequestData("old", 3);
  EXPECT_EQ(receiver.ParseRequest(m.data()), 0);
  EXPECT_EQ(receiver.code, 0u);
  EXPECT_EQ(receiver.requestCount, 0u);
  EXPECT_EQ(receiver.flags, 0u);
  EXPECT_EQ(receiver.TimeoutMs(), 15000u);

  Set16(m, wire::kKind, static_cast<uint16_t>(MessageKind::Reply));
  Command requester(0x5001);
  requester.messageId = 7;
  requester.status = 9;
  requester.AddReplyData("old", 3);
  EXPECT_EQ(requester.ParseReply(m.data()), 0);
  EXPECT_EQ(requester.status, 0u);
  EXPECT_EQ(requester.replyCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedMessage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Odd fields that no reader goes by: the check takes these messages, and both
// readers load from them what they load from the undamaged one.
// - A name is read from its offset up to its NUL; the stored length is not
//   looked at, so one that disagrees with the NUL is no damage.
// - Without items ParseRequest and ParseReply read neither the size table nor
//   the items: an empty table and the place where no item starts may be
//   anywhere inside the message, so a size-table offset of 0 beside a data
//   offset that is not 0 is taken too (and the other way round).
const Damage kHarmless[] = {
    {"SourceLengthZero", false, [](Bytes& m) { Set16(m, wire::kSourceLength, 0); }},
    {"SourceLengthShortOfItsNul", true, [](Bytes& m) { Set16(m, wire::kSourceLength, 2); }},
    {"TargetLengthPastTheEnd", false, [](Bytes& m) { Set16(m, wire::kTargetLength, 0xFFFF); }},
    {"SizeTableOffsetZeroWithoutItems", true,
     [](Bytes& m) { Set16(m, wire::kSizeTableOffset, 0); }},
    {"DataOffsetZeroWithoutItems", true, [](Bytes& m) { Set16(m, wire::kDataOffset, 0); }},
};

// The items one side of a Command holds.
std::vector<Bytes> Items(const Command& command, bool request) {
  std::vector<Bytes> items;
  uint32_t count = request ? command.requestCount : command.replyCount;
  for (uint32_t i = 0; i < count; ++i) {
    const auto* data =
        static_cast<const uint8_t*>(request ? command.RequestData(i) : command.ReplyData(i));
    uint32_t size = request ? command.RequestSize(i) : command.ReplySize(i);
    items.push_back(size == 0 ? Bytes() : Bytes(data, data + size));
  }
  return items;
}

class HarmlessDamage : public Messages, public ::testing::WithParamInterface<Damage> {};

TEST_P(HarmlessDamage, IsReadByBothReadersAsTheUndamagedMessage) {
  Bytes good = GetParam().noItems ? ReferenceRequest() : ReferenceReply();
  Bytes m = good;
  GetParam().apply(m);
  EXPECT_EQ(CheckMessage(m.data()), 1);
  EXPECT_TRUE(wire::CheckMessage(m.data(), static_cast<uint32_t>(m.size())));

  for (MessageKind kind : {MessageKind::Request, MessageKind::Reply}) {
    bool request = kind == MessageKind::Request;
    SCOPED_TRACE(request ? "as a request" : "as a reply");
    Set16(good, wire::kKind, static_cast<uint16_t>(kind));
    Set16(m, wire::kKind, static_cast<uint16_t>(kind));
    Command expected(0);
    Command reader(0);
    expected.messageId = reader.messageId = 7;
    ASSERT_EQ(request ? expected.ParseRequest(good.data()) : expected.ParseReply(good.data()), 1);
    ASSERT_EQ(request ? reader.ParseRequest(m.data()) : reader.ParseReply(m.data()), 1);
    EXPECT_EQ(Name(reader.SourceName()), Name(expected.SourceName()));
    EXPECT_EQ(Name(reader.TargetName()), Name(expected.TargetName()));
    EXPECT_EQ(Items(reader, request), Items(expected, request));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HarmlessDamage, ::testing::ValuesIn(kHarmless),
                         [](const auto& info) { return std::string(info.param.name); });

// The framework's form of the check takes the received length from the
// message itself, so it has nothing to go by without one.
TEST(FrameworkCheck, RefusesNoMessage) { EXPECT_EQ(CheckMessage(nullptr), 0); }

// Header, names and size table must end by byte 65535. Rows at and just past
// the limit: past it there is no message and no block is asked for, and a
// request has still used up its id.
struct Limit {
  const char* name;
  int sourceBytes;  // -1: absent
  int targetBytes;
  uint32_t items;
  bool builds;
};

const Limit kLimits[] = {
    {"LongestSourceThatFits", 65501, -1, 0, true},
    {"SourceOneByteTooLong", 65502, -1, 0, false},
    {"LongestTargetThatFits", -1, 65501, 0, true},
    {"TargetOneByteTooLong", -1, 65502, 0, false},
    {"NameOf65535Bytes", 65535, -1, 0, false},
    {"MostItemsWithEmptyNames", -1, -1, 16375, true},
    {"OneItemTooMany", -1, -1, 16376, false},
    {"NamesAndTableEndingAtTheLimit", 1, -1, 16375, true},
    {"NamesAndTableOneBytePast", 2, -1, 16375, false},
};

class MessageLimit : public Messages, public ::testing::WithParamInterface<Limit> {};

TEST_P(MessageLimit, BuildsOnlyWithinTheSixteenBitOffsets) {
  const Limit& limit = GetParam();
  std::string source(limit.sourceBytes < 0 ? 0 : limit.sourceBytes, 's');
  std::string target(limit.targetBytes < 0 ? 0 : limit.targetBytes, 't');
  Command command(1);
  command.SetSourceName(limit.sourceBytes < 0 ? nullptr : source.c_str());
  command.SetTargetName(limit.targetBytes < 0 ? nullptr : target.c_str());
  for (uint32_t i = 0; i < limit.items; ++i) {
    command.AddRequestData(nullptr, 0);
    command.AddReplyData(nullptr, 0);
  }
  Command probe(0);
  probe.AssignMessageId();

  void* request = command.BuildRequest();
  EXPECT_EQ(command.MessageId(), probe.MessageId() + 1);
  void* reply = command.BuildReply();
  if (!limit.builds) {
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(IpcDoubleLiveAllocations(), live) << "a block was asked for";
    return;
  }
  ASSERT_NE(request, nullptr);
  ASSERT_NE(reply, nullptr);
  uint32_t sourceLength = static_cast<uint32_t>(source.size()) + 1;
  uint32_t targetLength = static_cast<uint32_t>(target.size()) + 1;
  EXPECT_EQ(wire::Read16(request, wire::kDataOffset),
            32 + sourceLength + targetLength + 4 * limit.items);
  Command receiver(0);
  EXPECT_EQ(receiver.ParseRequest(request), 1);
  EXPECT_EQ(receiver.requestCount, limit.items);
  EXPECT_EQ(std::string(receiver.TargetName()), source);
  EXPECT_EQ(std::string(receiver.SourceName()), target);
  EXPECT_EQ(CheckMessage(reply), 1);
  FreeMessage(request);
  FreeMessage(reply);
}

INSTANTIATE_TEST_SUITE_P(Rows, MessageLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Messages, ItemsMayCarryAMessagePastTheSixteenBitOffsets) {
  Command command(0);
  Bytes big(70000, 0x5A);
  command.AddReplyData("abc", 3);
  command.AddReplyData(nullptr, 0);
  command.AddReplyData(big.data(), static_cast<uint32_t>(big.size()));
  Bytes m = TakeMessage(command.BuildReply());
  ASSERT_EQ(m.size(), 34u + 12 + 3 + 70000);
  EXPECT_EQ(wire::Read16(m.data(), wire::kDataOffset), 46u);
  // The empty item has its size and no bytes: the next one starts right after "abc".
  EXPECT_EQ(wire::Read32(m.data(), 34 + 4), 0u);
  EXPECT_EQ(m[46 + 3], 0x5A);

  Command requester(0);
  ASSERT_EQ(requester.ParseReply(m.data()), 1);
  ASSERT_EQ(requester.replyCount, 3u);
  EXPECT_EQ(requester.ReplySize(1), 0u);
  ASSERT_EQ(requester.ReplySize(2), big.size());
  EXPECT_EQ(std::memcmp(requester.ReplyData(2), big.data(), big.size()), 0);
}

TEST_F(Messages, CodeIsWrittenAtOffsetEighteen) {
  Command command(0x5001);
  Bytes m = TakeMessage(command.BuildRequest());
  EXPECT_EQ(Bytes(m.begin() + 18, m.begin() + 22), Hex("01 50 00 00"));
}

}  // namespace
