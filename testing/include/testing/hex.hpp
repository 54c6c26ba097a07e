#pragma once
// Byte fixtures written as hexadecimal text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace poller_testing {

// "0aff" -> {0x0a, 0xff}; the fixture texts are trusted, so a bad digit is not checked for.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// `text` written `n` times.
inline std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

}  // namespace poller_testing
