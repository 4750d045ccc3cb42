// The subjects of nodes on other machines, and the two things the library
// does to a message that crosses: it names the source's system on the way
// out, and checks on the way in that the message is for the node and comes
// from the machine its subject names.

#include <gtest/gtest.h>

#include "framework/command.h"
#include "ipc_support.h"
#include "remote_names.h"

namespace ipctest {
namespace {

using wqxipc::NodeAddress;

bool AlwaysLocalGamma(const NodeAddress& address) {
  return !address.hasSystem || address.system.empty() || address.system == "gamma" ||
         address.system == "GAMMA";
}

// A token NATS takes as one: no dots, wildcards or white space.
bool ValidToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c == '.' || c == '*' || c == '>' || c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

TEST(RemoteNamesTest, SystemTokens) {
  struct Case {
    std::string system;
    std::string token;  // empty: a digest
  } cases[] = {
      {"beta", "beta"},
      {"BeTa", "beta"},
      {"host-7", "host-7"},
      {std::string(63, 'h'), std::string(63, 'h')},
      {std::string(64, 'h'), ""},
      {"host.example.com", ""},
      {"under_score", ""},
      {"*", ""},
      {">", ""},
      {"", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    std::string token = wqxipc::SystemToken(c.system);
    EXPECT_TRUE(ValidToken(token));
    if (c.token.empty()) {
      EXPECT_EQ(33u, token.size());
      EXPECT_EQ('_', token[0]);
    } else {
      EXPECT_EQ(c.token, token);
    }
  }
  // Folding is ASCII only, as the library's comparison of system names.
  EXPECT_EQ(wqxipc::SystemToken("Host.Example"), wqxipc::SystemToken("host.example"));
  EXPECT_NE(wqxipc::SystemToken("caf\xc3\xa9"), wqxipc::SystemToken("CAF\xc3\x89"));
  EXPECT_NE(wqxipc::SystemToken("a.b"), wqxipc::SystemToken("a_b"));
}

TEST(RemoteNamesTest, SubjectsAreValidAndBoundedForAnyName) {
  const std::string names[] = {"UPSInfo", "a.b", "*", ">", "", std::string(65534, '\xff'),
                               std::string("nul\0inside", 10)};
  for (const std::string& name : names) {
    std::string subject = wqxipc::NodeSubject("host.example.com", "beta", name);
    EXPECT_LE(subject.size(), 120u);
    std::string sender;
    ASSERT_TRUE(wqxipc::SenderToken(subject.c_str(), &sender));
    EXPECT_EQ("beta", sender);
    size_t dots = 0;
    for (char c : subject) dots += c == '.';
    EXPECT_EQ(3u, dots);
  }
  EXPECT_NE(wqxipc::NodeToken("node"), wqxipc::NodeToken("Node"));
  EXPECT_EQ("wqxipc.beta.*." + wqxipc::NodeToken("n"), wqxipc::NodeSubscription("BETA", "n"));
  std::string sender;
  for (const char* bad : {"wqxipc.a.b", "wqxipc.a.b.c.d", "other.a.b.c", "wqxipc.a..c", ""}) {
    EXPECT_FALSE(wqxipc::SenderToken(bad, &sender)) << bad;
  }
}

// The answer to a listing holds whole names only, within the bound.
TEST(RemoteNamesTest, ListedNames) {
  std::vector<std::string> names = {"a", "", "b.c", std::string("x\0y", 3), "long-name"};
  std::string joined = wqxipc::JoinNames(names, 1000);
  EXPECT_EQ((std::vector<std::string>{"a", "", "b.c", "long-name"}), wqxipc::SplitNames(joined));
  EXPECT_EQ((std::vector<std::string>{"a", ""}), wqxipc::SplitNames(wqxipc::JoinNames(names, 5)));
  // A cut answer gives the whole names before the cut.
  EXPECT_EQ((std::vector<std::string>{"a", ""}), wqxipc::SplitNames(joined.substr(0, 4)));
  EXPECT_NE(wqxipc::ListSubject("beta", "alpha"), wqxipc::NodeSubject("beta", "alpha", "nodes"));
}

// The qualified copy keeps the message as the receiver's readers see it:
// kind, code, id, target and items; only the source gains its system.
TEST(RemoteNamesTest, QualifyingTheSource) {
  Bytes plain = MessageBytes(0, "client", "server::beta", 0x5001, 42, {"one", "", "three"});
  // Fields no reader goes by are written afresh, as every message lays them out.
  wire::Write16(plain.data(), wire::kHeaderLength, 40);
  wire::Write16(plain.data(), wire::kReserved, 7);
  std::vector<uint8_t> out;
  ASSERT_EQ(1, wqxipc::QualifyForRemote(plain.data(), static_cast<uint32_t>(plain.size()),
                                        "alpha", &out));
  ASSERT_TRUE(wire::CheckMessage(out.data(), static_cast<uint32_t>(out.size())));
  EXPECT_EQ(wire::kHeaderSize, wire::Read16(out.data(), wire::kHeaderLength));
  EXPECT_EQ(0u, wire::Read16(out.data(), wire::kReserved));
  EXPECT_EQ("client::alpha", wqxipc::SourceName(out.data()));
  EXPECT_EQ("server::beta", wqxipc::TargetName(out.data()));
  Command reader(0);
  void* block = MessageBlock(Bytes(out.begin(), out.end()));
  ASSERT_NE(0, reader.ParseRequest(block));
  Library().FreeMessage(block);
  EXPECT_EQ(0x5001u, reader.code);
  EXPECT_EQ(42u, reader.messageId);
  ASSERT_EQ(3u, reader.requestCount);
  EXPECT_EQ("three", std::string(static_cast<const char*>(reader.RequestData(2)), 5));
  EXPECT_EQ(0u, reader.RequestSize(1));

  // Already named with this system (in any case): it goes as it is.
  for (const char* source : {"client::alpha", "client::ALPHA"}) {
    Bytes qualified = MessageBytes(1, source, "server::beta", 0, 1);
    EXPECT_EQ(1, wqxipc::QualifyForRemote(qualified.data(),
                                          static_cast<uint32_t>(qualified.size()), "alpha",
                                          &out));
    EXPECT_TRUE(out.empty());
  }
  // "client::" has an empty system part, which means this machine.
  Bytes empty = MessageBytes(1, "client::", "server::beta", 0, 1);
  ASSERT_EQ(1, wqxipc::QualifyForRemote(empty.data(), static_cast<uint32_t>(empty.size()),
                                        "alpha", &out));
  EXPECT_EQ("client::alpha", wqxipc::SourceName(out.data()));

  struct Refused {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"source on another system", MessageBytes(0, "client::gamma", "server::beta", 0, 1)},
      {"name too long once qualified",
       MessageBytes(0, std::string(65530, 'c'), "server::beta", 0, 1)},
      // Header, names and size table end 2 bytes short of the 16-bit limit.
      {"offsets past 16 bits once qualified",
       MessageBytes(0, std::string(30000, 'c'), std::string(35489, 't') + "::beta", 0, 1, {"x"})},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(0, wqxipc::QualifyForRemote(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()),
                                          "alpha", &out));
  }
}

TEST(RemoteNamesTest, ArrivalChecks) {
  Bytes good = MessageBytes(0, "client::alpha", "server::GAMMA", kEcho, 1, {"x"});
  auto check = [](const Bytes& b, const std::string& node, const std::string& sender,
                  uint32_t limit = 1u << 20) {
    return wqxipc::CheckArrival(b.data(), static_cast<uint32_t>(b.size()), limit, node, sender,
                                AlwaysLocalGamma);
  };
  EXPECT_TRUE(check(good, "server", "alpha"));
  Bytes cut(good.begin(), good.end() - 1);
  Bytes noZero = good;
  noZero[32 + 13] = 'X';
  struct Case {
    const char* what;
    Bytes bytes;
    std::string node;
    std::string sender;
    uint32_t limit;
  } cases[] = {
      {"cut short", cut, "server", "alpha", 1u << 20},
      {"source without its zero", noZero, "server", "alpha", 1u << 20},
      {"over the limit", good, "server", "alpha", 40},
      {"for another node", good, "other", "alpha", 1u << 20},
      {"from another sender", good, "server", "beta", 1u << 20},
      {"for another system", MessageBytes(0, "client::alpha", "server::beta", 0, 1), "server",
       "alpha", 1u << 20},
      {"source without a system", MessageBytes(0, "client", "server::gamma", 0, 1), "server",
       "alpha", 1u << 20},
      {"source with an empty system", MessageBytes(0, "client::", "server::gamma", 0, 1),
       "server", "alpha", 1u << 20},
      {"no source node", MessageBytes(0, "::alpha", "server::gamma", 0, 1), "server", "alpha",
       1u << 20},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(check(c.bytes, c.node, c.sender, c.limit)) << c.what;
  }
}

}  // namespace
}  // namespace ipctest
