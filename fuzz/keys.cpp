// Key, hash and signature texts from answers and messages. Each reads back from its text.
#include "fuzz_support.hpp"
#include "orvane_hash/hash.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_signature/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  // A text that parses must print back unchanged, so from_str may accept only the one spelling
  // that to_string writes for a key.
  if (auto key = orvane_pubkey::Pubkey::from_str(text)) {
    fuzz::check(key->to_string() == text, "a key is written as it was read");
  }
  if (auto hash = orvane_hash::Hash::from_str(text)) {
    fuzz::check(hash->to_string() == text, "a hash is written as it was read");
  }
  // Kept outside the if so that, on failure, the error's text and debug form get formatted too.
  auto signature = orvane_signature::Signature::from_str(text);
  if (signature) {
    fuzz::check(signature->to_string() == text, "a signature is written as it was read");
  } else {
    (void)signature.error().to_string();
    (void)orvane_signature::debug_form(signature.error());
  }
  // The raw bytes, not the text, go in here: an accepted key must survive the trip through its
  // text, the reverse of the checks above.
  if (auto slice = orvane_pubkey::Pubkey::try_from_slice(fuzz::bytes(data, size))) {
    auto again = orvane_pubkey::Pubkey::from_str(slice->to_string());
    fuzz::check(again.has_value() && *again == *slice, "any 32 bytes read back from their text");
  }
  return 0;
}
