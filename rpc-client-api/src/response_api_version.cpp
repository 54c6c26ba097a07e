/*
 * Parses and prints the semver text a node reports as its RPC API version. RpcApiVersion::parse
 * drives a small cursor over the text in a fixed order: major number, dot, minor, dot, patch, then
 * an optional '-' pre-release part and an optional '+' build part. Anything left over after that
 * is an error. Each step consumes only what it accepts, so a later step sees just what earlier
 * ones left. Errors name the part being read and quote the offending character, and to_string
 * rebuilds the text from the stored fields.
 */
#include <charconv>
#include <string>
#include <string_view>

#include "orvane_rpc_client_api/response.hpp"
#include "platform/debug.hpp"

namespace orvane_rpc_client_api::response {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters, digits and the hyphen are the only characters accepted inside a pre-release or
// build identifier.
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// The whole character starting at `text[0]` (a JSON string is valid UTF-8), quoted and escaped.
std::string quoted_char(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t len = 1;
  // The character's length comes from its UTF-8 lead byte: 0xF0 and up starts four bytes, 0xE0
  // three, 0xC0 two, anything lower one; for 'é' the lead is 0xC3, so two bytes are quoted.
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // The min keeps a multi-byte character cut off at the end of the text inside the text.
  return platform::debug_text(text.substr(0, std::min(len, text.size())));
}

// Holds the unread rest of the text; each method inspects the front of rest_ and removes only what
// it accepted, leaving rest_ as it was when it fails.
class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  platform::Result<std::uint64_t> number(std::string_view what) {
    if (rest_.empty()) return platform::failf("unexpected end of input while parsing {} version number", what);
    if (!is_digit(rest_.front())) {
      return platform::failf("unexpected character {} while parsing {} version number", quoted_char(rest_), what);
    }
    std::size_t n = 0;
    while (n < rest_.size() && is_digit(rest_[n])) ++n;
    const std::string_view digits = rest_.substr(0, n);
    // A lone '0' is allowed, but '01' is rejected before any conversion.
    if (digits.size() > 1 && digits.front() == '0') {
      return platform::failf("invalid leading zero in {} version number", what);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The run holds only digits, so from_chars fails here only when the value is out of range,
    // e.g. 18446744073709551616, one past the u64 maximum.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return platform::failf("value of {} version number exceeds u64::MAX", what);
    }
    rest_.remove_prefix(n);
    return value;
  }

  // The "." after the major or minor number.
  platform::Status dot_after(std::string_view what) {
    if (rest_.empty()) return platform::failf("unexpected end of input after {} version number", what);
    if (rest_.front() != '.') {
      return platform::failf("unexpected character {} after {} version number", quoted_char(rest_), what);
    }
    rest_.remove_prefix(1);
    return platform::ok();
  }

  // Dot-separated identifiers up to a "+" (pre-release only) or the end; pre-release numeric
  // identifiers must not have leading zeros.
  platform::Result<std::string> identifiers(std::string_view what, bool pre_release) {
    std::size_t n = 0;
    while (n < rest_.size() && !(pre_release && rest_[n] == '+')) ++n;
    const std::string_view all = rest_.substr(0, n);
    std::size_t start = 0;
    while (true) {
      std::size_t end = start;
      while (end < all.size() && all[end] != '.') {
        if (!is_identifier_char(all[end])) {
          return platform::failf("unexpected character {} while parsing {}", quoted_char(all.substr(end)), what);
        }
        ++end;
      }
      const std::string_view id = all.substr(start, end - start);
      // Catches a leading, trailing or doubled dot and an empty part, e.g. '1.2.3-' or '1.2.3+',
      // where the whole part is empty.
      if (id.empty()) return platform::failf("empty identifier segment in {}", what);
      // Only all-digit pre-release identifiers are checked: '-01' fails, while '-0a' and the build
      // part '+01' pass.
      if (pre_release && id.size() > 1 && id.front() == '0' &&
          id.find_first_not_of("0123456789") == std::string_view::npos) {
        return platform::failf("invalid leading zero in {}", what);
      }
      if (end == all.size()) break;
      start = end + 1;
    }
    rest_.remove_prefix(n);
    return std::string(all);
  }

  std::string_view rest() const { return rest_; }
  void skip() { rest_.remove_prefix(1); }

 private:
  std::string_view rest_;
};

}  // namespace

platform::Result<RpcApiVersion> RpcApiVersion::parse(std::string_view text) {
  // Empty text gets its own message instead of the end-of-input error the major number would give.
  if (text.empty()) return platform::fail("empty string, expected a semver version");
  Parser p(text);
  RpcApiVersion v;
  auto major = p.number("major");
  if (!major) return platform::fail(std::move(major.error()));
  if (auto s = p.dot_after("major"); !s) return platform::fail(std::move(s.error()));
  auto minor = p.number("minor");
  if (!minor) return platform::fail(std::move(minor.error()));
  if (auto s = p.dot_after("minor"); !s) return platform::fail(std::move(s.error()));
  auto patch = p.number("patch");
  if (!patch) return platform::fail(std::move(patch.error()));
  // The numbers are stored only after all three parsed; the optional parts come next.
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!p.rest().empty() && p.rest().front() == '-') {
    p.skip();
    auto pre = p.identifiers("pre-release identifier", true);
    if (!pre) return platform::fail(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  if (!p.rest().empty() && p.rest().front() == '+') {
    p.skip();
    auto build = p.identifiers("build metadata", false);
    if (!build) return platform::fail(std::move(build.error()));
    v.build = std::move(*build);
  }
  if (!p.rest().empty()) {
    return platform::failf("unexpected character {} after patch version number", quoted_char(p.rest()));
  }
  return v;
}

std::string RpcApiVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Empty pre and build parts leave their markers out, so '1.2.3' prints back unchanged.
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace orvane_rpc_client_api::response
