// An account as a node answers "getAccountInfo": the envelope with an optional account, or a
// bare account, read and reduced to its bytes whatever the data's encoding.
#include <optional>

#include "fuzz_support.hpp"
#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

FUZZ_QUIET_LOGS

namespace {

namespace acc = orvane_account_decoder_client_types;

// Decoded bytes must be what the text says: both codecs are canonical.
void check_decoded(const acc::UiAccountData& data) {
  const auto decoded = data.decode();
  if (!decoded) return;
  if (const auto* legacy = std::get_if<acc::UiAccountData::LegacyBinary>(&data.value)) {
    fuzz::check(platform::codec::base58_encode(*decoded) == legacy->data, "base58 account data reads back");
  } else if (const auto* binary = std::get_if<acc::UiAccountData::Binary>(&data.value)) {
    if (binary->encoding == acc::UiAccountEncoding::Base64) {
      fuzz::check(platform::codec::base64_encode(*decoded) == binary->data, "base64 account data reads back");
    } else if (binary->encoding == acc::UiAccountEncoding::Base58) {
      fuzz::check(platform::codec::base58_encode(*decoded) == binary->data, "base58 account data reads back");
    } else if (binary->encoding == acc::UiAccountEncoding::Base64Zstd) {
      fuzz::check(decoded->size() <= acc::MAX_DECOMPRESSED_DATA_BYTES, "decompressed data stays under its ceiling");
    }
  }
}

void reduce(const acc::UiAccount& account) {
  check_decoded(account.data);
  (void)account.decode();
  (void)acc::debug_form(account);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  using Envelope = orvane_rpc_client_api::response::Response<std::optional<acc::UiAccount>>;
  if (auto envelope = platform::json::read<Envelope>(*parsed)) {
    (void)platform::debug(envelope->value);
    if (envelope->value) reduce(*envelope->value);
  } else if (auto account = platform::json::read<acc::UiAccount>(*parsed)) {
    reduce(*account);
  } else if (auto alone = platform::json::read<acc::UiAccountData>(*parsed)) {
    check_decoded(*alone);
    (void)acc::debug_form(*alone);
  }
  return 0;
}
