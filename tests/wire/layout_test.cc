#include "wire/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The bounds of the 16-bit offsets and the 32-bit length, each on both
// sides; a refused plan leaves the layout as it was.
TEST(WireLayout, PlansWithinTheOffsetsAndTheLength) {
  struct Case {
    const char* what;
    uint64_t sourceBytes, targetBytes, itemCount, dataBytes;
    bool planned;
    uint32_t dataOffset, total;
  } cases[] = {
      {"empty names, no items", 0, 0, 0, 0, true, 34, 34},
      {"names and items", 6, 12, 3, 8, true, 32 + 7 + 13 + 12, 32 + 7 + 13 + 12 + 8},
      {"names end the header at the last offset", 65501, 0, 0, 0, true, 65535, 65535},
      {"one byte more", 65502, 0, 0, 0, false, 0, 0},
      {"a name longer than a name may be", wire::kMaxNameBytes + 1, 0, 0, 0, false, 0, 0},
      {"a size table up to the last offset", 0, 0, 16375, 0, true, 65534, 65534},
      {"one entry more", 0, 0, 16376, 0, false, 0, 0},
      {"a count that would wrap", 0, 0, uint64_t{1} << 62, 0, false, 0, 0},
      {"items up to the 32-bit length", 0, 0, 1, UINT32_MAX - 38, true, 38, UINT32_MAX},
      {"one byte past it", 0, 0, 1, UINT32_MAX - 37, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wire::Layout layout;
    layout.total = 7;
    EXPECT_EQ(c.planned,
              wire::PlanLayout(c.sourceBytes, c.targetBytes, c.itemCount, c.dataBytes, &layout));
    if (!c.planned) {
      EXPECT_EQ(7u, layout.total);
      continue;
    }
    EXPECT_EQ(c.dataOffset, layout.dataOffset);
    EXPECT_EQ(c.total, layout.total);
    EXPECT_EQ(wire::kHeaderSize + c.sourceBytes + 1, layout.targetOffset);
    EXPECT_EQ(layout.targetOffset + c.targetBytes + 1, layout.sizeTableOffset);
  }
}

// A heading written on a plan, with the size table and items filled in,
// is a message the readers' check takes, with every field where it belongs.
TEST(WireLayout, WrittenHeadingReadsBack) {
  const std::string items = "onethree";
  for (const char* source : {"client::alpha", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(source == nullptr ? "no source" : source);
    const size_t sourceBytes = source == nullptr ? 0 : std::strlen(source);
    wire::Layout layout;
    ASSERT_TRUE(wire::PlanLayout(sourceBytes, 6, 2, items.size(), &layout));
    std::vector<uint8_t> m(layout.total, 0xAA);
    wire::WriteHeading(m.data(), layout, MessageKind::Reply, 0x5001, 42, source, "server");
    wire::Write32(m.data(), layout.sizeTableOffset, 3);
    wire::Write32(m.data(), layout.sizeTableOffset + 4, 5);
    std::memcpy(m.data() + layout.dataOffset, items.data(), items.size());

    ASSERT_TRUE(wire::CheckMessage(m.data(), static_cast<uint32_t>(m.size())));
    EXPECT_EQ(layout.total, wire::Read32(m.data(), wire::kTotalLength));
    EXPECT_EQ(wire::kHeaderSize, wire::Read16(m.data(), wire::kHeaderLength));
    EXPECT_EQ(static_cast<uint16_t>(MessageKind::Reply), wire::Read16(m.data(), wire::kKind));
    EXPECT_EQ(sourceBytes + 1, wire::Read16(m.data(), wire::kSourceLength));
    EXPECT_EQ(7u, wire::Read16(m.data(), wire::kTargetLength));
    EXPECT_EQ(0u, wire::Read16(m.data(), wire::kReserved));
    EXPECT_EQ(0x5001u, wire::Read32(m.data(), wire::kCodeOrStatus));
    EXPECT_EQ(2u, wire::Read16(m.data(), wire::kItemCount));
    EXPECT_EQ(42u, wire::Read32(m.data(), wire::kMessageId));
    const char* text = reinterpret_cast<const char*>(m.data());
    EXPECT_STREQ(source == nullptr ? "" : source,
                 text + wire::Read16(m.data(), wire::kSourceOffset));
    EXPECT_STREQ("server", text + wire::Read16(m.data(), wire::kTargetOffset));
  }
}

}  // namespace
