/*
 * Builds, signs and serializes a transaction made of one legacy message plus one signature slot
 * per required signer. new_unsigned sizes the slots from the message header. try_sign maps each
 * signer's key to its slot through get_signing_keypair_positions, signs the bytes from
 * message_data and writes the results in place; the sign overloads only wrap it. A changed
 * blockhash empties every slot, and is_signed and serialize read the slots and message as they
 * stand.
 */
#include "orvane_sdk/transaction.hpp"

#include <algorithm>

#include "orvane_short_vec/short_vec.hpp"
#include "platform/debug.hpp"

namespace orvane_sdk::transaction {

using orvane_pubkey::Pubkey;
using orvane_signature::TypedSignature;
using signer::SignerError;
using orvane_transaction_error::TransactionError;

namespace {
TransactionError invalid_account_index() { return TransactionError(TransactionError::Kind::InvalidAccountIndex); }
}  // namespace

Transaction Transaction::new_unsigned(orvane_program::message::legacy::Message message) {
  Transaction tx;
  // Slots are sized from the header before the move below, since message is a moved-from value
  // afterwards. Every slot starts as a default TypedSignature, which is_signed treats as unsigned.
  tx.signatures.assign(message.header.num_required_signatures, TypedSignature());
  tx.message = std::move(message);
  return tx;
}

platform::Result<std::vector<std::uint8_t>> Transaction::message_data() const { return message.serialize(); }

tl::expected<std::vector<std::optional<std::size_t>>, TransactionError> Transaction::get_signing_keypair_positions(
    std::span<const Pubkey> pubkeys) const {
  const std::size_t required = message.header.num_required_signatures;
  if (message.account_keys.size() < required) {
    return tl::unexpected(invalid_account_index());
  }
  // Only the first num_required_signatures account keys can sign. Example: keys [A, B, C] with two
  // required and pubkeys [B, C] give [1, nullopt]; a key listed twice maps to its first index both
  // times.
  const auto signing = std::span<const Pubkey>(message.account_keys).first(required);
  std::vector<std::optional<std::size_t>> positions;
  positions.reserve(pubkeys.size());
  for (const auto& key : pubkeys) {
    const auto it = std::find(signing.begin(), signing.end(), key);
    positions.push_back(it == signing.end()
                            ? std::nullopt
                            : std::optional<std::size_t>(static_cast<std::size_t>(it - signing.begin())));
  }
  return positions;
}

tl::expected<void, SignerError> Transaction::try_sign(std::span<const signer::Signer* const> signers,
                                                      const orvane_hash::Hash& recent_blockhash) {
  std::vector<Pubkey> keys;
  keys.reserve(signers.size());
  for (const auto* s : signers) keys.push_back(s->pubkey());
  auto positions = get_signing_keypair_positions(keys);
  if (!positions) return tl::unexpected(SignerError::transaction_error(positions.error()));
  // Every signer must own a signing slot; one unknown key fails the whole call before anything is
  // changed.
  if (std::any_of(positions->begin(), positions->end(), [](const auto& p) { return !p.has_value(); })) {
    return tl::unexpected(SignerError::keypair_pubkey_mismatch());
  }
  // Slots edited by hand may be fewer than the signing keys.
  if (std::any_of(positions->begin(), positions->end(), [&](const auto& p) { return *p >= signatures.size(); })) {
    return tl::unexpected(SignerError::transaction_error(invalid_account_index()));
  }

  // Signatures cover the serialized message, so a new blockhash makes all earlier ones stale and
  // every slot is reset, including slots of signers not passed here. The reset stays even if a
  // signer fails below.
  if (recent_blockhash != message.recent_blockhash) {
    message.recent_blockhash = recent_blockhash;
    std::fill(signatures.begin(), signatures.end(), TypedSignature());
  }

  auto data = message_data();
  if (!data) return tl::unexpected(SignerError::custom(data.error().text()));

  // All signatures are made before any slot is written, so a failing signer returns without
  // storing a partial set. A signer passed twice writes its slot twice.
  std::vector<TypedSignature> made;
  made.reserve(signers.size());
  for (const auto* s : signers) {
    auto signature = s->try_sign_message(*data);
    if (!signature) return tl::unexpected(signature.error());
    made.push_back(std::move(*signature));
  }
  for (std::size_t i = 0; i < made.size(); ++i) signatures[*(*positions)[i]] = std::move(made[i]);

  // Signatures just written stay stored when another slot is still empty, so a later call with the
  // remaining signers and the same blockhash can complete the transaction.
  if (!is_signed()) return tl::unexpected(SignerError::not_enough_signers());
  return {};
}

tl::expected<void, SignerError> Transaction::try_sign(const signer::Signer& signer,
                                                      const orvane_hash::Hash& recent_blockhash) {
  const signer::Signer* one[] = {&signer};
  return try_sign(one, recent_blockhash);
}

platform::Status Transaction::sign(std::span<const signer::Signer* const> signers,
                                   const orvane_hash::Hash& recent_blockhash) {
  auto signed_ = try_sign(signers, recent_blockhash);
  if (!signed_) return platform::fail("Transaction::sign failed with error " + platform::debug(signed_.error()));
  return platform::ok();
}

platform::Status Transaction::sign(const signer::Signer& signer, const orvane_hash::Hash& recent_blockhash) {
  const signer::Signer* one[] = {&signer};
  return sign(one, recent_blockhash);
}

const TypedSignature& Transaction::get_typed_signature() const {
  static const TypedSignature none;
  // With no slots a shared default signature is returned instead of calling front() on an empty
  // vector.
  return signatures.empty() ? none : signatures.front();
}

bool Transaction::is_signed() const {
  // A slot counts as signed when it differs from a default TypedSignature; with zero slots none_of
  // yields true.
  const TypedSignature unsigned_slot;
  return std::none_of(signatures.begin(), signatures.end(),
                      [&](const TypedSignature& s) { return s == unsigned_slot; });
}

platform::Result<std::vector<std::uint8_t>> Transaction::serialize() const {
  using orvane_short_vec::prefix_size;
  using orvane_short_vec::write_len;
  // A first pass sums the length prefixes, signature bytes and message size so out is allocated
  // once and any length prefix_size rejects fails before writing. Layout: signature count, then
  // each signature with its own length prefix and bytes, then the message.
  auto count = prefix_size(signatures.size());
  if (!count) return platform::fail(count.error());
  std::size_t size = *count;
  for (const auto& s : signatures) {
    auto len = prefix_size(s.size());
    if (!len) return platform::fail(len.error());
    size += *len + s.size();
  }
  auto message_size = message.serialized_size();
  if (!message_size) return platform::fail(message_size.error());
  size += *message_size;

  std::vector<std::uint8_t> out;
  out.reserve(size);
  write_len(out, static_cast<std::uint16_t>(signatures.size()));
  for (const auto& s : signatures) {
    write_len(out, static_cast<std::uint16_t>(s.size()));
    const auto bytes = s.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (auto written = message.serialize_into(out); !written) return platform::fail(written.error());
  return out;
}

}  // namespace orvane_sdk::transaction
