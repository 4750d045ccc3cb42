#pragma once

// The contract of the IPC service library's entries is the library's own.
#include "wqxipc/ipc_interface.h"
