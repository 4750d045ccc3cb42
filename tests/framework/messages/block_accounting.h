#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "framework/ipc_interface.h"
#include "ipc_double.h"
#include "wire/wire.h"

// A fixture for tests that go through the IPC library's double: every test
// must give back each message block it was handed.
class BlockAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpcDoubleReset();
    live = IpcDoubleLiveAllocations();
  }
  void TearDown() override {
    IpcDoubleRefuseAllocations(0);
    EXPECT_EQ(IpcDoubleLiveAllocations(), live) << "a message block was not freed";
  }
  int live = 0;
};

namespace messagetest {

// The bytes of a message the framework built, which is then freed; empty for
// no message.
inline std::vector<uint8_t> TakeMessage(void* message) {
  if (message == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(message);
  std::vector<uint8_t> bytes(p, p + wire::Read32(message, wire::kTotalLength));
  FreeMessage(message);
  return bytes;
}

}  // namespace messagetest
