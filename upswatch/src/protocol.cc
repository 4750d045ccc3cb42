/*
 * Checks and splits the text that reaches the service: request items, decimal numbers, name
 * patterns and UPS addresses. Malformed text is refused, not repaired, and each parser writes its
 * result after its last check, so the output is untouched on failure. Numbers in addresses go
 * through the same bounded decimal parser as other numbers. The canonical key gives differently
 * written addresses of one UPS the same spelling, and the functions keep no state between calls.
 */
#include "upswatch/protocol.h"


namespace upswatch {

namespace {

bool Printable(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative here) or unsigned.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ParseField(const void* data, uint32_t size, Field* field) {
  if (data == nullptr || size == 0 || size > kMaxFieldBytes) return false;
  const std::string_view text(static_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) return false;
  // The first '=' splits, so "var=a=b" has the value "a=b". An empty value is accepted, an empty
  // name is not.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  field->name = text.substr(0, equals);
  field->value = text.substr(equals + 1);
  return true;
}

std::string MakeField(std::string_view name, std::string_view value) {
  std::string field;
  field.reserve(name.size() + 1 + value.size());
  field.append(name).append(1, '=').append(value);
  return field;
}

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so result cannot overflow: with max 65535 and result 6553, digit 5
    // passes (65530 / 10 = 6553) and digit 6 fails (65529 / 10 = 6552).
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool PatternMatches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*') {
    // What is left is a prefix: "battery.*" matches "battery.charge", and "*" alone matches every
    // name.
    pattern.remove_suffix(1);
    return name.substr(0, pattern.size()) == pattern;
  }
  return pattern == name;
}

// A star is accepted at the end only, because PatternMatches would compare one elsewhere as a
// plain character.
bool IsValidPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kMaxPatternBytes || !Printable(pattern)) return false;
  const size_t star = pattern.find('*');
  return star == std::string_view::npos || star == pattern.size() - 1;
}

bool ParseUpsAddress(std::string_view text, UpsAddress* address) {
  if (text.empty() || text.size() > kMaxPatternBytes * 2 || !Printable(text)) return false;
  UpsAddress parsed;
  const size_t at = text.find('@');
  parsed.name = std::string(text.substr(0, at));
  if (parsed.name.empty()) return false;
  if (at == std::string_view::npos) {
    *address = parsed;
    return true;
  }
  std::string_view rest = text.substr(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 address, bracketed so that its colons are not the port's.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    // For "[::1]:3493" this leaves ":3493"; anything but a colon after the bracket is refused.
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (port.empty() && !rest.empty()) return false;
  } else {
    // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port ":1",
    // which is not a number.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (host.empty() || host.find_first_of("@[]") != std::string_view::npos) return false;
  parsed.host = std::string(host);
  if (!port.empty()) {
    uint64_t number = 0;
    if (!ParseDecimal(port, 65535, &number) || number == 0) return false;
    parsed.port = static_cast<uint32_t>(number);
  }
  *address = parsed;
  return true;
}

std::string CanonicalKey(const std::string& name, const std::string& host, uint32_t port) {
  std::string lower = host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Without brackets the address's colons would run into the port's, and ParseUpsAddress could not
  // read the key back.
  const bool bracket = lower.find(':') != std::string::npos;
  return name + "@" + (bracket ? "[" + lower + "]" : lower) + ":" + std::to_string(port);
}

}  // namespace upswatch
