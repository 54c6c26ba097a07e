#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// Decodes the sequence starting at `i` and moves `i` past it; nullopt (and `i` unchanged) when
// the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// Whether the whole of `text` is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace platform
