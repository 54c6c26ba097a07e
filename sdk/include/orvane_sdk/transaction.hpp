#pragma once
// A legacy message with one typed-signature slot per required signer, and its wire form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "orvane_hash/hash.hpp"
#include "orvane_program/message/legacy.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_sdk/signer/signer.hpp"
#include "orvane_signature/signature.hpp"
#include "orvane_transaction_error/transaction_error.hpp"
#include "platform/error.hpp"

namespace orvane_sdk::transaction {

struct Transaction {
  // Slot i holds the signature of account key i; an unsigned slot holds the default value.
  std::vector<orvane_signature::TypedSignature> signatures;
  orvane_program::message::legacy::Message message;

  // One default slot per required signature; the message is taken over unchanged.
  static Transaction new_unsigned(orvane_program::message::legacy::Message message);

  // The wire bytes of the message, serialized afresh.
  platform::Result<std::vector<std::uint8_t>> message_data() const;

  // For each key, the index of its first occurrence among the signing keys, or none.
  tl::expected<std::vector<std::optional<std::size_t>>, orvane_transaction_error::TransactionError>
  get_signing_keypair_positions(std::span<const orvane_pubkey::Pubkey> pubkeys) const;

  // Signs with every signer, after binding the message to `recent_blockhash` (a new blockhash
  // resets every slot). May leave the blockhash replaced and slots reset on failure.
  tl::expected<void, signer::SignerError> try_sign(std::span<const signer::Signer* const> signers,
                                                   const orvane_hash::Hash& recent_blockhash);
  tl::expected<void, signer::SignerError> try_sign(const signer::Signer& signer,
                                                   const orvane_hash::Hash& recent_blockhash);
  // As try_sign; the failure reads "Transaction::sign failed with error " and the signer
  // error's debug form.
  platform::Status sign(std::span<const signer::Signer* const> signers, const orvane_hash::Hash& recent_blockhash);
  platform::Status sign(const signer::Signer& signer, const orvane_hash::Hash& recent_blockhash);

  // No slot holds the default signature (a transaction without slots counts as signed).
  bool is_signed() const;

  // The first signature slot. Every transaction with a payer has one; without slots this is
  // the default signature, which no node answers with.
  const orvane_signature::TypedSignature& get_typed_signature() const;

  // The wire form: slots (each with its length) then the message; "length larger than u16"
  // when a list does not fit its prefix.
  platform::Result<std::vector<std::uint8_t>> serialize() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

}  // namespace orvane_sdk::transaction
