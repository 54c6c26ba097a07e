#include "platform/codec/sodium.hpp"

#include <sodium.h>

#include "platform/fatal.hpp"

namespace platform::codec {

void ensure_sodium() {
  // A function-local static runs sodium_init() exactly once, even under concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
}

}  // namespace platform::codec
