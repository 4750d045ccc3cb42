#include "system_name.h"

#include <sys/utsname.h>

#include <mutex>
#include <set>

#include "settings.h"

namespace wqxipc {
namespace {

struct SystemName {
  std::mutex mutex;
  std::set<std::string> texts;  // every name ever set, so returned texts stay valid
  const char* current = nullptr;
};

SystemName& Names() {
  static SystemName* names = new SystemName;
  return *names;
}

const char* DefaultSystemNameLocked(SystemName& names) {
  utsname host;
  std::string name = CurrentSettings().systemName;
  if (name.empty()) name = uname(&host) == 0 ? host.nodename : "localhost";
  return names.texts.insert(name).first->c_str();
}

bool SameIgnoringCase(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

bool IsLocalSystem(const NodeAddress& address) {
  return !address.hasSystem || IsLocalSystemPart(address.system);
}

bool IsLocalSystemPart(std::string_view system) {
  return system.empty() || SameIgnoringCase(system, CurrentSystemName());
}

const char* CurrentSystemName() {
  SystemName& names = Names();
  std::lock_guard<std::mutex> hold(names.mutex);
  if (names.current == nullptr) names.current = DefaultSystemNameLocked(names);
  return names.current;
}

void SetSystemName(const char* name) {
  SystemName& names = Names();
  std::lock_guard<std::mutex> hold(names.mutex);
  if (name == nullptr || name[0] == '\0') {
    names.current = DefaultSystemNameLocked(names);
  } else {
    names.current = names.texts.insert(name).first->c_str();
  }
}

}  // namespace wqxipc
