#pragma once
// libsodium needs sodium_init() before first use; every wrapper here calls this.

namespace platform::codec {

// Initialises libsodium once per process; safe from any thread. Ends the process if libsodium
// cannot initialise (no entropy source), since nothing that signs or draws randomness can run.
void ensure_sodium();

}  // namespace platform::codec
