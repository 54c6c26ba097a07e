/*
 * Gathers each account key used by a list of instructions with merged signer, writable and invoked
 * flags, then orders the keys into the four groups a message header describes. compile must run
 * first; try_into_message_components_large consumes the result, moving the payer to the front and
 * emptying the flag map.
 */
#include "orvane_program/message/compiled_keys.hpp"

#include <algorithm>
#include <limits>

#include "platform/debug.hpp"

namespace orvane_program::message::compiled_keys {

using orvane_pubkey::Pubkey;

std::string debug_form(const CompileError& e) {
  switch (e.kind()) {
    case CompileError::Kind::AccountIndexOverflow: return "AccountIndexOverflow";
    case CompileError::Kind::AddressTableLookupIndexOverflow: return "AddressTableLookupIndexOverflow";
    case CompileError::Kind::UnknownInstructionKey:
      // This is the only kind that carries a key, shown as a tuple-style field.
      return platform::DebugTuple("UnknownInstructionKey").value(e.key()).finish();
  }
  // Reached only for a value outside the switch; it falls back to the first name.
  return "AccountIndexOverflow";
}

std::string failure_text(const CompileError& e) { return "overflow when compiling message keys: " + debug_form(e); }

CompiledKeys CompiledKeys::compile(std::span<const orvane_instruction::Instruction> instructions,
                                   const std::optional<Pubkey>& payer) {
  CompiledKeys out;
  out.payer = payer;
  // Flags are ORed across all instructions, so a key marked signer or writable anywhere stays so;
  // program ids get only the invoked flag here.
  for (const auto& ix : instructions) {
    out.key_flags[ix.program_id].invoked = true;
    for (const auto& account : ix.accounts) {
      KeyFlags& flags = out.key_flags[account.pubkey];
      flags.signer = flags.signer || account.signer;
      flags.writable = flags.writable || account.writable;
    }
  }
  // The payer becomes a writable signer even if no instruction lists it.
  if (payer) {
    KeyFlags& flags = out.key_flags[*payer];
    flags.signer = true;
    flags.writable = true;
  }
  return out;
}

tl::expected<std::pair<MessageHeaderLarge, std::vector<Pubkey>>, CompileError>
CompiledKeys::try_into_message_components_large() && {
  // The payer is taken out before grouping and reinserted at the front after sorting, so it is
  // always key zero.
  if (payer) key_flags.erase(*payer);

  std::vector<Pubkey> writable_signers;
  std::vector<Pubkey> readonly_signers;
  std::vector<Pubkey> writable_non_signers;
  std::vector<Pubkey> readonly_non_signers;
  for (const auto& [key, flags] : key_flags) {
    if (flags.signer) {
      (flags.writable ? writable_signers : readonly_signers).push_back(key);
    } else {
      (flags.writable ? writable_non_signers : readonly_non_signers).push_back(key);
    }
  }
  // Sorting makes the order independent of map iteration; each key appears once because each comes
  // from one map entry.
  for (auto* group : {&writable_signers, &readonly_signers, &writable_non_signers, &readonly_non_signers}) {
    std::sort(group->begin(), group->end());
  }
  if (payer) writable_signers.insert(writable_signers.begin(), *payer);

  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  const std::size_t signers = writable_signers.size() + readonly_signers.size();
  // Writable non-signers have no header count, so only the other counts are checked against the
  // 16-bit limit.
  if (signers > kMax || readonly_non_signers.size() > kMax) {
    return tl::unexpected(CompileError::account_index_overflow());
  }

  // The header holds total signers, read-only signers and read-only non-signers, and keys run
  // writable signers, read-only signers, writable non-signers, read-only non-signers. Payer P,
  // read-only signer S and writable account W give header 2, 1, 0 and keys P, S, W.
  MessageHeaderLarge header{static_cast<std::uint16_t>(signers), static_cast<std::uint16_t>(readonly_signers.size()),
                            static_cast<std::uint16_t>(readonly_non_signers.size())};
  std::vector<Pubkey> keys;
  keys.reserve(signers + writable_non_signers.size() + readonly_non_signers.size());
  for (auto* group : {&writable_signers, &readonly_signers, &writable_non_signers, &readonly_non_signers}) {
    keys.insert(keys.end(), group->begin(), group->end());
  }
  key_flags.clear();
  return std::pair{header, std::move(keys)};
}

}  // namespace orvane_program::message::compiled_keys
