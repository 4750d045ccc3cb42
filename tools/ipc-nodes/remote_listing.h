#pragma once

#include <cstdint>
#include <string>

// A node name as printed: bytes outside printable ASCII, and backslashes, as
// \xNN. Defined in ipc_nodes.cc, for the names of every system.
std::string Printable(const std::string& name);

// Asks the libraries of system, over NATS as the settings say, for the names
// of their nodes, and prints each as "NAME::SYSTEM", sorted, one a line.
// here is this machine's system name (the inbox is its own). Waits waitMs
// for the answers: every process with nodes answers for itself. Exit code 0,
// 1 when no server can be reached, 3 when this build has no NATS.
int ListRemote(const std::string& system, const std::string& here, uint32_t waitMs);
