// Against a library that cannot be bound: the node exists, unregistered and
// without a name, and every send fails at once.
#include "node_test_support.h"

namespace nodetest {
namespace {

using WithoutBindingTest = NodeTest;

TEST_F(WithoutBindingTest, NodeStaysUnregisteredAndNamelessAndSendsFail) {
  ServiceNode node("Svc", 0);
  EXPECT_EQ(node.IsRegistered(), 0);
  EXPECT_EQ(node.Name(), nullptr);
  EXPECT_EQ(IpcDoubleNodeCount(), 0);
  EXPECT_EQ(node.Unregister(), 1);
  RecordingCommand command("c", "Other");
  EXPECT_EQ(node.SendCommand(&command), 1);
  EXPECT_EQ(command.statusAtCompletion, StatusSendFailed);
}

}  // namespace
}  // namespace nodetest
