// Feeds arbitrary bytes to what the library does to a message that crosses
// between machines: the check of one that arrives on a node's subject, and
// the qualified copy of one that leaves. Each input is one message of exactly
// its own length, in a block of exactly that size; it is tried as it came and
// with totalLength set to the number of bytes that came.
//
// - A message the arrival check takes is one the receiving node can read, for
//   the node it names, from a source on the subject's sender system.
// - The qualified copy of a readable message is readable, names its source on
//   this system, and keeps the kind, code, id, target and items.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "remote_names.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool AnyIsLocal(const wqxipc::NodeAddress&) { return true; }

// The items of a checked message, as the readers take them.
std::vector<std::string> Items(const uint8_t* m) {
  std::vector<std::string> items;
  uint32_t count = wire::Read16(m, wire::kItemCount);
  uint32_t table = wire::Read16(m, wire::kSizeTableOffset);
  size_t at = wire::Read16(m, wire::kDataOffset);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = wire::Read32(m, table + 4 * size_t{i});
    items.emplace_back(reinterpret_cast<const char*>(m + at), size);
    at += size;
  }
  return items;
}

void Try(const uint8_t* data, size_t size, bool fixLength) {
  std::vector<uint8_t> block(data, data + size);
  if (fixLength) wire::Write32(block.data(), wire::kTotalLength, static_cast<uint32_t>(size));
  const uint8_t* m = block.data();
  uint32_t length = static_cast<uint32_t>(size);
  bool readable = wqxipc::CheckMessage(m, length);
  std::string node = readable ? wqxipc::SplitName(wqxipc::TargetName(m)).node : "UPSInfo";
  if (wqxipc::CheckArrival(m, length, 1u << 20, node, "alpha", AnyIsLocal)) {
    Require(readable);
    wqxipc::NodeAddress source = wqxipc::SplitName(wqxipc::SourceName(m));
    Require(source.hasSystem && wqxipc::SystemToken(source.system) == "alpha");
  }
  if (!readable) return;
  std::vector<uint8_t> out;
  if (wqxipc::QualifyForRemote(m, length, "alpha", &out) != 1 || out.empty()) return;
  Require(wqxipc::CheckMessage(out.data(), static_cast<uint32_t>(out.size())));
  Require(wqxipc::SourceName(out.data()) ==
          wqxipc::SplitName(wqxipc::SourceName(m)).node + "::alpha");
  Require(wqxipc::TargetName(out.data()) == wqxipc::TargetName(m));
  for (size_t field : {wire::kKind, wire::kItemCount}) {
    Require(wire::Read16(out.data(), field) == wire::Read16(m, field));
  }
  for (size_t field : {wire::kCodeOrStatus, wire::kMessageId}) {
    Require(wire::Read32(out.data(), field) == wire::Read32(m, field));
  }
  Require(Items(out.data()) == Items(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  Try(data, size, false);
  if (size >= 4) Try(data, size, true);
  return 0;
}
