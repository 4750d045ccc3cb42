// The one check of a received message, on its own: the reference messages
// pass at their own length, and the length received must be the message's.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "reference_messages.h"

namespace {

using messagetest::Bytes;

TEST(WireCheck, TakesTheReferenceMessages) {
  const struct {
    const char* what;
    Bytes message;
  } rows[] = {
      {"request", messagetest::ReferenceRequest()},
      {"reply", messagetest::ReferenceReply()},
      {"authorization reply", messagetest::ReferenceAuthorizationReply()},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(wire::CheckMessage(row.message.data(), static_cast<uint32_t>(row.message.size())))
        << row.what;
  }
}

// The received length must be the message's own: a block cut short or with
// bytes past the message is refused, and one shorter than the header is not
// read at all. Each block is exactly as long as the length given, so a read
// past it is caught under AddressSanitizer.
TEST(WireCheck, ReceivedLengthMustBeTheTotalLength) {
  const Bytes reply = messagetest::ReferenceReply();
  ASSERT_EQ(reply.size(), 465u);
  const struct {
    const char* what;
    size_t length;
    bool taken;
  } rows[] = {
      {"the message's own", 465, true},  {"one byte short", 464, false},
      {"one byte more", 466, false},     {"short of the header", 31, false},
      {"the length field alone", 4, false}, {"three bytes", 3, false},
  };
  for (const auto& row : rows) {
    auto block = std::make_unique<uint8_t[]>(row.length);
    std::memcpy(block.get(), reply.data(), std::min(row.length, reply.size()));
    EXPECT_EQ(wire::CheckMessage(block.get(), static_cast<uint32_t>(row.length)), row.taken)
        << row.what;
  }
  EXPECT_FALSE(wire::CheckMessage(reply.data(), 0));
  EXPECT_FALSE(wire::CheckMessage(nullptr, 465));
}

}  // namespace
