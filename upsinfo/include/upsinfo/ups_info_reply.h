#pragma once

#include <cstdint>

// The UPSInfo node's one command and the layout of its reply, shared by the
// node and the programs that ask it.
//
// A request with UpsInfoCommand (its items are ignored) is answered with
// status 0 and kUpsInfoReplyItems items:
//   item 0      kAvailabilitySize bytes: "TRUE" when the UPS agent was reached
//               and ready, else "FALSE";
//   items 1-6   kUpsInfoTextSize bytes each: model, status, battery charge,
//               battery runtime, input voltage, load; empty after "FALSE".
// Every item is a NUL-terminated text filled up with zero bytes. Any other
// code is answered with status 1 and no items.

constexpr const char* kUpsInfoNodeName = "UPSInfo";
constexpr uint32_t UpsInfoCommand = 0x5001;

constexpr uint32_t kItemAvailability = 0;
constexpr uint32_t kAvailabilitySize = 10;
constexpr char kUpsAgentAvailable[] = "TRUE";
constexpr char kUpsAgentUnavailable[] = "FALSE";
static_assert(sizeof(kUpsAgentUnavailable) <= kAvailabilitySize);

constexpr uint32_t kUpsInfoTexts = 6;  // items 1 to 6
constexpr uint32_t kUpsInfoTextSize = 64;

constexpr uint32_t kUpsInfoReplyItems = 1 + kUpsInfoTexts;

// The size of the reply item at index.
constexpr uint32_t UpsInfoItemSize(uint32_t index) {
  return index == kItemAvailability ? kAvailabilitySize : kUpsInfoTextSize;
}
