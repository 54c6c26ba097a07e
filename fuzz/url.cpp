// Endpoint URLs (configured or discovered) and the library texts that may quote them: the first
// line of the input is the URL, the rest a text to scrub and a token to add.
#include <string>

#include "fuzz_support.hpp"
#include "platform/http/url.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent encoding writes only unreserved characters and upper-case escapes, and undoes exactly.
void check_percent_encoding(std::string_view text) {
  const std::string encoded = platform::http::percent_encode(text);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      fuzz::check(unreserved(encoded[i]), "percent encoding leaves only unreserved characters");
      decoded += encoded[i];
      continue;
    }
    fuzz::check(i + 2 < encoded.size(), "an escape has two digits");
    const int hi = hex_digit(encoded[i + 1]);
    const int lo = hex_digit(encoded[i + 2]);
    fuzz::check(hi >= 0 && lo >= 0, "an escape is upper-case hex");
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  fuzz::check(decoded == text, "percent encoding undoes exactly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = platform::http;
  const std::string_view input = fuzz::text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  // Each secret found becomes "***": at most three bytes for every byte of the text.
  const auto scrubbed = [](std::string_view text, std::string_view in_url) {
    fuzz::check(http::scrub_secrets(text, in_url).size() <= 3 * text.size(),
                "scrubbing grows a text at most threefold");
  };
  fuzz::check(http::redact_url(url).size() <= url.size(), "redacting only removes");
  scrubbed(rest, url);
  check_percent_encoding(rest);
  const std::string with = http::with_token(url, rest);
  fuzz::check(http::redact_url(with).size() <= with.size(), "redacting only removes");
  scrubbed(input, with);
  return 0;
}
