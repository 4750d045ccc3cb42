#pragma once

#include <gtest/gtest.h>

#include "ipc_double.h"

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
