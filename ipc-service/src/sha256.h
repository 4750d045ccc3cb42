#pragma once

#include <cstddef>
#include <cstdint>

namespace wqxipc {

// SHA-256 of data: the digest behind endpoint file names and the NATS
// subject tokens.
void Sha256(const void* data, size_t size, uint8_t digest[32]);

}  // namespace wqxipc
