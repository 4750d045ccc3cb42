// Against a library without the optional entries: requests go through
// EnqueueMessage and keep their own time-out.
#include "node_test_support.h"

namespace nodetest {
namespace {

using WithoutOptionalTest = NodeTest;

TEST_F(WithoutOptionalTest, RequestsUseEnqueueMessageAndTheirOwnTimeOut) {
  IpcDoubleOverrideGlobalTimeout(1, 50);
  ServiceNode node("Svc", 0);
  ASSERT_EQ(node.IsRegistered(), 1);
  RecordingCommand command("c", "Other");
  command.SetTimeoutMs(300);
  EXPECT_EQ(node.PostCommand(&command, 0, 1), 1);
  EXPECT_EQ(IpcDoubleEnqueuedCount(), 1);
  EXPECT_EQ(IpcDoubleEnqueue2Count(), 0);
  EXPECT_EQ(command.timeoutMs, 300u);
  IpcDoubleTick("Svc", 300);
  EXPECT_EQ(command.completions, 0);
  IpcDoubleTick("Svc", 1);
  EXPECT_EQ(command.statusAtCompletion, StatusTimedOut);
}

}  // namespace
}  // namespace nodetest
