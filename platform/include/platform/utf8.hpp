#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Decodes the sequence starting at `i` and moves `i` past it; nullopt (and `i` unchanged) when
// the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// Length of the valid sequence starting at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i);

// Appends the encoding of `cp` (a code point up to U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Where the first invalid sequence starts, and how many of its bytes are the longest start of a
// valid one (none when the text merely ends inside a sequence); `valid_up_to` is the text's size
// when the whole of it is valid.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
Utf8Fault find_utf8_fault(std::string_view text);

// Whether the whole of `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// An outside value written into a log line, an error text or a span record is quoted up to its
// first 1,024 bytes, then its length: one long field made log lines of many megabytes.
inline constexpr std::size_t kQuotedBytes = 1024;

// The first kQuotedBytes bytes of `value`, cut back to a character boundary; all of it when it
// is no longer.
std::string_view quoted_part(std::string_view value);

// "" for a value of `whole_bytes` quoted whole, else "...(N bytes)" with N = whole_bytes.
std::string cut_note(std::size_t whole_bytes);

// quoted_part(value) followed by its cut_note: the value itself when it is short.
std::string quote_cut(std::string_view value);

}  // namespace platform
