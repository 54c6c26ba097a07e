/*
 * Base64 with the standard padded alphabet, done through libsodium. Decoding checks length,
 * padding and alphabet first, so that each error carries a kind and an offset. ensure_sodium runs
 * before each libsodium call.
 */
#include "platform/codec/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/codec/sodium.hpp"

namespace platform::codec {

std::string Base64Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidByte: return fmt::format("invalid base64 byte at offset {}", offset_);
    case Kind::InvalidLength: return "invalid base64 length";
    case Kind::InvalidPadding: return fmt::format("invalid base64 padding at offset {}", offset_);
  }
  return {};
}

std::string debug_form(const Base64Error& e) {
  switch (e.kind()) {
    case Base64Error::Kind::InvalidByte: return fmt::format("InvalidByte({})", e.offset());
    case Base64Error::Kind::InvalidLength: return "InvalidLength";
    case Base64Error::Kind::InvalidPadding: return fmt::format("InvalidPadding({})", e.offset());
  }
  return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // The reported length includes a terminating NUL, which libsodium writes and which is trimmed
  // afterwards.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the terminator
  return text;
}

tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return std::vector<std::uint8_t>();
  // Only padded text is accepted. Its length must be a multiple of four, so 6 characters fail with
  // InvalidLength and offset 6.
  if (text.size() % 4 != 0) return tl::unexpected(Base64Error(Base64Error::Kind::InvalidLength, text.size()));
  // libsodium accepts a lone character plus three '='; a canonical group never has more than two.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // The offset reported is where the run of '=' begins.
  if (pad > 2) return tl::unexpected(Base64Error(Base64Error::Kind::InvalidPadding, text.size() - pad));

  // libsodium reads bytes of 0x80 and above as '/', so the alphabet is checked here first; a
  // '=' before the padding is left to libsodium, which reports it as padding.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    const bool standard =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (standard) continue;
    if (c == '=') break;
    return tl::unexpected(Base64Error(Base64Error::Kind::InvalidByte, i));
  }

  // Three bytes per four-character group is an upper bound, and len gives the real count after
  // padding: "QQ==" allocates 3 bytes and is resized to 1.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  // end marks where libsodium stopped reading. Stopping short of the full text is a failure even
  // when rc is zero.
  const std::size_t stop = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
  if (rc != 0 || stop != text.size()) {
    // Stopping at a character other than '=' means an invalid byte there; stopping on '=' or at
    // the end is reported as bad padding.
    if (stop < text.size() && text[stop] != '=') {
      return tl::unexpected(Base64Error(Base64Error::Kind::InvalidByte, stop));
    }
    return tl::unexpected(Base64Error(Base64Error::Kind::InvalidPadding, stop));
  }
  out.resize(len);
  return out;
}

}  // namespace platform::codec
