#pragma once
// An instruction as a message carries it: program and accounts as indexes into the account keys.
#include <cstdint>
#include <vector>

namespace orvane_program::instruction {

struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  // One index per account reference, in the instruction's order, repeats kept.
  std::vector<std::uint8_t> accounts;
  std::vector<std::uint8_t> data;

  friend bool operator==(const CompiledInstruction&, const CompiledInstruction&) = default;
};

}  // namespace orvane_program::instruction
