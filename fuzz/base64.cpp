// Standard padded base64 (account data, return data). Strict decoding is canonical: a text that
// decodes is the encoding of its bytes, and any bytes decode from their encoding.
#include <vector>

#include "fuzz_support.hpp"
#include "platform/codec/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = platform::codec;
  const std::string_view text = fuzz::text(data, size);
  if (auto decoded = codec::base64_decode(text)) {
    fuzz::check(codec::base64_encode(*decoded) == text, "decoded base64 encodes back to its text");
  } else {
    fuzz::check(decoded.error().offset() <= text.size(), "an error points inside the text");
  }
  const auto raw = fuzz::bytes(data, size);
  auto back = codec::base64_decode(codec::base64_encode(raw));
  fuzz::check(back.has_value() && std::vector<std::uint8_t>(raw.begin(), raw.end()) == *back,
              "encoded bytes decode back");
  return 0;
}
