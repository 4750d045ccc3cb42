// The agent client against the scripted agent double.
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

using UpsAgentClientTest = AgentFixture;

// The order of the value reads after readiness, which is not numerical: 21 comes after 23. The
// position is also the output index, so 78 fills output 0 and 24 fills output 5.
const std::vector<int32_t> kValueReads = {78, 4, 22, 23, 21, 24};

// Takes head by value, so it can be extended and returned without changing the caller's list.
std::vector<int32_t> Concat(std::vector<int32_t> head, const std::vector<int32_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(UpsAgentClientTest, ReadyAtFirstReadGivesTrueAndTheSixTextsInOrder) {
  ScriptReadyAgent();
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Availability(), "TRUE");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.Text(i), kTexts[i]) << "output " << i + 1;
  EXPECT_EQ(GetLog(), Concat({207}, kValueReads));
  // Even a first read that succeeds is followed by one pause. readsAtPause holds how many reads
  // had been made by then, and 1 places the pause between the readiness read and the six value
  // reads.
  EXPECT_EQ(pauses, std::vector<uint32_t>({250}));
  EXPECT_EQ(readsAtPause, std::vector<int>({1}));
  ASSERT_EQ(agent.InitCount(), 1);
  EXPECT_STREQ(agent.InitHost(0), kComputerName);
  EXPECT_TRUE(out.GuardsIntact());
}

TEST_F(UpsAgentClientTest, ReadyAtThirdReadPausesAfterEachReadinessRead) {
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "301");
  // A failed readiness read counts as "not ready yet" and uses up one try; it does not end the
  // query. The answers for one attribute are served in the order they were scripted.
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 7, nullptr);
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "302");
  for (size_t i = 0; i < 6; ++i) agent.ScriptGet(kUpsInfoAttributes[i], 0, kTexts[i]);
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Availability(), "TRUE");
  EXPECT_EQ(GetLog(), Concat({207, 207, 207}, kValueReads));
  EXPECT_EQ(pauses, std::vector<uint32_t>({250, 250, 250}));
  EXPECT_EQ(readsAtPause, std::vector<int>({1, 2, 3}));
}

// Leading blanks, zeros and a plus sign are accepted, and reading stops at the first character
// that is no digit, so "302.9" is ready while "3020" is another number. A nonzero result outweighs
// a good text, and twenty nines, too large for 64 bits, must not end up as 302.
TEST_F(UpsAgentClientTest, ReadinessReadsTheLeadingDecimalNumber) {
  struct Case {
    const char* text;
    int result;
    bool ready;
  };
  const Case cases[] = {
      {"302", 0, true},     {"302 online", 0, true}, {"  302", 0, true},  {"\t\n302", 0, true},
      {"0302", 0, true},    {"+302", 0, true},       {"302.9", 0, true},  {"301", 0, false},
      {"303", 0, false},    {"3020", 0, false},      {"30", 0, false},    {"", 0, false},
      {"x302", 0, false},   {"-302", 0, false},      {"302", 1, false},   {"99999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    agent.Reset();
    // The pauses belong to the fixture, not to the double, so agent.Reset() does not clear them
    // and the count would run on from the row before.
    pauses.clear();
    agent.ScriptGet(UPS_AGENT_ATTR_READINESS, c.result, c.text);
    // One value is enough here, because readiness alone decides the availability.
    agent.ScriptGet(UPS_AGENT_ATTR_MODEL, 0, "m");
    QueryOutputs out;
    out.Run();
    EXPECT_EQ(out.Availability(), c.ready ? "TRUE" : "FALSE") << '"' << c.text << '"';
    EXPECT_EQ(pauses.size(), c.ready ? 1u : 6u) << '"' << c.text << '"';
  }
}

TEST_F(UpsAgentClientTest, NeverReadyGivesFalseAfterSixPausesAndLeavesOutputsAlone) {
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "301");
  // The values are there to be read, so the log of six 207s shows that the client never asked for
  // them.
  for (size_t i = 0; i < 6; ++i) agent.ScriptGet(kUpsInfoAttributes[i], 0, kTexts[i]);
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Availability(), "FALSE");
  EXPECT_EQ(GetLog(), std::vector<int32_t>(6, 207));
  EXPECT_EQ(pauses, std::vector<uint32_t>(6, 250));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(out.Untouched(i)) << "output " << i + 1;
  EXPECT_TRUE(out.GuardsIntact());
}

TEST_F(UpsAgentClientTest, ComputerNameRefusedThenLoopbackAccepted) {
  agent.SetInitResult(kComputerName, 3);
  ScriptReadyAgent();
  QueryOutputs out;
  out.Run();

  ASSERT_EQ(agent.InitCount(), 2);
  EXPECT_STREQ(agent.InitHost(0), kComputerName);
  EXPECT_STREQ(agent.InitHost(1), "127.0.0.1");
  EXPECT_EQ(out.Availability(), "TRUE");
  EXPECT_EQ(out.Text(0), kTexts[0]);
}

TEST_F(UpsAgentClientTest, BothConnectsRefusedGivesFalseAtOnce) {
  // The null host makes this result apply to both connects, the computer name and the loopback
  // address.
  agent.SetInitResult(nullptr, 1);
  ScriptReadyAgent();
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(agent.InitCount(), 2);
  EXPECT_EQ(out.Availability(), "FALSE");
  EXPECT_EQ(agent.GetCount(), 0);
  // A refused connection ends the query before the first readiness read, so the six pauses of an
  // agent that is never ready do not occur.
  EXPECT_TRUE(pauses.empty());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(out.Untouched(i));
}

TEST_F(UpsAgentClientTest, UnreadableComputerNameSkipsTheConnect) {
  // Without a name neither connect is tried, not even the loopback one, yet the reads still go
  // ahead and can give TRUE.
  computerNameFails = true;
  agent.SetInitResult(nullptr, 1);  // would refuse, were it asked
  ScriptReadyAgent();
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(agent.InitCount(), 0);
  EXPECT_EQ(out.Availability(), "TRUE");
}

// The six value reads share one buffer that is not cleared between them, so a failed read hands on
// the text of the read before it. When 24 fails, output 5 repeats the text of output 4. "UNKNOWN"
// for 78 shows that the readiness text "302" does not leak into the first output.
TEST_F(UpsAgentClientTest, FailedReadKeepsTheValueBufferText) {
  // Attribute 78 fails first: "UNKNOWN"; 4 fails after a good 78: its text.
  struct Case {
    int32_t failing;
    int output;
    std::string expected;
  };
  const Case cases[] = {{78, 0, "UNKNOWN"}, {4, 1, kTexts[0]}, {24, 5, kTexts[4]}};
  for (const Case& c : cases) {
    agent.Reset();
    agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "302");
    for (size_t i = 0; i < 6; ++i) {
      if (kUpsInfoAttributes[i] == c.failing) {
        // The null text stands for an agent that reports an error and writes nothing.
        agent.ScriptGet(kUpsInfoAttributes[i], 5, nullptr);
      } else {
        agent.ScriptGet(kUpsInfoAttributes[i], 0, kTexts[i]);
      }
    }
    QueryOutputs out;
    out.Run();
    EXPECT_EQ(out.Availability(), "TRUE");
    EXPECT_EQ(out.Text(c.output), c.expected) << "attribute " << c.failing;
    for (int i = 0; i < 6; ++i) {
      // One failed read must not stop or shift the reads after it.
      if (i != c.output) {
        EXPECT_EQ(out.Text(i), kTexts[i]);
      }
    }
  }
}

TEST_F(UpsAgentClientTest, LongTextsAreCutToTheOutputAndNeverReadPastTheBuffer) {
  const std::string hundred(100, 'A');
  const std::string unterminated(256, 'B');  // no NUL within the agent's buffer
  agent.ScriptGet(UPS_AGENT_ATTR_READINESS, 0, "302");
  agent.ScriptGet(78, 0, hundred.c_str());
  agent.ScriptGetBytes(4, 0, unterminated.data(), 256);
  // An output holds 64 bytes, so 63 characters and the NUL just fit, while the 64 of the next line
  // lose their last one.
  agent.ScriptGet(22, 0, std::string(63, 'C').c_str());
  agent.ScriptGet(23, 0, std::string(64, 'D').c_str());
  agent.ScriptGet(21, 0, "");
  agent.ScriptGet(24, 0, "17");
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Text(0), std::string(63, 'A'));
  // Looks at the last byte itself, to show that the cut text ends inside its own output.
  EXPECT_EQ(out.text[0][63], '\0');
  EXPECT_EQ(out.Text(1), std::string(63, 'B'));
  EXPECT_EQ(out.Text(2), std::string(63, 'C'));
  EXPECT_EQ(out.Text(3), std::string(63, 'D'));
  EXPECT_EQ(out.Text(4), "");
  EXPECT_EQ(out.Text(5), "17");
  EXPECT_TRUE(out.GuardsIntact());
}

TEST_F(UpsAgentClientTest, ReadinessTextWithoutItsNulIsReadWithinTheBuffer) {
  // 256 digits, no NUL: "000...0302" fills the buffer to its last byte.
  std::string status(256, '0');
  // Offsets 253 to 255 are the last three bytes. A parse that stopped one byte early would read 30
  // and give FALSE.
  status.replace(253, 3, "302");
  agent.ScriptGetBytes(UPS_AGENT_ATTR_READINESS, 0, status.data(), 256);
  agent.ScriptGet(UPS_AGENT_ATTR_MODEL, 0, "m");
  QueryOutputs out;
  out.Run();

  EXPECT_EQ(out.Availability(), "TRUE");
  EXPECT_EQ(pauses.size(), 1u);
}

// No connection is carried over from one query to the next, and a query does not unload the
// library, so the load count grows by one each time.
TEST_F(UpsAgentClientTest, EachQueryLoadsAndConnectsAgain) {
  ScriptReadyAgent();
  QueryOutputs first;
  first.Run();
  QueryOutputs second;
  second.Run();

  EXPECT_EQ(second.Availability(), "TRUE");
  EXPECT_EQ(agent.InitCount(), 2);
  // The fixture's own load plus one per query.
  EXPECT_EQ(UnloadCompletely(), 3);
}

TEST_F(UpsAgentClientTest, LoadBindsAllFiveEntriesAndForwards) {
  ASSERT_EQ(LoadUpsAgent(), 1);
  EXPECT_NE(upsAgentFunctions.module, nullptr);
  EXPECT_NE(upsAgentFunctions.PwrUnRegisterEventCallBack, nullptr);
  agent.ScriptGet(22, 4, "55");
  char buffer[UPS_AGENT_VALUE_SIZE] = {};
  // The agent's result comes back unchanged, here 4, and the text is delivered along with it.
  EXPECT_EQ(UpsPwrGet(22, buffer), 4);
  EXPECT_STREQ(buffer, "55");
  EXPECT_EQ(UpsInitClient("hostA"), 0);
  EXPECT_STREQ(agent.InitHost(0), "hostA");
  EXPECT_EQ(UpsPwrSet(1, 2), 1);  // the double's "not supported"
  EXPECT_NE(UnloadUpsAgent(), 0);
}

}  // namespace
