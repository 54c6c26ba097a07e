/*
 * UTF-8 helpers: strict decoding of one sequence, encoding a code point, finding the first invalid
 * sequence, and cutting long values at a character boundary for quoting. decode_utf8 advances the
 * index only on success, and find_utf8_fault and utf8_sequence depend on that.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A truncated sequence fails without reading past the end.
  if (len > s.size() - i) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values beyond U+10FFFF and surrogates. For example, C0 80 decodes to
  // 0, below the 0x80 minimum for two bytes.
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  std::size_t next = i;
  return decode_utf8(s, next) ? next - i : 0;
}

// Picks the byte count from the code point's range: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Utf8Fault find_utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the bulk of a message body, are passed over eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof(word));
      // Any byte with its high bit set ends the fast path, so that decode_utf8 checks it.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (decode_utf8(s, i)) continue;
    // Not a sequence: how far the bytes at `i` go as the start of one.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t width = 0;
    // lo and hi bound only the second byte. They are narrowed for leads whose full range would
    // allow overlong forms, surrogates or values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // A byte that can never start a sequence is reported as a one-byte error.
    if (width == 0) return {i, 1};
    std::size_t good = 1;
    for (; good < width; ++good) {
      // Input that ends mid-sequence returns no error length, which sets a truncated tail apart
      // from a definite error.
      if (i + good >= s.size()) return {i, std::nullopt};
      const unsigned char c = byte(i + good);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    // good counts the lead plus the continuation bytes that fit, so E2 82 41 gives 2.
    return {i, good};
  }
  return {s.size(), std::nullopt};
}

// True exactly when no fault is found before the end, which includes empty input.
bool is_utf8(std::string_view s) { return find_utf8_fault(s).valid_up_to == s.size(); }

std::string_view quoted_part(std::string_view value) {
  if (value.size() <= kQuotedBytes) return value;
  // The cut starts at kQuotedBytes and backs up over continuation bytes, so no character is split;
  // value[cut] is the first byte left out.
  std::size_t cut = kQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut);
}

std::string cut_note(std::size_t whole_bytes) {
  if (whole_bytes <= kQuotedBytes) return {};
  return "...(" + std::to_string(whole_bytes) + " bytes)";
}

std::string quote_cut(std::string_view value) {
  std::string out(quoted_part(value));
  out += cut_note(value.size());
  return out;
}

}  // namespace platform
