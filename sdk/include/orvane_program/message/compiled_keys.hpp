#pragma once
// Collecting the keys of a list of instructions with their signer and writable flags, and
// ordering them into the account keys of a message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "orvane_instruction/instruction.hpp"
#include "orvane_program/message/header.hpp"
#include "orvane_pubkey/pubkey.hpp"

namespace orvane_program::message::compiled_keys {

struct KeyFlags {
  bool signer = false;
  bool writable = false;
  bool invoked = false;  // used as a program id; takes no part in the ordering

  friend bool operator==(const KeyFlags&, const KeyFlags&) = default;
};

class CompileError {
 public:
  enum class Kind { AccountIndexOverflow, AddressTableLookupIndexOverflow, UnknownInstructionKey };

  static CompileError account_index_overflow() { return CompileError(Kind::AccountIndexOverflow, {}); }
  static CompileError address_table_lookup_index_overflow() {
    return CompileError(Kind::AddressTableLookupIndexOverflow, {});
  }
  static CompileError unknown_instruction_key(const orvane_pubkey::Pubkey& key) {
    return CompileError(Kind::UnknownInstructionKey, key);
  }

  Kind kind() const noexcept { return kind_; }
  // The key of UnknownInstructionKey.
  const orvane_pubkey::Pubkey& key() const noexcept { return key_; }

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, orvane_pubkey::Pubkey key) : kind_(kind), key_(key) {}
  Kind kind_;
  orvane_pubkey::Pubkey key_;
};

// "AccountIndexOverflow", ..., "UnknownInstructionKey(<key>)".
std::string debug_form(const CompileError& e);
// "overflow when compiling message keys: " and the debug form.
std::string failure_text(const CompileError& e);

struct CompiledKeys {
  std::optional<orvane_pubkey::Pubkey> payer;
  // Iteration order is meaningless: the key order comes from sorting alone.
  std::unordered_map<orvane_pubkey::Pubkey, KeyFlags> key_flags;

  static CompiledKeys compile(std::span<const orvane_instruction::Instruction> instructions,
                              const std::optional<orvane_pubkey::Pubkey>& payer);

  // The payer first, then writable signers, read-only signers, writable non-signers and
  // read-only non-signers, each group sorted by key bytes.
  tl::expected<std::pair<MessageHeaderLarge, std::vector<orvane_pubkey::Pubkey>>, CompileError>
  try_into_message_components_large() &&;
};

}  // namespace orvane_program::message::compiled_keys
