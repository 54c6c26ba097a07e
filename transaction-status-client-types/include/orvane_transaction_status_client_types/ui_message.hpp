/*
 * Plain data types for the four message kinds a JSON transaction may carry. They have memberwise
 * equality and no behaviour of their own; their readers sit beside the transaction reader. The
 * parsed kinds list keys as ParsedAccount entries and take instructions in any UiInstruction form.
 * The raw kinds list keys as texts, with compiled instructions whose numbers are positions among
 * those keys. UiMessage holds exactly one kind.
 */
#pragma once
// The message of a JSON transaction, in its four kinds: legacy or batched, each raw (keys as
// texts, compiled instructions) or parsed (account entries, instructions in any form).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_program/message/header.hpp"
#include "orvane_transaction_status_client_types/ui_instruction.hpp"

namespace orvane_transaction_status_client_types {

// Read from the texts "transaction" and "lookupTable", which are matched to these cases by
// position, so the order of the cases must not change.
enum class ParsedAccountSource { Transaction, LookupTable };

// One account entry of a parsed message.
struct ParsedAccount {
  std::string pubkey;
  bool writable = false;
  bool signer = false;
  // Left empty when the entry has no "source" key, while the other three keys must be present.
  std::optional<ParsedAccountSource> source;

  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

struct UiParsedLegacyMessage {
  std::vector<ParsedAccount> account_keys;
  std::string recent_blockhash;
  std::vector<UiInstruction> instructions;

  friend bool operator==(const UiParsedLegacyMessage&, const UiParsedLegacyMessage&) = default;
};

// Keys stay texts here, and each compiled instruction's program_id_index and accounts are
// positions in account_keys.
struct UiRawLegacyMessage {
  orvane_program::message::MessageHeader header;
  std::vector<std::string> account_keys;
  std::string recent_blockhash;
  std::vector<UiCompiledInstruction> instructions;

  friend bool operator==(const UiRawLegacyMessage&, const UiRawLegacyMessage&) = default;
};

struct UiCompiledBatchStep {
  std::string source;
  orvane_program::message::MessageHeader header;
  std::uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;
  // These positions are 16-bit, unlike the 8-bit account indexes of a compiled instruction.
  std::vector<std::uint16_t> account_indexes;
  std::vector<std::uint8_t> inner_signer_indexes;
  std::vector<UiCompiledInstruction> instructions;

  friend bool operator==(const UiCompiledBatchStep&, const UiCompiledBatchStep&) = default;
};

struct UiParsedBatchStep {
  std::string source;
  std::uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;
  std::vector<ParsedAccount> account_keys;
  std::vector<std::string> step_signers;
  std::vector<UiInstruction> instructions;

  friend bool operator==(const UiParsedBatchStep&, const UiParsedBatchStep&) = default;
};

struct UiParsedBatchedTransactionMessages {
  std::string recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  std::vector<std::string> batch_signers;
  std::vector<ParsedAccount> account_keys;
  std::vector<UiParsedBatchStep> steps;

  friend bool operator==(const UiParsedBatchedTransactionMessages&,
                         const UiParsedBatchedTransactionMessages&) = default;
};

struct UiRawBatchedTransactionMessages {
  // The wider header kind of the batched form, where the two legacy kinds and each compiled step
  // use MessageHeader.
  orvane_program::message::MessageHeaderLarge header;
  std::string recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  std::vector<std::uint16_t> batch_signer_indexes;
  std::vector<std::string> account_keys;
  std::vector<UiCompiledBatchStep> steps;

  friend bool operator==(const UiRawBatchedTransactionMessages&, const UiRawBatchedTransactionMessages&) = default;
};

// Untagged, tried in the order of the alternatives.
struct UiMessage {
  // A value becomes the first kind whose reader accepts it. A message that fits two kinds is
  // therefore always read as the earlier one, and reordering the alternatives changes what is
  // read.
  std::variant<UiParsedLegacyMessage, UiRawLegacyMessage, UiParsedBatchedTransactionMessages,
               UiRawBatchedTransactionMessages>
      value;

  friend bool operator==(const UiMessage&, const UiMessage&) = default;
};

}  // namespace orvane_transaction_status_client_types
