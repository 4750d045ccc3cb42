/*
 * Reads one number from a process's status in procfs, scanning line by line for the named field.
 */
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ipctest {

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
inline long StatusKb(pid_t pid, const char* field) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  char line[256];
  long value = -1;
  size_t length = std::strlen(field);
  while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
    // The colon must follow the name at once, so "Vm" does not match "VmRSS:".
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::atol(line + length + 1);
    }
  }
  if (file != nullptr) std::fclose(file);
  return value;
}

}  // namespace ipctest
