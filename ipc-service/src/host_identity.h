#pragma once

#include <cstdint>

namespace wqxipc {

// Eight bytes: the hardware address of the first network interface backed by
// a device (else the first other one that is not loopback), then two zero
// bytes; all zero when there is none. Found once.
const uint8_t* MachineAddress();

// A 32-bit number that stays the same for this machine: a hash of the
// machine id, else of the hardware address, else of the host name. Never 0.
uint32_t MachineNumber();

}  // namespace wqxipc
