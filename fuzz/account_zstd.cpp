// The zstd stream inside "base64+zstd" account data, fed raw so that mutations hit the frames
// rather than their base64 text.
#include "fuzz_support.hpp"
#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "platform/codec/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace acc = orvane_account_decoder_client_types;
  const acc::UiAccountData account{acc::UiAccountData::Binary{platform::codec::base64_encode(fuzz::bytes(data, size)),
                                                              acc::UiAccountEncoding::Base64Zstd}};
  const auto decoded = account.decode();
  if (decoded) {
    fuzz::check(decoded->size() <= acc::MAX_DECOMPRESSED_DATA_BYTES, "decompressed data stays under its ceiling");
  }
  return 0;
}
