/*
 * Builds debug renderings: quoted and escaped text, durations in the largest unit that fits, and
 * record or tuple forms built one field at a time. debug_text walks its input one UTF-8 sequence
 * at a time. It passes printable characters through unchanged and escapes quotes, controls,
 * invisible format characters and invalid bytes.
 */
#include "platform/debug.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace platform {
namespace {

// Code points that would be invisible or would change how nearby text renders return false, so
// they are shown as escapes.
bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;       // C1 controls
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Everything from plane 15 up, which is private use.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto decoded = decode_utf8(text, i);
    if (!decoded) {
      // Not UTF-8: show the byte itself rather than pass it through.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      ++i;
      continue;
    }
    const long cp = static_cast<long>(*decoded);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          // Copies the original bytes of the sequence, so printable non-ASCII characters stay as
          // UTF-8.
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_text_cut(std::string_view value) {
  std::string out = debug_text(quoted_part(value));
  out += cut_note(value.size());
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  // Negative durations clamp to zero.
  const auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  auto with_unit = [](unsigned long long whole, unsigned long long frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The fraction is zero-padded to the unit's digit count and then trailing zeros are dropped.
      // For 1'500'000 ns, whole is 1 and frac is 500000 at 6 digits; "500000" trims to "5", giving
      // "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000ULL) return with_unit(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return with_unit(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return with_unit(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

DebugRecord& DebugRecord::raw_field(std::string_view name, std::string_view rendered) {
  // The first field opens " { " and later ones are joined with ", ". With no fields, finish adds
  // no braces and out_ stays as it began.
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_.append(name);
  out_ += ": ";
  out_.append(rendered);
  return *this;
}

std::string DebugRecord::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

DebugTuple& DebugTuple::raw_value(std::string_view rendered) {
  out_ += any_ ? ", " : "(";
  any_ = true;
  out_.append(rendered);
  return *this;
}

std::string DebugTuple::finish() {
  if (any_) out_ += ")";
  return std::move(out_);
}

}  // namespace platform
