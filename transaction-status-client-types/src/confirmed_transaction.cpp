/*
 * Readers for the lookup result and its batch step reference. The outer reader takes slot and
 * blockTime itself, then hands every remaining member to read_flattened, which reads them as the
 * transaction record. The joined result is returned only when both passes succeed.
 */
#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"

#include <span>
#include <vector>

#include "platform/json/record.hpp"
#include "readers.hpp"

namespace orvane_transaction_status_client_types {

using platform::json::Member;
using platform::json::RecordReader;

Result<EncodedBatchStepReference> read_json(Tag<EncodedBatchStepReference>, const Value& v, const Context& ctx) {
  EncodedBatchStepReference out;
  RecordReader r(v, ctx, "struct EncodedBatchStepReference", "struct EncodedBatchStepReference with 2 elements");
  r.required("batchTransactionSignature", out.batch_transaction_signature)
      .required("batchStepIndex", out.batch_step_index);
  // finish reports the first failure of the chained reads, and the record leaves only when there
  // is none.
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

namespace {

// The flattened record, from the members that the outer record left over.
Result<EncodedTransactionWithStatusMeta> read_flattened(std::span<const Member> members) {
  EncodedTransactionWithStatusMeta out;
  // These members come out of the outer object rather than from a value of their own, so they are
  // read under Context::aside() instead of a caller's context.
  RecordReader r(members, Context::aside());
  // Only "transaction" must be present, and each optional key that is missing leaves its field
  // empty.
  r.required("transaction", out.transaction)
      .optional("meta", out.meta)
      .optional("version", out.version)
      .optional("batchStepMetas", out.batch_step_metas)
      .optional("batchStepReference", out.batch_step_reference);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace

Result<EncodedConfirmedTransactionWithStatusMeta> read_json(Tag<EncodedConfirmedTransactionWithStatusMeta>,
                                                            const Value& v, const Context& ctx) {
  EncodedConfirmedTransactionWithStatusMeta out;
  RecordReader r(v, ctx, "struct EncodedConfirmedTransactionWithStatusMeta",
                 "struct EncodedConfirmedTransactionWithStatusMeta", RecordReader::Forms::object_only);
  r.required("slot", out.slot).optional("blockTime", out.block_time);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  // Every member not claimed by slot or blockTime goes on to the flattened reader, which is how
  // its keys can sit beside slot at the top level.
  const std::vector<Member> rest = r.rest();
  auto inner = read_flattened(rest);
  if (!inner) return platform::fail(std::move(inner.error()));
  // The transaction is filled in only here, after both passes succeeded, so a failed read never
  // returns a partial record.
  out.transaction = std::move(*inner);
  return out;
}

}  // namespace orvane_transaction_status_client_types
