#include "platform/codec/random.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include <sodium.h>

#include "platform/codec/sodium.hpp"

namespace platform::codec {

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

namespace {

// Bumped in a forked child: its threads' generators then seed again, so parent and child never
// hand out the same ids.
std::atomic<unsigned> fork_generation{0};

void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// ChaCha20 keyed once per thread from the system generator: a system call per id cost more than
// the rest of an id. Each block's first 32 bytes become the next key, so ids already handed out
// cannot be recovered from the state.
class IdStream {
 public:
  void take(std::span<std::uint8_t> out) {
    if (!seeded_ || generation_ != fork_generation.load(std::memory_order_relaxed)) seed();
    if (pos_ + out.size() > kBlock) refill();
    std::memcpy(out.data(), block_.data() + kKey + pos_, out.size());
    sodium_memzero(block_.data() + kKey + pos_, out.size());
    pos_ += out.size();
  }

 private:
  static constexpr std::size_t kKey = crypto_stream_chacha20_KEYBYTES;
  static constexpr std::size_t kBlock = 1024;

  void seed() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &note_fork) == 0;
    (void)registered;
    generation_ = fork_generation.load(std::memory_order_relaxed);
    ensure_sodium();
    randombytes_buf(block_.data(), kKey);
    seeded_ = true;
    refill();
  }

  void refill() {
    std::array<std::uint8_t, kKey> key{};
    std::memcpy(key.data(), block_.data(), kKey);
    static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    crypto_stream_chacha20(block_.data(), block_.size(), nonce.data(), key.data());
    sodium_memzero(key.data(), key.size());
    pos_ = 0;
  }

  std::array<std::uint8_t, kKey + kBlock> block_{};
  std::size_t pos_ = 0;
  unsigned generation_ = 0;
  bool seeded_ = false;
};

}  // namespace

std::string uuid_v4() {
  thread_local IdStream stream;
  std::array<std::uint8_t, 16> b{};
  stream.take(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = hex[b[i] >> 4];
    out[at++] = hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace platform::codec
