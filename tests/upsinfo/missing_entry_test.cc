// An agent library that lacks one of its five entries.
#include <string>

#include "agent_fixture.h"
#include "framework/command.h"
#include "gui_svc_node.h"
#include "ipc_double.h"

namespace {

using MissingEntryTest = AgentFixture;

// The first four entries resolve and the fifth does not. Load reports 0 yet leaves the four
// pointers set, so a pointer that is not null does not prove that the load succeeded.
TEST_F(MissingEntryTest, LoadStopsAtTheMissingEntryKeepingThoseFound) {
  // Clears what the fixture's own load left behind, so the pointers checked below come from this
  // call.
  upsAgentFunctions = UpsAgentFunctions{};
  EXPECT_EQ(LoadUpsAgent(), 0);
  EXPECT_NE(upsAgentFunctions.InitClient, nullptr);
  EXPECT_NE(upsAgentFunctions.PwrGet, nullptr);
  EXPECT_NE(upsAgentFunctions.PwrSet, nullptr);
  EXPECT_NE(upsAgentFunctions.PwrRegisterEventCallBack, nullptr);
  EXPECT_EQ(upsAgentFunctions.PwrUnRegisterEventCallBack, nullptr);
}

TEST_F(MissingEntryTest, QueryGivesFalseWithoutConnectOrPause) {
  // With a ready agent scripted, FALSE can only come from the failed load.
  ScriptReadyAgent();
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Availability(), "FALSE");
  EXPECT_EQ(agent.InitCount(), 0);
  EXPECT_EQ(agent.GetCount(), 0);
  EXPECT_TRUE(pauses.empty());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(out.Untouched(i));
  EXPECT_TRUE(out.GuardsIntact());
}

TEST_F(MissingEntryTest, NodeRepliesFalseAndSixEmptyTextsWithoutPause) {
  // The plain agent fixture is used here, so this test resets the IPC double itself.
  IpcDoubleReset();
  ScriptReadyAgent();
  GUISvcNode node("UPSInfo");
  Command command(UpsInfoCommand);

  EXPECT_EQ(node.OnCommand(&command), 1);

  EXPECT_EQ(command.status, 0u);
  ASSERT_EQ(command.replyCount, 7u);
  std::string availability(static_cast<const char*>(command.ReplyData(0)), command.ReplySize(0));
  // The length is given because the literal holds zeros: five letters and five zeros make 10.
  EXPECT_EQ(availability, std::string("FALSE\0\0\0\0\0", 10));
  for (uint32_t i = 1; i < 7; ++i) {
    EXPECT_EQ(std::string(static_cast<const char*>(command.ReplyData(i)), command.ReplySize(i)),
              std::string(64, '\0'));
  }
  EXPECT_TRUE(pauses.empty());
  IpcDoubleReset();
}

}  // namespace
