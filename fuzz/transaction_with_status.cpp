// A transaction lookup's answer as the sweep reads it, with the error it reports.
#include "fuzz_support.hpp"
#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"
#include "platform/json/value.hpp"

FUZZ_QUIET_LOGS

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tsc = orvane_transaction_status_client_types;
  auto parsed = platform::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  auto lookup = platform::json::read<tsc::EncodedConfirmedTransactionWithStatusMeta>(*parsed);
  if (!lookup) {
    (void)lookup.error().detailed();
    return 0;
  }
  const auto& meta = lookup->transaction.meta;
  if (!meta) return 0;
  if (meta->err) (void)orvane_transaction_error::debug_form(*meta->err), (void)meta->err->to_string();
  if (!meta->status) (void)meta->status.error().to_string();
  if (meta->inner_instructions.has_value()) {
    for (const auto& inner : meta->inner_instructions.value()) (void)tsc::debug_form(inner);
  }
  return 0;
}
