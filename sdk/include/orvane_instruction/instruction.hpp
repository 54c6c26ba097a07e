#pragma once
// One instruction to a program: the program id, the accounts it receives and opaque data.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_pubkey/pubkey.hpp"

namespace orvane_instruction {

// One account reference of an instruction.
struct InstructionAccount {
  orvane_pubkey::Pubkey pubkey;
  bool signer = false;    // the key must sign the transaction
  bool writable = false;  // the instruction may change the account

  static InstructionAccount new_writable(const orvane_pubkey::Pubkey& key, bool signer) {
    return InstructionAccount{key, signer, true};
  }
  static InstructionAccount new_readonly(const orvane_pubkey::Pubkey& key, bool signer) {
    return InstructionAccount{key, signer, false};
  }

  friend bool operator==(const InstructionAccount&, const InstructionAccount&) = default;
};

using AccountMeta = InstructionAccount;

struct Instruction {
  orvane_pubkey::Pubkey program_id;
  // In the program's order; a key may appear more than once.
  std::vector<InstructionAccount> accounts;
  std::vector<std::uint8_t> data;

  static Instruction new_with_bytes(const orvane_pubkey::Pubkey& program_id, std::span<const std::uint8_t> data,
                                    std::vector<InstructionAccount> accounts) {
    return Instruction{program_id, std::move(accounts), std::vector<std::uint8_t>(data.begin(), data.end())};
  }

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

}  // namespace orvane_instruction
