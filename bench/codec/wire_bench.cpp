// Message compile and sign for a sweep-sized transaction, and account-data decoding.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "orvane_instruction/instruction.hpp"
#include "orvane_program/message/legacy.hpp"
#include "orvane_sdk/signer/keypair.hpp"
#include "orvane_sdk/transaction.hpp"
#include "platform/codec/base64.hpp"
#include "platform/json/value.hpp"

namespace {

using orvane_instruction::Instruction;
using orvane_program::message::legacy::Message;
using orvane_pubkey::Pubkey;
using orvane_sdk::signer::keypair::Keypair;
using orvane_sdk::transaction::Transaction;

// Every byte of the key is b, so each distinct fill value gives a distinct account.
Pubkey filled(std::uint8_t b) {
  Pubkey::Bytes bytes;
  bytes.fill(b);
  return Pubkey(bytes);
}

// The sweep's shape: payer, deposit request account, bridge program, 50 bytes of data.
Instruction sweep_instruction(const Pubkey& payer) {
  // The first six bytes are set explicitly and resize pads the rest with 'x' up to 50 bytes.
  std::vector<std::uint8_t> data{4, 1, 44, 0, 0, 0};
  data.resize(50, 'x');
  // The program is filled(0x22); the payer is a writable signer and filled(0x11) is writable but
  // does not sign.
  return Instruction{filled(0x22), {{payer, true, true}, {filled(0x11), false, true}}, std::move(data)};
}

Keypair bench_keypair() {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same payer key on every run.
  seed.fill(7);
  return Keypair::from_seed(seed);
}

void BM_CompileSweepMessage(benchmark::State& state) {
  const Keypair payer = bench_keypair();
  const Instruction ix = sweep_instruction(payer.pubkey());
  for (auto _ : state) {
    // Builds the message from a one-element span holding ix, with the payer as fee payer.
    auto message = Message::create({&ix, 1}, payer.pubkey());
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_CompileSweepMessage);

void BM_CompileSignSerializeSweepTransaction(benchmark::State& state) {
  const Keypair payer = bench_keypair();
  const Instruction ix = sweep_instruction(payer.pubkey());
  // A fixed blockhash of 0x33 bytes, so signing needs no network.
  orvane_hash::Hash::Bytes hash{};
  hash.fill(0x33);
  const orvane_hash::Hash blockhash(hash);
  for (auto _ : state) {
    // A new unsigned transaction on each iteration, so every pass times compile, sign and
    // serialize together.
    Transaction tx = Transaction::new_unsigned(*Message::create({&ix, 1}, payer.pubkey()));
    if (!tx.sign(payer, blockhash)) state.SkipWithError("signing failed");
    auto wire = tx.serialize();
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_CompileSignSerializeSweepTransaction);

// 10 KiB that compresses about as well as a request account: structured, not all zero.
std::vector<std::uint8_t> account_bytes() {
  // 10 KiB of account data.
  std::vector<std::uint8_t> bytes(10 * 1024);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 32-bit linear congruential step that wraps modulo 2^32; only its top byte is used below.
    x = x * 1103515245u + 12345u;
    // In each 64-byte stretch the first 40 bytes repeat i % 7 and the last 24 are pseudo-random;
    // for example, i=64 gives position 0 and byte 64 % 7 = 1, while i=40 takes x >> 24.
    bytes[i] = (i % 64 < 40) ? static_cast<std::uint8_t>(i % 7) : static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

std::string zstd_base64(const std::vector<std::uint8_t>& raw) {
  // Sized to the worst-case bound, compressed at level 3, then shrunk to the length ZSTD_compress
  // returns.
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return platform::codec::base64_encode(out);
}

void BM_DecodeBase64ZstdAccountData10KiB(benchmark::State& state) {
  const auto raw = account_bytes();
  const orvane_account_decoder_client_types::UiAccountData data{
      orvane_account_decoder_client_types::UiAccountData::Binary{
          zstd_base64(raw), orvane_account_decoder_client_types::UiAccountEncoding::Base64Zstd}};
  for (auto _ : state) {
    auto bytes = data.decode();
    // A decode is counted as correct only if it yields exactly the raw length.
    if (!bytes || bytes->size() != raw.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeBase64ZstdAccountData10KiB);

// A request account of the road's size, as ZSTD_compress frames it (its size stated) and as a
// streaming compressor does (no size stated): the decode of every account read.
std::string zstd_unsized_base64(const std::vector<std::uint8_t>& raw) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The 64 spare bytes let the ending call flush everything into this single buffer.
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  // Streams the input with continue, then ends the frame with empty input; no size is pledged, so
  // the frame header carries no content size.
  ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return platform::codec::base64_encode(out);
}

void BM_DecodeBase64ZstdAccount(benchmark::State& state) {
  auto raw = account_bytes();
  // Trimmed to 441 bytes for the request account's size.
  raw.resize(441);
  const orvane_account_decoder_client_types::UiAccountData data{
      orvane_account_decoder_client_types::UiAccountData::Binary{
          state.range(0) == 0 ? zstd_base64(raw) : zstd_unsized_base64(raw),
          orvane_account_decoder_client_types::UiAccountEncoding::Base64Zstd}};
  for (auto _ : state) {
    auto bytes = data.decode();
    if (!bytes || bytes->size() != raw.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DecodeBase64ZstdAccount)->ArgName("unsized")->Arg(0)->Arg(1);

void BM_ReadAndDecodeBase64ZstdAccount10KiB(benchmark::State& state) {
  const auto raw = account_bytes();
  const std::string text = R"({"lamports":2039280,"data":[")" + zstd_base64(raw) +
                           R"(","base64+zstd"],"owner":"11111111111111111111111111111111","executable":false,)"
                           R"("rentEpoch":18446744073709551615,"space":10240})";
  // The JSON is parsed once, outside the loop, so each iteration times only the typed read and the
  // decode.
  const auto value = *platform::json::parse(text);
  for (auto _ : state) {
    auto account = platform::json::read<orvane_account_decoder_client_types::UiAccount>(value);
    if (!account) state.SkipWithError("read failed");
    // Decodes the data of the account that was just read, which is the work done on every account
    // read.
    auto decoded = account->decode();
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ReadAndDecodeBase64ZstdAccount10KiB);

}  // namespace
