// Base58 texts (account data, keys, hashes, signatures). The codec is canonical: a text that
// decodes is the encoding of its bytes, and any bytes decode from their encoding.
#include <array>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/codec/base58.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = platform::codec;
  const std::string_view text = fuzz::text(data, size);

  // Under a limit as every caller gives one (the work is the text's length times the limit).
  if (auto decoded = codec::base58_decode(text, 512)) {
    fuzz::check(codec::base58_encode(*decoded) == text, "decoded base58 encodes back to its text");
  }
  // As keys and signatures are decoded: into a fixed buffer.
  std::array<std::uint8_t, 64> buffer{};
  for (std::size_t limit : {std::size_t{32}, std::size_t{64}}) {
    auto written = codec::base58_decode_into(text, std::span(buffer.data(), limit));
    if (written) fuzz::check(*written <= limit, "decoding stays inside the buffer");
  }

  // The other way, on a bounded prefix (encoding is quadratic by nature).
  const auto raw = fuzz::bytes(data, size < 1024 ? size : 1024);
  const std::string encoded = codec::base58_encode(raw);
  fuzz::check(encoded.size() <= codec::base58_max_encoded_len(raw.size()), "encoding fits its stated bound");
  auto back = codec::base58_decode(encoded, raw.size());
  fuzz::check(back.has_value() && std::vector<std::uint8_t>(raw.begin(), raw.end()) == *back,
              "encoded bytes decode back");
  return 0;
}
