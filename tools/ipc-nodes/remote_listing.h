#pragma once

#include <cstdint>
#include <string>

// Asks the libraries of system, over NATS as the settings say, for the names
// of their nodes, and prints each as "NAME::SYSTEM", sorted, one a line.
// here is this machine's system name (the inbox is its own). Waits waitMs
// for the answers: every process with nodes answers for itself. Exit code 0,
// 1 when no server can be reached, 3 when this build has no NATS.
int ListRemote(const std::string& system, const std::string& here, uint32_t waitMs);
