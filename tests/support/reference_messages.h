#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/wire.h"

// The reference messages of the layout: a request with code 0x5001, no items
// and messageId 7 from node "AB" to node "UPSInfo"; the reply of "UPSInfo"
// with status 0 and seven items (10 bytes, then six of 64); and the automatic
// AuthorizationReply the same request gets as an AuthorizationRequest.
namespace messagetest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline void Append(Bytes* to, const Bytes& more) {
  to->insert(to->end(), more.begin(), more.end());
}

inline const Bytes kSourceAB = Hex("41 42 00");
inline const Bytes kUpsInfo = Hex("55 50 53 49 6E 66 6F 00");

// Reply item contents: no zero byte anywhere, so that a name pointed into the
// items never finds an end there.
inline std::vector<Bytes> ReferenceReplyItems() {
  std::vector<Bytes> items;
  for (int i = 0; i < 7; ++i) {
    Bytes item(i == 0 ? 10 : 64);
    for (size_t j = 0; j < item.size(); ++j)
      item[j] = static_cast<uint8_t>(0x80 | ((i * 7 + j) & 0x7F));
    items.push_back(item);
  }
  return items;
}

inline Bytes ReferenceRequest() {
  Bytes m =
      Hex("2B 00 00 00 20 00 00 00 03 00 20 00 08 00 23 00 00 00 01 50 00 00 00 00 2B 00 2B 00 "
          "07 00 00 00");
  Append(&m, kSourceAB);
  Append(&m, kUpsInfo);
  return m;
}

inline Bytes ReferenceReply() {
  Bytes m =
      Hex("D1 01 00 00 20 00 01 00 08 00 20 00 03 00 28 00 00 00 00 00 00 00 07 00 2B 00 47 00 "
          "07 00 00 00");
  Append(&m, kUpsInfo);
  Append(&m, kSourceAB);
  Append(&m, Hex("0A 00 00 00"));
  for (int i = 0; i < 6; ++i) Append(&m, Hex("40 00 00 00"));
  for (const Bytes& item : ReferenceReplyItems()) Append(&m, item);
  return m;
}

inline Bytes ReferenceAuthorizationReply() {
  Bytes m =
      Hex("2B 00 00 00 20 00 03 00 08 00 20 00 03 00 28 00 00 00 00 00 00 00 00 00 00 00 00 00 "
          "07 00 00 00");
  Append(&m, kUpsInfo);
  Append(&m, kSourceAB);
  return m;
}

}  // namespace messagetest
