// The UPSInfo node's handler and its reply, against the agent double and the
// IPC double.
#include <cstring>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "framework/command.h"
#include "framework/wire.h"
#include "gui_svc_node.h"
#include "ipc_double.h"

namespace {

// The agent fixture sets up first, and the IPC double is then reset around each test, so messages
// enqueued in one test do not count in the next.
class GUISvcNodeTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    IpcDoubleReset();
  }
  void TearDown() override {
    AgentFixture::TearDown();
    IpcDoubleReset();
  }

  // The item as bytes, for comparing whole zero-filled areas.
  static std::string Item(const Command& command, uint32_t index) {
    // Built from pointer and size rather than as a C string, so the zero bytes after the text take
    // part in the comparison: a 10-byte "TRUE" item must equal TRUE plus six zeros.
    return std::string(static_cast<const char*>(command.ReplyData(index)), command.ReplySize(index));
  }

  static std::string Padded(const std::string& text, size_t size) {
    std::string padded = text;
    // resize adds zeros up to size but would cut a longer text, so callers pass texts that fit.
    padded.resize(size, '\0');
    return padded;
  }
};

TEST_F(GUISvcNodeTest, UpsInfoCommandRepliesWithSevenZeroFilledItems) {
  ScriptReadyAgent();
  GUISvcNode node("UPSInfo");
  ASSERT_EQ(node.IsRegistered(), 1);
  Command command(UpsInfoCommand);

  EXPECT_EQ(node.OnCommand(&command), 1);

  EXPECT_EQ(command.status, 0u);
  ASSERT_EQ(command.replyCount, 7u);
  EXPECT_EQ(Item(command, 0), Padded("TRUE", 10));
  // Item 0 is the availability, so item i carries text i - 1.
  for (uint32_t i = 1; i < 7; ++i) EXPECT_EQ(Item(command, i), Padded(kTexts[i - 1], 64));
}

TEST_F(GUISvcNodeTest, UnreadyAgentStillGivesSevenItemsWithEmptyTexts) {
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "301");
  GUISvcNode node("UPSInfo");
  Command command(UpsInfoCommand);

  EXPECT_EQ(node.OnCommand(&command), 1);

  EXPECT_EQ(command.status, 0u);
  ASSERT_EQ(command.replyCount, 7u);
  EXPECT_EQ(Item(command, 0), Padded("FALSE", 10));
  for (uint32_t i = 1; i < 7; ++i) EXPECT_EQ(Item(command, i), std::string(64, '\0'));
  // Six pauses mean six readiness reads before giving up. An agent that is not ready is still a
  // served command: status stays 0 and only item 0 tells the difference.
  EXPECT_EQ(pauses.size(), 6u);
}

TEST_F(GUISvcNodeTest, OtherCodesGetStatusOneAndNoItems) {
  ScriptReadyAgent();
  GUISvcNode node("UPSInfo");
  // Both ends of the uint32_t range are tried, and 0x15001 does not fit in 16 bits: a handler that
  // cut the code down would see 0x5001.
  for (uint32_t code : {0u, 1u, 0x5000u, 0x5002u, 0x15001u, 0xFFFFFFFFu}) {
    Command command(code);
    // The handler returns 1 for a refused code too; the refusal shows in status alone.
    EXPECT_EQ(node.OnCommand(&command), 1);
    EXPECT_EQ(command.status, 1u) << code;
    EXPECT_EQ(command.replyCount, 0u) << code;
  }
  // The agent was scripted to answer, so zero calls show that the code is checked before any query
  // starts.
  EXPECT_EQ(agent.GetCount(), 0);
  EXPECT_EQ(agent.InitCount(), 0);
}

TEST_F(GUISvcNodeTest, RequestDataDoesNotChangeTheReply) {
  ScriptReadyAgent();
  GUISvcNode node("UPSInfo");
  Command plain(UpsInfoCommand);
  Command withData(UpsInfoCommand);
  // Eight bytes take in the terminating NUL of the seven-letter text.
  withData.AddRequestData("ignored", 8);
  withData.AddRequestData("\x01\x02\x03", 3);

  node.OnCommand(&plain);
  node.OnCommand(&withData);

  ASSERT_EQ(withData.replyCount, plain.replyCount);
  EXPECT_EQ(withData.status, plain.status);
  for (uint32_t i = 0; i < plain.replyCount; ++i) EXPECT_EQ(Item(withData, i), Item(plain, i));
}

TEST_F(GUISvcNodeTest, DeliveredRequestIsAnsweredUnderTheNodeName) {
  ScriptReadyAgent();
  GUISvcNode node("UPSInfo");
  ASSERT_EQ(node.IsRegistered(), 1);
  Command request(UpsInfoCommand);
  request.SetSourceName("requester");
  request.SetTargetName("UPSInfo");
  void* message = request.BuildRequest();
  ASSERT_NE(message, nullptr);

  // The reply is checked right after this call with no wait, so the test relies on the handler
  // having run by the time delivery returns.
  IpcDoubleDeliver("UPSInfo", message, 0);

  ASSERT_EQ(IpcDoubleEnqueuedCount(), 1);
  const void* reply = IpcDoubleEnqueued(0);
  ASSERT_EQ(Command::IsReplyMessage(reply), 1);
  Command answer(0);
  ASSERT_EQ(answer.ParseReply(reply), 1);
  // The names as they stand in the message.
  const char* bytes = static_cast<const char*>(reply);
  // The names are found through 16-bit offsets stored in the message itself. Source and target
  // must have changed places against the request, and the message id must stay the same so that
  // the reply can be matched to its request.
  EXPECT_STREQ(bytes + wire::Read16(reply, wire::kSourceOffset), "UPSInfo");
  EXPECT_STREQ(bytes + wire::Read16(reply, wire::kTargetOffset), "requester");
  EXPECT_EQ(answer.MessageId(), request.MessageId());
  EXPECT_EQ(answer.status, 0u);
  ASSERT_EQ(answer.replyCount, 7u);
  EXPECT_EQ(Item(answer, 0), Padded("TRUE", 10));
  EXPECT_EQ(Item(answer, 6), Padded(kTexts[5], 64));
}

}  // namespace
