#include "remote_names.h"

#include <cstring>

#include "sha256.h"
#include "wire/layout.h"

namespace wqxipc {
namespace {

std::string HexDigest(const std::string& bytes) {
  uint8_t digest[32];
  Sha256(bytes.data(), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace

std::string SystemToken(const std::string& system) {
  std::string folded = system;
  bool plain = !folded.empty() && folded.size() <= 63;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  return plain ? folded : "_" + HexDigest(folded);
}

std::string NodeToken(const std::string& node) { return HexDigest(node); }

std::string NodeSubject(const std::string& targetSystem, const std::string& senderSystem,
                        const std::string& node) {
  return std::string(kSubjectPrefix) + "." + SystemToken(targetSystem) + "." +
         SystemToken(senderSystem) + "." + NodeToken(node);
}

std::string NodeSubscription(const std::string& here, const std::string& node) {
  return std::string(kSubjectPrefix) + "." + SystemToken(here) + ".*." + NodeToken(node);
}

std::string ListSubject(const std::string& targetSystem, const std::string& senderSystem) {
  return std::string(kSubjectPrefix) + "." + SystemToken(targetSystem) + "." +
         SystemToken(senderSystem) + ".nodes";
}

std::string ListSubscription(const std::string& here) {
  return std::string(kSubjectPrefix) + "." + SystemToken(here) + ".*.nodes";
}

std::string JoinNames(const std::vector<std::string>& names, size_t maxBytes) {
  std::string joined;
  for (const std::string& name : names) {
    if (name.find('\0') != std::string::npos) continue;
    if (joined.size() + name.size() + 1 > maxBytes) break;
    joined += name;
    joined.push_back('\0');
  }
  return joined;
}

std::vector<std::string> SplitNames(const std::string& joined) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = joined.find('\0', start)) != std::string::npos; start = end + 1) {
    names.push_back(joined.substr(start, end - start));
  }
  return names;
}

std::string InboxPrefix(const std::string& here) { return "_INBOX." + SystemToken(here); }

bool SenderToken(const char* subject, std::string* sender) {
  if (subject == nullptr) return false;
  std::string text = subject;
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    tokens.push_back(text.substr(start, dot == std::string::npos ? std::string::npos
                                                                 : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (tokens.size() != 4 || tokens[0] != kSubjectPrefix || tokens[2].empty()) return false;
  *sender = tokens[2];
  return true;
}

std::string SourceName(const uint8_t* message) {
  const char* name =
      reinterpret_cast<const char*>(message + wire::Read16(message, wire::kSourceOffset));
  return std::string(name);
}

int QualifyForRemote(const uint8_t* message, uint32_t, const std::string& here,
                     std::vector<uint8_t>* out) {
  out->clear();
  NodeAddress source = SplitName(SourceName(message));
  if (source.hasSystem && !source.system.empty()) {
    return SystemToken(source.system) == SystemToken(here) ? 1 : 0;
  }
  // Laid out as every message is; what lies outside its regions is not
  // carried.
  std::string name = source.node + "::" + here;
  std::string target = TargetName(message);
  uint32_t count = wire::Read16(message, wire::kItemCount);
  uint32_t tableAt = wire::Read16(message, wire::kSizeTableOffset);
  uint32_t dataAt = wire::Read16(message, wire::kDataOffset);
  uint64_t dataBytes = 0;
  for (uint32_t i = 0; i < count; ++i) dataBytes += wire::Read32(message, tableAt + 4 * size_t{i});
  wire::Layout layout;
  if (!wire::PlanLayout(name.size(), target.size(), count, dataBytes, &layout)) return 0;
  out->resize(layout.total);
  uint8_t* p = out->data();
  wire::WriteHeading(p, layout, static_cast<MessageKind>(wire::Read16(message, wire::kKind)),
                     wire::Read32(message, wire::kCodeOrStatus),
                     wire::Read32(message, wire::kMessageId), name.c_str(), target.c_str());
  if (count > 0) std::memcpy(p + layout.sizeTableOffset, message + tableAt, 4 * size_t{count});
  if (dataBytes > 0) std::memcpy(p + layout.dataOffset, message + dataAt, dataBytes);
  return 1;
}

bool CheckArrival(const uint8_t* message, uint32_t length, uint32_t maxBytes,
                  const std::string& node, const std::string& senderToken,
                  bool (*isLocal)(const NodeAddress&)) {
  if (length > maxBytes || !CheckMessage(message, length)) return false;
  NodeAddress target = SplitName(TargetName(message));
  if (target.node != node || !isLocal(target)) return false;
  NodeAddress source = SplitName(SourceName(message));
  return !source.node.empty() && source.hasSystem && !source.system.empty() &&
         SystemToken(source.system) == senderToken;
}

}  // namespace wqxipc
