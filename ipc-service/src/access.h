#pragma once

#include <memory>

#include "endpoint_folder.h"

// Who may talk to whom, and where.
namespace wqxipc {

// The endpoint folder the environment names, made when missing and checked
// each time; null when it is unusable (another user's, writable by others, a
// symbolic link, or not creatable).
std::shared_ptr<EndpointFolder> CurrentFolder();

// Whether the process at the other end of the connected Unix socket fd runs
// as this user, as root, or (when WQXIPC_GROUP is set) in that group.
bool PeerAllowed(int fd);

}  // namespace wqxipc
