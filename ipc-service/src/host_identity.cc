/*
 * Derives two stable identifiers for the machine: a hardware address read from sysfs and a 32-bit
 * hash. The number prefers the machine id, then the address, then the host name, each tried when
 * the one before yields nothing. Both are computed at first use and kept for the life of the
 * process, so later calls return the same values.
 */
#include "host_identity.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace wqxipc {
namespace {

// A file that cannot be opened gives an empty string, which callers take as "not there" and move
// on.
std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// "aa:bb:cc:dd:ee:ff" into six bytes; false when it is not one or all zero.
bool ParseHardwareAddress(const std::string& text, uint8_t out[6]) {
  unsigned int b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5]) != 6) {
    return false;
  }
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<uint8_t>(b[i]);
    any = any || b[i] != 0;
  }
  return any;
}

struct Interface {
  int index;
  bool hasDevice;
  uint8_t address[6];
};

void FindAddress(uint8_t result[8]) {
  std::vector<Interface> found;
  if (DIR* dir = opendir("/sys/class/net")) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "lo") continue;
      std::string base = "/sys/class/net/" + name;
      Interface interface = {};
      if (!ParseHardwareAddress(ReadLine(base + "/address"), interface.address)) continue;
      interface.index = std::atoi(ReadLine(base + "/ifindex").c_str());
      interface.hasDevice = access((base + "/device").c_str(), F_OK) == 0;
      found.push_back(interface);
    }
    closedir(dir);
  }
  // readdir promises no order, so sorting keeps the choice steady: an interface with index 5 and a
  // device beats index 2 without one.
  std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) {
    if (a.hasDevice != b.hasDevice) return a.hasDevice;
    return a.index < b.index;
  });
  std::fill(result, result + 8, 0);
  if (!found.empty()) std::copy(found[0].address, found[0].address + 6, result);
}

uint32_t Fnv1a(const void* data, size_t size) {
  uint32_t hash = 2166136261u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The unsigned product wraps modulo 2^32, as the hash needs.
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

}  // namespace

const uint8_t* MachineAddress() {
  static uint8_t address[8];
  static std::once_flag once;
  std::call_once(once, [] { FindAddress(address); });
  return address;
}

uint32_t MachineNumber() {
  static uint32_t number = [] {
    std::string id = ReadLine("/etc/machine-id");
    if (id.empty()) id = ReadLine("/var/lib/dbus/machine-id");
    uint32_t hash;
    const uint8_t* address = MachineAddress();
    if (!id.empty()) {
      hash = Fnv1a(id.data(), id.size());
    } else if (std::any_of(address, address + 6, [](uint8_t b) { return b != 0; })) {
      hash = Fnv1a(address, 6);
    } else {
      // Zeroed, with the last byte withheld from gethostname, so a name cut short still ends in a
      // zero.
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      hash = Fnv1a(host, std::string(host).size());
    }
    // A hash of 0 becomes 1, keeping the result nonzero.
    return hash == 0 ? 1u : hash;
  }();
  return number;
}

}  // namespace wqxipc
