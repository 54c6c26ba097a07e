// The request message's JSON: a strict positional reader, so every error carries its line and
// column, and the compact writer.
#include "common/shared_struct.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/numbers.hpp"
#include "platform/utf8.hpp"

namespace common::shared_struct {
namespace {

// ---------------------------------------------------------------------------------------------
// Writer

// A JSON string; bytes that are not UTF-8 become U+FFFD so the output is always valid JSON.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Multi-byte sequences are copied whole when utf8_sequence gives a nonzero length; a zero
    // length is taken as malformed.
    if (c >= 0x80) {
      const std::size_t len = platform::utf8_sequence(s, i);
      if (len == 0) {
        // One replacement per bad byte, then resynchronise on the next byte; two stray
        // continuation bytes give two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Everything else from 0x20 to 0x7F passes through unchanged, including '/'.
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------------
// Reader: strict JSON read straight from the text, so every error has a position.

constexpr std::size_t kMaxDepth = 256;

// An offending value is quoted by the platform's rule (its first 1,024 bytes, then its length):
// one long string made a log line of three times the message, escaped twice.
using platform::cut_note;
using platform::quoted_part;

// The order of these names is the array form's positional order, the index that read_field
// switches on and the index into read_object's seen flags, so reordering them changes what both
// forms mean.
constexpr std::array<std::string_view, 7> kFields{
    "transaction_hash", "orvane_transaction_hash", "type", "request_account_address", "request_account_data",
    "retry_count",      "absolute_start_time_ms",
};

// A number token as written: its text, whether it is a plain integer, and its magnitude when
// that fits 64 bits (larger integers are treated as floating point, like fractions).
struct Number {
  // Spans the whole token as written, from the sign through any exponent, and is used only to
  // quote the number in errors.
  std::string_view text;
  bool negative = false;
  bool integer = false;
  // Stops growing once overflow is detected, so it is exact only when the token's integer part
  // fits 64 bits.
  std::uint64_t magnitude = 0;
};

// A single forward cursor pos_ over in_; every read method starts at pos_, advances it past what
// it consumed, and returns errors placed by error_at; depth_ counts containers entered and not yet
// left.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  platform::Result<PollerMessage> read_message();

 private:
  using Status = platform::Status;

  // The position after the first `consumed` bytes: lines from 1, the column being the number
  // of bytes read on the current line.
  platform::Error error_at(std::size_t consumed, std::string_view text) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < consumed && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return platform::Error(fmt::format("{} at line {} column {}", text, line, column));
  }
  // At the last byte read.
  tl::unexpected<platform::Error> fail_here(std::string_view text) const {
    // Column points at the byte just consumed, since pos_ bytes have been read.
    return tl::unexpected(error_at(pos_, text));
  }
  // At the byte looked at but not read.
  tl::unexpected<platform::Error> fail_peek(std::string_view text) const {
    // Counts the byte under the cursor as read, clamped so an error at end of input still lands on
    // the last byte.
    return tl::unexpected(error_at(std::min(pos_ + 1, in_.size()), text));
  }

  bool at_end() const { return pos_ >= in_.size(); }
  // No bounds check, so each caller tests at_end() first.
  char peek() const { return in_[pos_]; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
  }

  Status enter() {
    // Caps nesting at 256 so deeply nested input fails with an error instead of exhausting the
    // stack; each successful enter is matched by leave on the success path.
    if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

  Status expect_ident(std::string_view word);
  platform::Result<Number> read_number();
  platform::Result<std::string> read_string_token();
  Status read_hex4(std::uint32_t& out);
  Status skip_value();

  // What stands at the cursor, for an invalid-type error; scalars are read, containers are not.
  tl::unexpected<platform::Error> invalid_type(std::string_view expected);
  static std::string describe(const Number& n) {
    if (n.integer) return fmt::format("integer `{}`{}", quoted_part(n.text), cut_note(n.text.size()));
    return fmt::format("floating point `{}`{}", quoted_part(n.text), cut_note(n.text.size()));
  }

  // Sequence access in the shape of an array: has_next before each element, end after the last.
  platform::Result<bool> has_next_element(bool& first);
  Status end_seq();
  // Map access: the next key, or none at the closing brace (not read).
  platform::Result<std::optional<std::string>> next_key(bool& first);
  Status object_colon();

  platform::Result<std::string> read_text();
  platform::Result<std::optional<std::string>> read_optional_text();
  template <typename T>
  platform::Result<T> read_integer();
  platform::Result<std::vector<std::uint8_t>> read_bytes();
  platform::Result<TransactionExecutionRequestType> read_type();
  tl::unexpected<platform::Error> unknown_variant(std::string_view found) const;

  Status read_field(std::size_t index, PollerMessage& msg);
  platform::Result<PollerMessage> read_object();
  platform::Result<PollerMessage> read_array();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// Consumes byte by byte, so a mismatch is reported at the wrong byte itself; "nul!" fails at the
// '!'.
platform::Status Reader::expect_ident(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail_here("EOF while parsing a value");
    const char c = in_[pos_++];
    if (c != expected) return fail_here("expected ident");
  }
  return {};
}

// The caller guarantees the cursor is not at end; accepts the JSON grammar: optional minus,
// integer part, optional fraction, optional exponent.
platform::Result<Number> Reader::read_number() {
  const std::size_t start = pos_;
  Number n;
  if (peek() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) return fail_here("invalid number");
  const char first = in_[pos_++];
  if (first < '0' || first > '9') return fail_here("invalid number");
  bool overflow = false;
  std::uint64_t magnitude = static_cast<std::uint64_t>(first - '0');
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" fails at the '1'.
    if (!at_end() && peek() >= '0' && peek() <= '9') return fail_peek("invalid number");
  } else {
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Checks before multiplying: with magnitude 1844674407370955161, digit 5 still fits (the
      // result is the 64-bit maximum), while digit 6 sets overflow.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool fraction = false;
  if (!at_end() && peek() == '.') {
    fraction = true;
    ++pos_;
    bool any = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      ++pos_;
      any = true;
    }
    // "1." at end of input is an EOF error; "1.x" is an invalid number at the 'x'.
    if (!any) return at_end() ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    fraction = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    // The exponent needs at least one digit after its optional sign, so "1e" and "1e+" both fail.
    if (at_end()) return fail_here("invalid number");
    const char d = in_[pos_++];
    if (d < '0' || d > '9') return fail_here("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
  }
  n.text = in_.substr(start, pos_ - start);
  // "-0" and integers beyond 64 bits read as floating point, as fractions do.
  const bool beyond_i64 = n.negative && magnitude > (std::uint64_t{1} << 63);
  n.integer = !fraction && !overflow && !beyond_i64 && !(n.negative && magnitude == 0);
  n.magnitude = magnitude;
  return n;
}

// Reads exactly four hex digits, most significant first, in either case: "00e9" gives 0xE9.
platform::Status Reader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail_here("EOF while parsing a string");
    const char c = in_[pos_++];
    std::uint32_t v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_here("invalid escape");
    }
    out = (out << 4) | v;
  }
  return {};
}

// Reads a string token; the cursor stands on its opening quote.
platform::Result<std::string> Reader::read_string_token() {
  // Skips the opening quote.
  ++pos_;
  std::string out;
  // Bytes taken as they are since the last escape, copied in one piece.
  std::size_t run = pos_;
  for (;;) {
    if (at_end()) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.substr(run, pos_ - run));
      ++pos_;
      return out;
    }
    // Raw control bytes are never allowed inside a string; the error column lands on the offending
    // byte.
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Valid multi-byte sequences stay in the current run; only their validity is checked here.
      const std::size_t len = platform::utf8_sequence(in_, pos_);
      if (len == 0) {
        ++pos_;
        return fail_here("invalid unicode code point");
      }
      pos_ += len;
      continue;
    }
    ++pos_;
    if (c != '\\') continue;
    // Flushes the run up to the backslash, which sits at pos_ - 1.
    out.append(in_.substr(run, pos_ - 1 - run));
    run = pos_ + 1;  // past the escape's letter (a hex escape moves it on below)
    if (at_end()) return fail_here("EOF while parsing a string");
    const char e = in_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto s = read_hex4(cp); !s) return tl::unexpected(s.error());
        // A low surrogate that comes first is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return fail_here("EOF while parsing a string");
          if (peek() != '\\') return fail_peek("unexpected end of hex escape");
          ++pos_;
          if (at_end()) return fail_here("EOF while parsing a string");
          if (peek() != 'u') return fail_peek("unexpected end of hex escape");
          ++pos_;
          std::uint32_t low = 0;
          if (auto s = read_hex4(low); !s) return tl::unexpected(s.error());
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        platform::append_utf8(out, cp);
        // The four hex digits are done, so the next run starts here.
        run = pos_;
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// Scalars are read whole so the message can quote them, and the error lands at their end; for '['
// and '{' only the opening byte is counted.
tl::unexpected<platform::Error> Reader::invalid_type(std::string_view expected) {
  if (at_end()) return fail_peek("EOF while parsing a value");
  const char c = peek();
  std::string found;
  switch (c) {
    case 'n':
      if (auto s = expect_ident("null"); !s) return tl::unexpected(s.error());
      found = "null";
      break;
    case 't':
      if (auto s = expect_ident("true"); !s) return tl::unexpected(s.error());
      found = "boolean `true`";
      break;
    case 'f':
      if (auto s = expect_ident("false"); !s) return tl::unexpected(s.error());
      found = "boolean `false`";
      break;
    case '"': {
      auto s = read_string_token();
      if (!s) return tl::unexpected(s.error());
      found = "string " + platform::debug_text_cut(*s);
      break;
    }
    case '[': return fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return fail_peek(fmt::format("invalid type: map, expected {}", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return tl::unexpected(n.error());
        found = describe(*n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Skips one value of any kind, used for unknown object keys; nested containers recurse through
// enter so the depth limit still applies.
platform::Status Reader::skip_value() {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a value");
  const char c = peek();
  switch (c) {
    case 'n': return expect_ident("null");
    case 't': return expect_ident("true");
    case 'f': return expect_ident("false");
    case '"': {
      auto s = read_string_token();
      if (!s) return tl::unexpected(s.error());
      return {};
    }
    case '[': {
      if (auto s = enter(); !s) return s;
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        if (auto s = skip_value(); !s) return s;
      }
      // Depth is released before end_seq consumes the closing bracket.
      leave();
      return end_seq();
    }
    case '{': {
      if (auto s = enter(); !s) return s;
      ++pos_;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return tl::unexpected(key.error());
        if (!*key) break;
        if (auto s = object_colon(); !s) return s;
        if (auto s = skip_value(); !s) return s;
      }
      leave();
      // next_key returns empty without consuming the brace.
      ++pos_;  // the closing brace that next_key stopped at
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return tl::unexpected(n.error());
        return {};
      }
      return fail_peek("expected value");
  }
}

// Before each element: false at ']' without consuming it; otherwise every element after the first
// must be preceded by a comma, and "[1,]" fails as a trailing comma.
platform::Result<bool> Reader::has_next_element(bool& first) {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (peek() == ']') return false;
  if (!first) {
    if (peek() != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (peek() == ']') return fail_peek("trailing comma");
  }
  first = false;
  return true;
}

// Called where the sequence should close; read_array reaches it after seven elements, so an eighth
// element gives "trailing characters" and a comma then ']' gives "trailing comma".
platform::Status Reader::end_seq() {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return {};
  }
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  return fail_peek("trailing characters");
}

// Comma rules as in has_next_element; returns the decoded key with the cursor after its closing
// quote, ready for object_colon.
platform::Result<std::optional<std::string>> Reader::next_key(bool& first) {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() == '}') return std::optional<std::string>();
  if (!first) {
    if (peek() != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (peek() == '}') return fail_peek("trailing comma");
  }
  first = false;
  if (peek() != '"') return fail_peek("key must be a string");
  auto key = read_string_token();
  if (!key) return tl::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

platform::Status Reader::object_colon() {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() != ':') return fail_peek("expected `:`");
  ++pos_;
  return {};
}

platform::Result<std::string> Reader::read_text() {
  skip_ws();
  if (!at_end() && peek() == '"') return read_string_token();
  return invalid_type("a string");
}

// A leading 'n' must spell null; anything else must be a string, so a number is reported as an
// invalid type.
platform::Result<std::optional<std::string>> Reader::read_optional_text() {
  skip_ws();
  if (!at_end() && peek() == 'n') {
    if (auto s = expect_ident("null"); !s) return tl::unexpected(s.error());
    return std::optional<std::string>();
  }
  auto text = read_text();
  if (!text) return tl::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Parses any JSON integer and then range-checks it against T; width_name supplies the
// expected-type text used in errors.
template <typename T>
platform::Result<T> Reader::read_integer() {
  static_assert(std::is_integral_v<T>);
  const std::string_view expected = platform::width_name<T>();
  skip_ws();
  if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9'))) return invalid_type(expected);
  auto n = read_number();
  if (!n) return tl::unexpected(n.error());
  // Fractions, exponents, "-0" and integers beyond 64 bits are type errors here, not value errors.
  if (!n->integer) return fail_here(fmt::format("invalid type: {}, expected {}", describe(*n), expected));
  const auto invalid_value = [&] {
    return fail_here(fmt::format("invalid value: {}, expected {}", describe(*n), expected));
  };
  if (n->negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return invalid_value();
    } else {
      // Computes |min| without overflowing: for int64_t, -(min + 1) is 2^63 - 1 and adding 1 in
      // unsigned gives 2^63; for int32_t the limit is 2147483648.
      const auto limit =
          static_cast<std::uint64_t>(-(static_cast<std::int64_t>(std::numeric_limits<T>::min()) + 1)) + 1;
      if (n->magnitude > limit) return invalid_value();
      // Negating magnitude - 1 first avoids overflow: magnitude 2^63 gives -(2^63 - 1) - 1, the
      // int64_t minimum.
      return static_cast<T>(-static_cast<std::int64_t>(n->magnitude - 1) - 1);
    }
  }
  // For uint8_t, 256 fails here as an invalid value, while 255 passes.
  if (n->magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
  return static_cast<T>(n->magnitude);
}

// An array of integers, each 0 to 255 by read_integer<std::uint8_t>; an empty array gives an empty
// vector.
platform::Result<std::vector<std::uint8_t>> Reader::read_bytes() {
  skip_ws();
  if (at_end() || peek() != '[') return invalid_type("a sequence");
  if (auto s = enter(); !s) return tl::unexpected(s.error());
  ++pos_;
  std::vector<std::uint8_t> out;
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto byte = read_integer<std::uint8_t>();
    if (!byte) return tl::unexpected(byte.error());
    out.push_back(*byte);
  }
  leave();
  if (auto s = end_seq(); !s) return tl::unexpected(s.error());
  return out;
}

// Placed at the end of the name token, which has been consumed.
tl::unexpected<platform::Error> Reader::unknown_variant(std::string_view found) const {
  return fail_here(fmt::format("unknown variant `{}`{}, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`",
                               quoted_part(found), cut_note(found.size())));
}

// A case name as a string, or the map form {"Case": null}.
platform::Result<TransactionExecutionRequestType> Reader::read_type() {
  // The map form must hold exactly one key, a known case name, whose value is null; {} and any
  // second key are rejected.
  skip_ws();
  if (!at_end() && peek() == '"') {
    auto name = read_string_token();
    if (!name) return tl::unexpected(name.error());
    auto type = transaction_execution_struct::from_case_name(*name);
    // An unknown name is reported after it is read, so the column points at its closing quote.
    if (!type) return unknown_variant(*name);
    return *type;
  }
  if (at_end() || peek() != '{') return invalid_type("string or map");
  if (auto s = enter(); !s) return tl::unexpected(s.error());
  ++pos_;
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() == '}') return fail_peek("invalid value: empty map, expected map with a single key");
  if (peek() != '"') return fail_peek("key must be a string");
  auto name = read_string_token();
  if (!name) return tl::unexpected(name.error());
  auto type = transaction_execution_struct::from_case_name(*name);
  if (!type) return unknown_variant(*name);
  if (auto s = object_colon(); !s) return tl::unexpected(s.error());
  skip_ws();
  if (at_end() || peek() != 'n') return invalid_type("unit");
  if (auto s = expect_ident("null"); !s) return tl::unexpected(s.error());
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  // A comma or any other byte after the null counts as a second key.
  if (peek() != '}') return fail_peek("invalid value: map with more than one key, expected map with a single key");
  ++pos_;
  leave();
  return *type;
}

platform::Status Reader::read_field(std::size_t index, PollerMessage& msg) {
  // Moves a successful result into the message field, or passes the error through unchanged.
  const auto store = [](auto result, auto& target) -> platform::Status {
    if (!result) return tl::unexpected(result.error());
    target = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return store(read_text(), msg.transaction_hash);
    case 1: return store(read_optional_text(), msg.orvane_transaction_hash);
    case 2: return store(read_type(), msg.type);
    case 3: return store(read_text(), msg.request_account_address);
    case 4: return store(read_bytes(), msg.request_account_data);
    case 5: return store(read_integer<std::uint32_t>(), msg.retry_count);
    // Index 6, the last field; indexes beyond the field count never arrive here because both
    // callers iterate over kFields.
    default: return store(read_integer<std::int64_t>(), msg.absolute_start_time_ms);
  }
}

// Unknown keys are skipped, a repeated known key fails before its value is read, and required
// fields are checked only after the closing brace, in field order.
platform::Result<PollerMessage> Reader::read_object() {
  if (auto s = enter(); !s) return tl::unexpected(s.error());
  ++pos_;
  PollerMessage msg;
  std::array<bool, kFields.size()> seen{};
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const auto it = std::find(kFields.begin(), kFields.end(), **key);
    if (it == kFields.end()) {
      if (auto s = object_colon(); !s) return tl::unexpected(s.error());
      if (auto s = skip_value(); !s) return tl::unexpected(s.error());
      continue;
    }
    const auto index = static_cast<std::size_t>(it - kFields.begin());
    if (seen[index]) {
      skip_ws();
      // The column points past any whitespace that follows the repeated key.
      return fail_here(fmt::format("duplicate field `{}`", kFields[index]));
    }
    seen[index] = true;
    if (auto s = object_colon(); !s) return tl::unexpected(s.error());
    if (auto s = read_field(index, msg); !s) return tl::unexpected(s.error());
  }
  ++pos_;  // the closing brace
  leave();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // When absent, orvane_transaction_hash keeps its default-constructed value.
    if (i == 1) continue;  // orvane_transaction_hash may be absent
    // Only the first missing field in field order is reported, placed at the closing brace.
    if (!seen[i]) return fail_here(fmt::format("missing field `{}`", kFields[i]));
  }
  return msg;
}

// Positional form: element i fills field i, and exactly seven elements are required.
platform::Result<PollerMessage> Reader::read_array() {
  if (auto s = enter(); !s) return tl::unexpected(s.error());
  ++pos_;
  PollerMessage msg;
  bool first = true;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto more = has_next_element(first);
    if (!more) return tl::unexpected(more.error());
    if (!*more) {
      // Consumes the ']' so the error points at it; three elements give "invalid length 3".
      ++pos_;  // the closing bracket
      return fail_here(fmt::format("invalid length {}, expected struct PollerMessage with 7 elements", i));
    }
    if (auto s = read_field(i, msg); !s) return tl::unexpected(s.error());
  }
  leave();
  if (auto s = end_seq(); !s) return tl::unexpected(s.error());
  return msg;
}

// The top level is an object or an array; after it only whitespace may follow, so "{...} x" fails
// as trailing characters.
platform::Result<PollerMessage> Reader::read_message() {
  skip_ws();
  platform::Result<PollerMessage> msg = [&]() -> platform::Result<PollerMessage> {
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (peek() == '{') return read_object();
    if (peek() == '[') return read_array();
    return invalid_type("struct PollerMessage");
  }();
  if (!msg) return msg;
  skip_ws();
  if (!at_end()) return fail_peek("trailing characters");
  return msg;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// PollerMessage

platform::Result<PollerMessage> PollerMessage::from_json(std::string_view text) { return Reader(text).read_message(); }

// Writes every field in the field order, with no whitespace; an absent orvane_transaction_hash is
// written as null rather than omitted.
std::string PollerMessage::to_json() const {
  std::string out;
  // Reserves 192 bytes plus the string lengths and 4 per byte of data, up to three digits and a
  // comma each; escapes may still make the string grow past this.
  out.reserve(192 + transaction_hash.size() + request_account_address.size() + request_account_data.size() * 4);
  out += "{\"transaction_hash\":";
  write_string(out, transaction_hash);
  out += ",\"orvane_transaction_hash\":";
  if (orvane_transaction_hash) {
    write_string(out, *orvane_transaction_hash);
  } else {
    out += "null";
  }
  out += ",\"type\":";
  write_string(out, transaction_execution_struct::case_name(type));
  out += ",\"request_account_address\":";
  write_string(out, request_account_address);
  out += ",\"request_account_data\":[";
  for (std::size_t i = 0; i < request_account_data.size(); ++i) {
    if (i != 0) out += ',';
    // uint8_t promotes to int, so each byte is written as a decimal number from 0 to 255.
    out += std::to_string(request_account_data[i]);
  }
  out += "],\"retry_count\":";
  out += std::to_string(retry_count);
  out += ",\"absolute_start_time_ms\":";
  out += std::to_string(absolute_start_time_ms);
  out += '}';
  return out;
}

}  // namespace common::shared_struct
