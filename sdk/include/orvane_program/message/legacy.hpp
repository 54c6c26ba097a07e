#pragma once
// The legacy message: ordered distinct account keys with a three-count header, a recent
// blockhash, and instructions that name their program and accounts by one-byte index.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "orvane_hash/hash.hpp"
#include "orvane_instruction/instruction.hpp"
#include "orvane_program/instruction.hpp"
#include "orvane_program/message/compiled_keys.hpp"
#include "orvane_program/message/header.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "platform/error.hpp"

namespace orvane_program::message::legacy {

// Account indexes are one byte wide.
inline constexpr std::size_t MAX_ACCOUNT_KEYS = 256;

// Each key becomes the position of its first occurrence in `account_keys`. Fails with
// UnknownInstructionKey for a key that is not there and AccountIndexOverflow for a position
// that does not fit in a byte.
tl::expected<instruction::CompiledInstruction, compiled_keys::CompileError> compile_instruction(
    const orvane_instruction::Instruction& ix, std::span<const orvane_pubkey::Pubkey> account_keys);

struct Message {
  MessageHeader header;
  std::vector<orvane_pubkey::Pubkey> account_keys;
  orvane_hash::Hash recent_blockhash;
  std::vector<instruction::CompiledInstruction> instructions;

  // Fails with AccountIndexOverflow when a header count exceeds 255 or the message would need
  // more than 256 account keys.
  static tl::expected<Message, compiled_keys::CompileError> new_with_blockhash(
      std::span<const orvane_instruction::Instruction> instructions, const std::optional<orvane_pubkey::Pubkey>& payer,
      const orvane_hash::Hash& blockhash);
  // As new_with_blockhash with the all-zero blockhash.
  static tl::expected<Message, compiled_keys::CompileError> create(
      std::span<const orvane_instruction::Instruction> instructions, const std::optional<orvane_pubkey::Pubkey>& payer);

  // The wire bytes that are signed; "length larger than u16" when a list does not fit its prefix.
  platform::Result<std::vector<std::uint8_t>> serialize() const;
  // Exact size of the wire form, with the same failure as serialize().
  platform::Result<std::size_t> serialized_size() const;
  // Appends the wire form to `out`; writes nothing on failure.
  platform::Status serialize_into(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace orvane_program::message::legacy
