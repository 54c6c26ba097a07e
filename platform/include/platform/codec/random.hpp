#pragma once
// Randomness from libsodium's system generator.
#include <cstdint>
#include <span>
#include <string>

namespace platform::codec {

void random_bytes(std::span<std::uint8_t> out);

// A fresh version-4 UUID: 36 lower-case characters, groups of 8-4-4-4-12 hex digits. Drawn from a
// ChaCha20 stream of the calling thread, keyed once from the system generator (again in a
// forked child).
std::string uuid_v4();

}  // namespace platform::codec
