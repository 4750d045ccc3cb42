// The framing of a connection's bytes, without a socket: every split of a
// stream gives the same messages, and a stream that breaks the framing is
// refused as soon as the fault can be seen.

#include "frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_support.h"

namespace ipctest {
namespace {

using wqxipc::FrameReader;

constexpr uint32_t kLimit = 100000;

struct Fed {
  bool ok = true;
  std::vector<Bytes> messages;
  size_t refusedAfter = 0;  // bytes given when the reader refused
};

// Feeds stream to a reader in pieces of at most piece bytes.
Fed Feed(const Bytes& stream, size_t piece, uint32_t limit = kLimit) {
  FrameReader reader(limit);
  Fed fed;
  std::vector<void*> frames;
  size_t at = 0;
  while (at < stream.size()) {
    size_t room;
    uint8_t* space = reader.Space(&room);
    size_t n = std::min({room, piece, stream.size() - at});
    std::memcpy(space, stream.data() + at, n);
    at += n;
    if (!reader.Commit(n, &frames)) {
      fed.ok = false;
      fed.refusedAfter = at;
      break;
    }
  }
  for (void* frame : frames) {
    const auto* bytes = static_cast<const uint8_t*>(frame);
    fed.messages.emplace_back(bytes, bytes + wire::Read32(bytes, wire::kTotalLength));
    Library().FreeMessage(frame);
  }
  return fed;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(FrameReader, EverySplitOfAStreamGivesTheSameMessages) {
  std::vector<Bytes> messages = {
      MessageBytes(0, "AB", "UPSInfo", 0x5001, 7),
      MessageBytes(1, "UPSInfo", "AB", 0, 7, {std::string(10, 'a'), std::string(64, 'b')}),
      MessageBytes(0, "", "", 1, 8),
      // Larger than the staging buffer: its rest is read straight into its block.
      MessageBytes(0, "big", "UPSInfo", 1, 9, {std::string(FrameReader::kStageSize + 5000, 'c')}),
      MessageBytes(3, "x", "y", 0, 10),
  };
  Bytes stream = Join(messages);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{33}, size_t{4096},
                       stream.size()}) {
    Fed fed = Feed(stream, piece);
    EXPECT_TRUE(fed.ok) << "pieces of " << piece;
    EXPECT_EQ(messages, fed.messages) << "pieces of " << piece;
  }
}

TEST(FrameReader, BrokenFramingIsRefusedAsSoonAsItShows) {
  Bytes good = MessageBytes(0, "AB", "UPSInfo", 0x5001, 7);
  auto withLength = [&](uint32_t length) {
    Bytes bad = good;
    wire::Write32(bad.data(), wire::kTotalLength, length);
    return bad;
  };
  Bytes badName = good;
  wire::Write16(badName.data(), wire::kTargetOffset, 0xFFFF);
  struct Row {
    const char* what;
    Bytes stream;
    size_t refusedBy;  // at most this many bytes are taken before the refusal
  };
  std::vector<Row> rows = {
      {"length below the header", Join({good, withLength(31)}), good.size() + 4},
      {"length zero", withLength(0), 4},
      {"length past the limit", withLength(kLimit + 1), 4},
      {"length far past the limit", withLength(0xFFFFFFFF), 4},
      {"a message that fails the check", Join({good, badName}), good.size() + badName.size()},
  };
  for (const Row& row : rows) {
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      Fed fed = Feed(row.stream, piece);
      EXPECT_FALSE(fed.ok) << row.what;
      if (piece == 1) {
        EXPECT_LE(fed.refusedAfter, row.refusedBy) << row.what;
      }
      // What came before the fault is delivered; nothing after it.
      EXPECT_LE(fed.messages.size(), 1u) << row.what;
      for (const Bytes& message : fed.messages) EXPECT_EQ(good, message) << row.what;
    }
  }
}

// A whole, well-formed message of twice the limit never comes out.
TEST(FrameReader, MessageOverTheLimitIsNeverDelivered) {
  Bytes huge = MessageBytes(0, "AB", "UPSInfo", 1, 1, {std::string(2 * kLimit, 'h')});
  Fed fed = Feed(huge, 65536);
  EXPECT_FALSE(fed.ok);
  EXPECT_TRUE(fed.messages.empty());
  EXPECT_EQ(65536u, fed.refusedAfter) << "refused with the first read, not at the end";
  // At the limit exactly it passes.
  Bytes exact = MessageBytes(0, "AB", "UPSInfo", 1, 1, {std::string(kLimit - 47, 'e')});
  ASSERT_EQ(kLimit, exact.size());
  EXPECT_TRUE(Feed(exact, 65536).ok);
}

TEST(FrameReader, HalfAMessageIsHeldAndCounted) {
  Bytes good = MessageBytes(0, "AB", "UPSInfo", 0x5001, 7);
  FrameReader reader(kLimit);
  EXPECT_FALSE(reader.MidFrame());
  std::vector<void*> frames;
  size_t room;
  std::memcpy(reader.Space(&room), good.data(), 10);
  ASSERT_TRUE(reader.Commit(10, &frames));
  EXPECT_TRUE(reader.MidFrame());
  EXPECT_TRUE(frames.empty());
  // Dropped half read: the reader frees its block (LeakSanitizer tells).
}

}  // namespace
}  // namespace ipctest
