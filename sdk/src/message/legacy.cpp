/*
 * Builds a legacy message from instructions: compiled keys give an ordered key list and a 16-bit
 * header, which is narrowed to one-byte counts, and each instruction is rewritten with one-byte
 * indexes into that list. Serializing writes three header bytes, a short_vec of keys, the
 * blockhash and a short_vec of compiled instructions. serialized_size runs first, so an oversize
 * list fails before any byte is written.
 */
#include "orvane_program/message/legacy.hpp"

#include <algorithm>
#include <limits>

#include "orvane_short_vec/short_vec.hpp"

namespace orvane_program::message::legacy {

using compiled_keys::CompileError;
using compiled_keys::CompiledKeys;
using orvane_pubkey::Pubkey;

namespace {

// Linear search for the first match: a key not in the list is an unknown-key error, and a position
// above 255 overflows the one-byte index.
tl::expected<std::uint8_t, CompileError> position_of(const Pubkey& key, std::span<const Pubkey> keys) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return tl::unexpected(CompileError::unknown_instruction_key(key));
  const auto index = static_cast<std::size_t>(it - keys.begin());
  if (index > std::numeric_limits<std::uint8_t>::max()) {
    return tl::unexpected(CompileError::account_index_overflow());
  }
  return static_cast<std::uint8_t>(index);
}

bool fits_u8(std::uint16_t n) { return n <= std::numeric_limits<std::uint8_t>::max(); }

}  // namespace

tl::expected<instruction::CompiledInstruction, CompileError> compile_instruction(
    const orvane_instruction::Instruction& ix, std::span<const Pubkey> account_keys) {
  instruction::CompiledInstruction out;
  // compile_instruction accepts any key list, so an unknown key arises only when account_keys was
  // not built from these instructions.
  auto program = position_of(ix.program_id, account_keys);
  if (!program) return tl::unexpected(program.error());
  out.program_id_index = *program;
  out.accounts.reserve(ix.accounts.size());
  for (const auto& account : ix.accounts) {
    auto index = position_of(account.pubkey, account_keys);
    if (!index) return tl::unexpected(index.error());
    out.accounts.push_back(*index);
  }
  out.data = ix.data;
  return out;
}

tl::expected<Message, CompileError> Message::new_with_blockhash(
    std::span<const orvane_instruction::Instruction> instructions, const std::optional<Pubkey>& payer,
    const orvane_hash::Hash& blockhash) {
  auto components = CompiledKeys::compile(instructions, payer).try_into_message_components_large();
  if (!components) return tl::unexpected(components.error());
  auto& [large, keys] = *components;
  // Each 16-bit header count must fit in a byte before it is narrowed below.
  if (!fits_u8(large.num_signed_accounts) || !fits_u8(large.num_readonly_signed_accounts) ||
      !fits_u8(large.num_readonly_unsigned_accounts)) {
    return tl::unexpected(CompileError::account_index_overflow());
  }
  // The header counts leave writable non-signers unbounded; one-byte indexes do not.
  if (keys.size() > MAX_ACCOUNT_KEYS) return tl::unexpected(CompileError::account_index_overflow());

  Message message;
  message.header = MessageHeader{static_cast<std::uint8_t>(large.num_signed_accounts),
                                 static_cast<std::uint8_t>(large.num_readonly_signed_accounts),
                                 static_cast<std::uint8_t>(large.num_readonly_unsigned_accounts)};
  message.instructions.reserve(instructions.size());
  for (const auto& ix : instructions) {
    auto compiled = compile_instruction(ix, keys);
    if (!compiled) return tl::unexpected(compiled.error());
    message.instructions.push_back(std::move(*compiled));
  }
  message.account_keys = std::move(keys);
  message.recent_blockhash = blockhash;
  return message;
}

tl::expected<Message, CompileError> Message::create(std::span<const orvane_instruction::Instruction> instructions,
                                                    const std::optional<Pubkey>& payer) {
  // Uses a default-constructed hash as the blockhash.
  return new_with_blockhash(instructions, payer, orvane_hash::Hash());
}

platform::Result<std::size_t> Message::serialized_size() const {
  using orvane_short_vec::prefix_size;
  // Three header bytes, a prefix per list, each key and the blockhash at fixed size, and per
  // instruction a program index byte, one byte per account and its data. Two keys and one
  // instruction with one account and four data bytes: 3 + 1 + 2*PUBKEY_BYTES + HASH_BYTES + 1 +
  // (1+1+1+1+4).
  std::size_t size = 3;
  auto keys = prefix_size(account_keys.size());
  // Any list over the short_vec limit fails the whole size, which serialize_into relies on before
  // its casts to uint16.
  if (!keys) return keys;
  size += *keys + account_keys.size() * orvane_pubkey::PUBKEY_BYTES + orvane_hash::HASH_BYTES;
  auto count = prefix_size(instructions.size());
  if (!count) return count;
  size += *count;
  for (const auto& ix : instructions) {
    auto accounts = prefix_size(ix.accounts.size());
    if (!accounts) return accounts;
    auto data = prefix_size(ix.data.size());
    if (!data) return data;
    size += 1 + *accounts + ix.accounts.size() + *data + ix.data.size();
  }
  return size;
}

platform::Status Message::serialize_into(std::vector<std::uint8_t>& out) const {
  using orvane_short_vec::write_len;
  auto size = serialized_size();
  if (!size) return platform::fail(size.error());
  // Appends to out without clearing it; the size check above means each uint16 cast below keeps
  // the full length.
  out.reserve(out.size() + *size);
  out.push_back(header.num_required_signatures);
  out.push_back(header.num_readonly_signed_accounts);
  out.push_back(header.num_readonly_unsigned_accounts);
  write_len(out, static_cast<std::uint16_t>(account_keys.size()));
  for (const auto& key : account_keys) out.insert(out.end(), key.to_bytes().begin(), key.to_bytes().end());
  out.insert(out.end(), recent_blockhash.to_bytes().begin(), recent_blockhash.to_bytes().end());
  write_len(out, static_cast<std::uint16_t>(instructions.size()));
  for (const auto& ix : instructions) {
    out.push_back(ix.program_id_index);
    write_len(out, static_cast<std::uint16_t>(ix.accounts.size()));
    out.insert(out.end(), ix.accounts.begin(), ix.accounts.end());
    write_len(out, static_cast<std::uint16_t>(ix.data.size()));
    out.insert(out.end(), ix.data.begin(), ix.data.end());
  }
  return platform::ok();
}

platform::Result<std::vector<std::uint8_t>> Message::serialize() const {
  // Starts from an empty vector, so the result holds only this message.
  std::vector<std::uint8_t> out;
  if (auto written = serialize_into(out); !written) return platform::fail(written.error());
  return out;
}

}  // namespace orvane_program::message::legacy
