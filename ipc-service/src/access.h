#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "endpoint_folder.h"

// Who may talk to whom, and where.
namespace wqxipc {

// The endpoint folder the environment names, made when missing and checked
// each time; null when it is unusable (another user's, writable by others, a
// symbolic link, or not creatable).
std::shared_ptr<EndpointFolder> CurrentFolder();

// Whether the process at the other end of the connected Unix socket fd runs
// as this user, as root, or (when WQXIPC_GROUP is set) in that group.
// The peer's ids go to *credentials when it is not null (whatever the
// answer, once they could be read).
bool PeerAllowed(int fd, ucred* credentials = nullptr);

// Whether process pid of user uid holds node's name in folder. A process of
// this user or of root is trusted as the user is, whatever it claims. Any
// other must own the node's lock file, which no one else may write, must be
// the process its record names, and the lock must be held. Costs a few
// system calls on the lock file, and none for a trusted user.
bool PeerHoldsName(pid_t pid, uid_t uid, const EndpointFolder& folder, const std::string& node);

// Whether the process listening at the other end of the connected socket fd
// holds node's name in folder (PeerHoldsName). A member of the allowed group
// who put a socket of its own in a node's place is refused.
bool ListenerHoldsName(int fd, const EndpointFolder& folder, const std::string& node);

}  // namespace wqxipc
