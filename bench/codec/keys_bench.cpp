// Base58 of keys and signatures, and signing through Keypair against libsodium directly.
// Compare items_per_second of BM_SignKeypair with BM_SignLibsodium for the wrapper's overhead.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "orvane_pubkey/pubkey.hpp"
#include "orvane_sdk/signer/keypair.hpp"
#include "orvane_signature/signature.hpp"
#include "platform/codec/base58.hpp"

namespace {

orvane_pubkey::Pubkey sample_key() {
  orvane_pubkey::Pubkey::Bytes b{};
  // XOR with i times 29, truncated to 8 bits, gives a fixed, varied pattern; the first byte is
  // 0xA5, so the key has no leading zero bytes, which base58 encodes specially.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
  return orvane_pubkey::Pubkey(b);
}

orvane_signature::Signature sample_signature() {
  orvane_signature::Signature::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x5A ^ (i * 31));
  return orvane_signature::Signature(b);
}

std::vector<std::uint8_t> message200() {
  std::vector<std::uint8_t> m(200);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

void BM_Base58EncodePubkey(benchmark::State& state) {
  const auto key = sample_key();
  // DoNotOptimize keeps each encoded string, so the encoding cannot be optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(key.to_string());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58EncodePubkey);

void BM_Base58DecodePubkey(benchmark::State& state) {
  const auto text = sample_key().to_string();
  // The text is encoded once before the loop, so only from_str is timed; its result is kept
  // whether or not it succeeded.
  for (auto _ : state) benchmark::DoNotOptimize(orvane_pubkey::Pubkey::from_str(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58DecodePubkey);

void BM_Base58EncodeSignature(benchmark::State& state) {
  const auto sig = sample_signature();
  for (auto _ : state) benchmark::DoNotOptimize(sig.to_string());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58EncodeSignature);

void BM_Base58DecodeSignature(benchmark::State& state) {
  const auto text = sample_signature().to_string();
  // As for keys, the signature text is built once and only decoding is timed.
  for (auto _ : state) benchmark::DoNotOptimize(orvane_signature::Signature::from_str(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58DecodeSignature);

void BM_SignKeypair(benchmark::State& state) {
  // The keypair is generated once, before the loop, so only try_sign_message is timed.
  const auto pair = orvane_sdk::signer::keypair::Keypair::generate();
  const auto message = message200();
  for (auto _ : state) benchmark::DoNotOptimize(pair.try_sign_message(message));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("200-byte message via Keypair");
}
BENCHMARK(BM_SignKeypair);

void BM_SignLibsodium(benchmark::State& state) {
  // sodium_init returns 0 on first setup, 1 if already set up and a negative value on failure, so
  // only the negative case skips.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // The keypair is created outside the loop, matching BM_SignKeypair, which times only signing.
  crypto_sign_keypair(pk.data(), sk.data());
  const auto message = message200();
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    // The length pointer is null because a detached signature always has crypto_sign_BYTES bytes.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    // Keeps the signature buffer observed, so the signing call is not dropped.
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("200-byte message via crypto_sign_detached (baseline)");
}
BENCHMARK(BM_SignLibsodium);

}  // namespace
