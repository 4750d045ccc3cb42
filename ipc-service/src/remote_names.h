#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "message_check.h"
#include "node_address.h"

// How names of nodes on other machines map to NATS subjects, and what the
// library checks of a message that crosses between machines. Nothing here
// talks to a server, so it is tested and fuzzed on its own.
//
// A node's subject is  wqxipc.<target system>.<sender system>.<node>:
// the system tokens name the machine it is for and the machine that sent it,
// so that a server's permissions can tie each machine to its own sender part;
// the node token is a digest, so that any name gives a short valid subject.
namespace wqxipc {

// The first token of every subject the library uses.
constexpr char kSubjectPrefix[] = "wqxipc";

// The subject token of a system name. ASCII letters are folded to lower case
// (the library compares system names ignoring ASCII case); a folded name of 1
// to 63 bytes of [a-z0-9-] is its own token, any other name is "_" and 32 hex
// digits of the SHA-256 of the folded name.
std::string SystemToken(const std::string& system);

// 32 hex digits of the SHA-256 of the node name's bytes (case kept).
std::string NodeToken(const std::string& node);

// The subject on which the node named node on targetSystem gets messages
// sent by senderSystem.
std::string NodeSubject(const std::string& targetSystem, const std::string& senderSystem,
                        const std::string& node);
// What a node of system here listens on: its subject from any sender.
std::string NodeSubscription(const std::string& here, const std::string& node);
// Where the libraries of system target answer senderSystem with the names of
// their nodes, and what system here's libraries listen on for it. The last
// token is no digest, so it names no node.
std::string ListSubject(const std::string& targetSystem, const std::string& senderSystem);
std::string ListSubscription(const std::string& here);
// The answer: each name with its NUL, as many as fit in maxBytes.
std::string JoinNames(const std::vector<std::string>& names, size_t maxBytes);
std::vector<std::string> SplitNames(const std::string& joined);

// The inbox prefix of system here's requests, so that each machine can be
// allowed its own replies only.
std::string InboxPrefix(const std::string& here);

// The sender token of a subject in the form of NodeSubject; false for any
// other subject.
bool SenderToken(const char* subject, std::string* sender);

// The source name of a checked message, up to its NUL.
std::string SourceName(const uint8_t* message);

// A message for another machine. When its source name has no system part (or
// an empty one) the copy in *out names the source as "<node>::<here>", so
// that the receiver's reply finds its way back; it is laid out again as the
// framework lays out a message, with the header's fields, the target and
// the items as they were. Returns 1 and leaves *out empty when the source is
// already qualified with here (the original goes as it is), 1 with *out
// filled when qualified, and 0 when the source names another system or the
// longer name does not fit the 16-bit offsets. message must be checked.
int QualifyForRemote(const uint8_t* message, uint32_t length, const std::string& here,
                     std::vector<uint8_t>* out);

// What a message that came from another machine must be before the library
// takes it: no longer than maxBytes, readable (CheckMessage), addressed to
// node on this machine (isLocal of its system part), and sent from a source
// on the system whose token the subject carries. A message whose source
// poses as another machine is refused here.
bool CheckArrival(const uint8_t* message, uint32_t length, uint32_t maxBytes,
                  const std::string& node, const std::string& senderToken,
                  bool (*isLocal)(const NodeAddress&));

}  // namespace wqxipc
